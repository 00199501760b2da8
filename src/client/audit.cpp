#include "client/calls.hpp"

namespace pernu::api {

Result<nlohmann::json> Client::ListAudit(const std::map<std::string, std::string>& query) const {
  std::string path = "/api/v1/audit";
  char separator = '?';
  for (const auto& [name, value] : query) {
    if (value.empty()) continue;
    path += separator + name + "=" + queryEscape(value);
    separator = '&';
  }
  auto text = getBody(path);
  if (!text) return text.error();
  auto json = parseJson(*text);
  if (!json) return json.error();
  if (!json->is_array())
    return Error::make("json: cannot unmarshal " + std::string(jsonTypeName(*json)) + " into a list");
  return std::move(json).value();
}

}  // namespace pernu::api
