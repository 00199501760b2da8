#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/config_status.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/run_awaitable.hpp"
#include "web/api.hpp"
#include "web/http/http.hpp"
#include "web/session/sessions.hpp"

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

// The whole API over the in-memory store (also its users), with cookie sessions and bearer tokens
// of fixed keys, no assets and no socket.
inline std::shared_ptr<web::api> apiOver(asio::io_context& io, std::shared_ptr<ramDB> store,
                                         std::shared_ptr<notificationSender> notifications = nullptr) {
  web::ApiSettings settings{"127.0.0.1:0", "1.2", 0, std::nullopt, "/nonexistent"};
  settings.notifications = std::move(notifications);
  auto built = web::api::newAPI(
      io.get_executor(), settings, store, store,
      std::make_shared<configStatusRegistry>(),
      std::make_shared<web::cookieStore>(web::TokenCodec(std::string(32, 'h'), std::string(32, 'b')), store),
      std::make_shared<web::TokenCodec>(std::string(32, 'H'), std::string(32, 'B')));
  if (!built) throw std::runtime_error(built.error().text());
  return built.value();
}

// What a login through the API gives: the cookies, the CSRF token and the bearer token.
struct Login {
  std::string cookies, csrf, token;
};

inline Login logIn(const web::Handler& handler, const std::string& user, const std::string& password) {
  auto res = answer(handler, request("POST", "/api/v1/login",
                                     R"({"username":")" + user + R"(","password":")" + password + R"("})"));
  Login l;
  for (const auto& [k, v] : res.headers.all()) {
    if (k != "Set-Cookie") continue;
    std::string pair = v.substr(0, v.find(';'));
    l.cookies += (l.cookies.empty() ? "" : "; ") + pair;
    if (pair.starts_with("pernu-csrf-token=")) l.csrf = pair.substr(17);
  }
  auto body = nlohmann::json::parse(res.body, nullptr, false);
  l.token = body.is_object() ? body.value("token", "") : "";
  return l;
}

// The request carrying the login's session (cookies and CSRF header) or its bearer token.
inline web::Request withSession(web::Request req, const Login& l) {
  req.headers.set("Cookie", l.cookies);
  req.headers.set("X-CSRF-Token", l.csrf);
  return req;
}
inline web::Request withToken(web::Request req, const Login& l) {
  req.headers.set("Authorization", "Bearer " + l.token);
  return req;
}

}  // namespace pernu::testing
