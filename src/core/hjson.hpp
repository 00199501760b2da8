#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace pernu {

// Reads one HJSON value as the common HJSON reader does: comments (#, //, /* */), quoteless and
// single-quoted strings and keys, optional and trailing commas, ''' multi-line strings, and
// braces optional around a root object. A text that is neither an object without braces nor a
// single value is an error that names the line and column. Numbers are doubles; a quoteless
// value that is not exactly a number, true, false or null is a string.
Result<nlohmann::json> parseHjson(std::string_view text);

}  // namespace pernu
