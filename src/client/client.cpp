/*
 * Carries each API call from a path to an answer's text, with optional tracing on standard error.
 * Both getBody and send go through exchange, which checks the path, adds the token and performs
 * the request; they then judge the status and read the body. Decoding into records happens in the
 * templates built on top of them.
 */
#include "client/client.hpp"

#include <algorithm>
#include <cstdio>

#include "client/http_transport.hpp"
#include "client/json_body.hpp"
#include "core/log.hpp"

namespace pernu::api {
namespace {

void trace(std::string_view line) { logLineTo(stderr, line); }

// An empty, "." or ".." segment would name another resource than asked for (the server cleans
// such paths), so an ID, tag or stage that is one of them is never sent.
Error checkSegments(std::string_view path) {
  // The query is cut off first, so only path segments are checked.
  path = path.substr(0, path.find('?'));
  // Starts after the leading slash. Using <= also catches an empty last segment:
  // "/api/v1/devices/" has length 16, and the round at start 16 refuses it.
  for (size_t start = 1; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return Error::make("\"" + std::string(segment) + "\" cannot be sent as an ID, tag or stage");
    }
    start = slash + 1;
  }
  return {};
}

}  // namespace

Client NewClient(std::string url, const std::vector<Client::Option>& options) {
  Client client;
  client.url = std::move(url);
  // Options run in order, so a later one overrides an earlier one.
  for (const auto& option : options) option(client);
  return client;
}

Client::Option WithToken(std::string token) {
  // Copies the token instead of moving it, so one option can configure several clients.
  return [token = std::move(token)](Client& c) { c.token = token; };
}

Client::Option WithVerbose(bool verbose) {
  return [verbose](Client& c) { c.verbose = verbose; };
}

Client::Option WithTrust(std::shared_ptr<const TlsTrust> trust) {
  return [trust = std::move(trust)](Client& c) { c.trust = trust; };
}

Result<std::unique_ptr<HttpAnswer>> Client::exchange(const std::string& method, const std::string& path,
                                                     const std::optional<std::string>& body) const {
  if (Error e = checkSegments(path)) return e;
  HttpRequest request{method, url + path, {}, body};
  if (verbose) {
    trace("> " + method + " " + request.url);
    if (body) trace("> " + *body);
  }
  // Added after the tracing, which keeps the token out of the trace. The trust pointer is
  // dereferenced below and must not be null.
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = sendHttp(request, *trust);
  if (answer && verbose) trace("< " + (*answer)->statusLine);
  return answer;
}

Result<std::string> Client::readBody(HttpAnswer& answer) const {
  auto body = answer.readBody();
  if (body && verbose) trace("< " + *body);
  return body;
}

Result<std::string> Client::getBody(const std::string& path) const {
  auto answer = exchange("GET", path, std::nullopt);
  if (!answer) return answer.error();
  auto body = readBody(**answer);
  if (!body) return body.error();
  // Checked after reading, so a refusal's body is traced too; a failed read therefore hides the
  // status. A 204 is an error here, as it has nothing to decode.
  if ((*answer)->status != 200) return Error::make((*answer)->statusLine);
  return body;
}

Result<std::string> Client::send(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body, bool wantAnswer) const {
  auto answer = exchange(method, path, body);
  if (!answer) return answer.error();
  int status = (*answer)->status;
  if (status != 200 && status != 204) {
    auto refusal = readBody(**answer);
    if (!refusal) return refusal.error();
    return Error::make((*answer)->statusLine);
  }
  // The body stays unread, so a problem in it goes unnoticed when the caller only needs success.
  if (!wantAnswer) return std::string();
  return readBody(**answer);
}

Error Client::outReq(const std::string& method, const std::string& path, const std::optional<std::string>& body) const {
  return send(method, path, body, false).error();
}

}  // namespace pernu::api
