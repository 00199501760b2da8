#include "core/json_parse.hpp"

namespace pernu {

Result<nlohmann::json> parseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax: a number beyond a double's range is an out_of_range error. Drop the
    // library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    return Error::make(std::string(what));
  }
}

std::string_view jsonTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace pernu
