/*
 * Cuts URL text into scheme, host, port and target, with no decoding of escapes, and joins the
 * pieces again for dialing, pool keys and redirects. A successful parseUrl() leaves neither host,
 * port nor target empty, so the joining methods need no checks of their own. splitHostPort()
 * stands apart: it takes text without a scheme and fills in no default port.
 */
#include "core/http_url.hpp"

#include <string_view>

namespace pernu {

std::string Url::key() const { return (tls ? "https://" : "http://") + host + ":" + port; }

std::string Url::hostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

Result<Url> parseUrl(const std::string& text) {
  Url u;
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    u.tls = false;
    rest.remove_prefix(7);
  } else {
    return Error::make("unsupported protocol scheme in " + text);
  }
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.starts_with("?")) u.target = "/" + u.target;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::make("invalid host in " + text);
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) u.port = std::string(authority.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return Error::make("no host in request URL");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

std::string resolveLocation(const Url& base, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  std::string origin = (base.tls ? "https://" : "http://") + base.hostPort();
  if (location.starts_with("/")) return origin + location;
  // The query is cut before the last slash is looked for: "d" against "/a/b?x=/c" gives "/a/d".
  std::string dir = base.target.substr(0, base.target.find('?'));
  return origin + dir.substr(0, dir.rfind('/') + 1) + location;
}

void splitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
  host = hostPort;
  port.clear();
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string::npos) return;
    host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') port = hostPort.substr(close + 2);
    return;
  }
  size_t colon = hostPort.find(':');
  // Exactly one colon separates a port; with two or more, as in "::1", the whole text stays the
  // host.
  if (colon != std::string::npos && hostPort.find(':', colon + 1) == std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
}

}  // namespace pernu
