#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/url_escape.hpp"

namespace pernu::web {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  std::string value(std::string_view name) const { return get(name).value_or(""); }
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request as handlers see it: no library types, so handlers build fast and test without sockets.
struct Request {
  std::string method;
  std::string target;    // as sent: path and query, still encoded
  std::string path;      // decoded path
  std::string rawQuery;  // after the "?", still encoded
  Headers headers;
  std::string body;
  bool tls = false;
  std::string remoteAddress;  // host:port of the client
  // The certificates the client presented (DER), its own first; empty without TLS or without any.
  std::vector<std::string> peerCertificates;

  // Set on the way in: the route's name and path variables, and the authenticated user.
  std::string routeName;
  std::map<std::string, std::string> vars;
  std::optional<std::string> user;
  std::string via;     // how the user was authenticated: "cookie" or "token"
  bool admin = false;  // whether the user is an administrator

  std::string var(const std::string& name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

// The host part of "host:port" or "[v6]:port".
std::string clientHost(const std::string& remoteAddress);

// A plain-text answer: the status, the text and a line break.
void plainText(Response& res, unsigned status, std::string_view text);
// 301 to the location.
void redirect(Response& res, const std::string& location);

// A time as HTTP headers write it: "Tue, 15 Dec 2026 14:58:09 GMT".
std::string httpTime(std::time_t t);

// The reason phrase of a status code, as in "404 Not Found".
std::string_view statusText(unsigned status);

}  // namespace pernu::web
