#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/http_client.hpp"

namespace pernu {

// An authenticated request to a device's REST API at "https://<address><path>". The answer is
// parsed as JSON into `result` when one is given, and dropped otherwise. Errors carry the context
// "creating request", "performing request" or "unmarshalling response".
asio::awaitable<Error> deviceRequest(httpClient& client, std::string method, std::string address, std::string apiKey,
                                     std::string path, std::optional<std::string> body, nlohmann::json* result);

}  // namespace pernu
