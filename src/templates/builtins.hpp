#pragma once

#include "templates/template.hpp"

namespace pernu::templates {

// The functions every template has: len, index, slice, not, print, printf, println, eq, ne, lt,
// le, gt, ge, html, js, urlquery and call. "and" and "or" evaluate their arguments lazily and are
// part of the executor.
const Functions& builtinFunctions();

}  // namespace pernu::templates
