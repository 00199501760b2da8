#pragma once

#include <string>

#include "core/result.hpp"

namespace pernu {

// An http:// or https:// URL as an HTTP client needs it.
struct Url {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;  // the scheme's port when the URL names none
  std::string target;  // path and query, "/" at least; the fragment is dropped
  // "host:port", an IPv6 host in brackets: the Host header and the dial target.
  std::string hostPort() const;
  // "https://host:port", the peer's key for pooled connections.
  std::string key() const;
  // Whether the two name the same scheme, host and port.
  bool sameOrigin(const Url& other) const { return key() == other.key(); }
};

Result<Url> parseUrl(const std::string& text);

// Splits "host", "host:port", "[v6]" or "[v6]:port" (port empty when absent; an IPv6 address
// without brackets is all host).
void splitHostPort(const std::string& hostPort, std::string& host, std::string& port);

// The URL a Location header names, relative to the URL it answered.
std::string resolveLocation(const Url& base, const std::string& location);

}  // namespace pernu
