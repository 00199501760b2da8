#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/http_client.hpp"
#include "storage/record_json.hpp"

namespace pernu {

// An authenticated request to a device's REST API at "https://<address><path>", or an error with the
// context "creating request" for what cannot go on a request line.
Result<HttpRequest> deviceHttpRequest(std::string method, const std::string& address, std::string apiKey,
                                      const std::string& path, std::optional<std::string> body);

// A device's answer, parsed as JSON into `result` when one is given and dropped otherwise. Errors
// carry the context "performing request" or "unmarshalling response".
Error readDeviceAnswer(Result<std::string> answer, nlohmann::json* result);

// A device's answer read as a record, with the same contexts.
template <class R>
Result<R> readDeviceRecord(const Result<std::string>& answer) {
  if (!answer) return Error::wrap(answer.error(), "performing request");
  auto record = recordFromJson<R>(*answer);
  if (!record) return Error::wrap(record.error(), "unmarshalling response");
  return record;
}

// Both of the above around one request.
asio::awaitable<Error> deviceRequest(httpClient& client, std::string method, std::string address, std::string apiKey,
                                     std::string path, std::optional<std::string> body, nlohmann::json* result);

}  // namespace pernu
