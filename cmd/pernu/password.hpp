#pragma once

#include <string>

#include "core/result.hpp"

namespace pernu::cli {

// A password from the terminal, asked for on standard error and read without echo, or, when
// standard input is no terminal, its first line.
Result<std::string> readPassword();

}  // namespace pernu::cli
