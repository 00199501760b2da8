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

// Writes a value as the common HJSON writer does: members sorted, one per line, indented by two
// blanks, braces and brackets of nested values on their own lines, strings without quotes where
// they read back the same, multi-line strings between ''', numbers as doubles in the shorter of
// their plain and exponent forms. No line break at the end.
std::string toHjson(const nlohmann::json& value);

}  // namespace pernu
