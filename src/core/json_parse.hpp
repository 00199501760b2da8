#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace pernu {

// Parses one JSON document; the error says where the text stops being JSON.
Result<nlohmann::json> parseJson(std::string_view text);

// The JSON type of a value as error messages name it ("string", "number", "object", ...).
std::string_view jsonTypeName(const nlohmann::json& value);

}  // namespace pernu
