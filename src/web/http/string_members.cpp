/*
 * Parses a request body as JSON and copies its wanted string members out through the caller's
 * pointers, stopping at the first one of a wrong type.
 */
#include "web/http/string_members.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"

namespace pernu::web {

Error readStringMembers(const std::string& body, std::map<std::string, std::string*> wanted) {
  if (jsonNestingDepth(body) > kMaxJsonDepth) return Error::make("the body nests too deeply");
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error::make("the body is not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    std::string lower = key;
    // Only the body's key is lowercased, so the keys of `wanted` must already be in lower case.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto found = wanted.find(lower);
    if (found == wanted.end() || value.is_null()) continue;
    // Members are stored as they are met: an error here leaves the earlier ones already written.
    if (!value.is_string())
      return Error::make("json: cannot unmarshal " + std::string(value.type_name()) +
                         " into the string member \"" + found->first + "\"");
    *found->second = value.get<std::string>();
  }
  return Error();
}

}  // namespace pernu::web
