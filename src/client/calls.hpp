#pragma once

// What the call files share: decoding an answer into a call's result.
#include "client/client.hpp"
#include "client/json_body.hpp"
#include "core/url_escape.hpp"

namespace pernu::api {

template <class T>
Result<T> Client::get(const std::string& path) const {
  auto body = getBody(path);
  if (!body) return body.error();
  T value{};
  if (Error e = fromJson(*body, value)) return e;
  return value;
}

template <class T>
Result<T> Client::outReq(const std::string& method, const std::string& path,
                         const std::optional<std::string>& body) const {
  auto text = send(method, path, body, true);
  if (!text) return text.error();
  T value{};
  if (Error e = fromJson(*text, value)) return e;
  return value;
}

}  // namespace pernu::api
