/*
 * Builds an HTTPS request, has the client send it and turns the answer into JSON; each step hands
 * its failure on as an Error, so a request that cannot be built never reaches the client.
 */
#include "engine/device_request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json_parse.hpp"
#include "core/quote.hpp"

namespace pernu {

Result<HttpRequest> deviceHttpRequest(std::string method, const std::string& address, std::string apiKey,
                                      const std::string& path, std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = "https://" + address + path;
  // What cannot go on a request line is refused before anything is sent.
  auto unsafe = [](unsigned char c) { return c <= ' ' || c == 0x7f; };
  if (request.method.empty() || std::any_of(request.method.begin(), request.method.end(), unsafe)) {
    return Error::wrap(Error::make("invalid method " + quote(request.method)), "creating request");
  }
  // Bytes count as unsigned, so a space (0x20) in the path fails while UTF-8 bytes such as 0xC3
  // pass unescaped.
  if (std::any_of(request.url.begin(), request.url.end(), unsafe)) {
    return Error::wrap(Error::make("invalid URL " + quote(request.url)), "creating request");
  }
  request.headers.emplace_back("X-API-Key", std::move(apiKey));
  // A body given with GET is dropped without an error; the match is case-sensitive, so "get" would
  // keep it.
  if (request.method != "GET") request.body = std::move(body);
  return request;
}

// `*result` is assigned only after a successful parse, so on any error the caller's value stays as
// it was.
Error readDeviceAnswer(Result<std::string> answer, nlohmann::json* result) {
  if (!answer) return Error::wrap(answer.error(), "performing request");
  if (!result) return Error();
  auto parsed = parseJson(*answer);
  if (!parsed) return Error::wrap(parsed.error(), "unmarshalling response");
  *result = std::move(parsed).value();
  return Error();
}

// The strings are taken by value to live in the coroutine across the wait; `client` and `result`
// are not copied and must outlive it.
asio::awaitable<Error> deviceRequest(httpClient& client, std::string method, std::string address, std::string apiKey,
                                     std::string path, std::optional<std::string> body, nlohmann::json* result) {
  auto request = deviceHttpRequest(std::move(method), address, std::move(apiKey), path, std::move(body));
  if (!request) co_return request.error();
  co_return readDeviceAnswer(co_await client.Do(std::move(request).value()), result);
}

}  // namespace pernu
