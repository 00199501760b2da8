#pragma once

#include <string>

#include "support/run_awaitable.hpp"
#include "web/http/http.hpp"

namespace pernu::testing {

// A request as the server would hand it over: method and target, the path decoded.
inline web::Request request(std::string method, std::string target, std::string body = "") {
  web::Request req;
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  req.path = *unescapePath(target.substr(0, q));
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.body = std::move(body);
  return req;
}

// Runs the handler on the request; the answer.
inline web::Response answer(const web::Handler& handler, web::Request req) {
  web::Response res;
  runAwaitable(handler(req, res));
  return res;
}

}  // namespace pernu::testing
