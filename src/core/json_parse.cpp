/*
 * Puts a linear bracket scan in front of the nlohmann parser and turns the parser's exceptions
 * into Result errors. The scan has to come first: it needs no memory per level, while the parser
 * builds the tree whose size the limit is there to bound.
 */
#include "core/json_parse.hpp"

#include <algorithm>

namespace pernu {

size_t jsonNestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // The result is thus at most kMaxJsonDepth + 1, enough for the caller's comparison.
      if (deepest > kMaxJsonDepth) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // An unmatched closing bracket must not wrap the unsigned depth; reporting it is left to the
      // parser.
      --depth;
    }
  }
  return deepest;
}

Result<nlohmann::json> parseJson(std::string_view text) {
  if (jsonNestingDepth(text) > kMaxJsonDepth) {
    return Error::make("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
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
