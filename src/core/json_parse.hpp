#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace pernu {

// How deeply JSON may nest. Configurations need a dozen levels; each level of a parsed tree costs
// far more than its one byte of text, so 15 MiB of "[" would take a gigabyte.
inline constexpr size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in the text, read as JSON (brackets inside strings do
// not count); stops counting once past kMaxJsonDepth.
size_t jsonNestingDepth(std::string_view text);

// Parses one JSON document; the error says where the text stops being JSON, or that it nests
// deeper than kMaxJsonDepth.
Result<nlohmann::json> parseJson(std::string_view text);

// The JSON type of a value as error messages name it ("string", "number", "object", ...).
std::string_view jsonTypeName(const nlohmann::json& value);

}  // namespace pernu
