/*
 * Fetches audit entries as unconverted JSON, with the filters in the query string.
 */
#include "client/calls.hpp"

namespace pernu::api {

Result<nlohmann::json> Client::ListAudit(const std::map<std::string, std::string>& query) const {
  std::string path = "/api/v1/audit";
  char separator = '?';
  for (const auto& [name, value] : query) {
    if (value.empty()) continue;
    path += separator + name + "=" + queryEscape(value);
    // Changes only once a pair is written, so skipped empty values leave '?' for the first one
    // sent.
    separator = '&';
  }
  return jsonAnswer(getBody(path), true);
}

}  // namespace pernu::api
