#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/tls_trust.hpp"
#include "core/result.hpp"

namespace pernu::api {

struct HttpRequest {
  std::string method;
  std::string url;  // http:// or https://, host, port, path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// An answer whose status has been read; its body is read on demand, once. Dropping it unread
// closes the connection, reading it whole gives a keep-alive connection back to the pool.
class HttpAnswer {
 public:
  virtual ~HttpAnswer() = default;
  int status = 0;
  std::string statusLine;  // code and reason phrase as received: "404 Not Found"
  virtual Result<std::string> readBody() = 0;
};

// Sends a request over a connection of the process's one pool (idle keep-alive connections by
// scheme, host, port and trust), verifying an HTTPS server's certificate and host name against
// the trust. A GET follows up to 10 redirects, keeping its headers only within the same scheme,
// host and port; other methods get a redirect back as their answer (repeating them as a GET, as
// browsers do, would report a change that never happened). A reused connection that the server
// closed meanwhile is replaced once, unless the request is a POST. There is no time limit; an
// answer body over 1 GiB is an error.
Result<std::unique_ptr<HttpAnswer>> sendHttp(const HttpRequest& request, const TlsTrust& trust);

}  // namespace pernu::api
