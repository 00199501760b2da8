#pragma once

#include <memory>
#include <string>

#include "storage/db.hpp"
#include "web/http/json_handler.hpp"
#include "web/session/login_brake.hpp"
#include "web/session/sessions.hpp"
#include "web/session/token_codec.hpp"

namespace pernu::web {

inline constexpr const char* kSessionCookie = "pernu-session";
inline constexpr const char* kCsrfCookie = "pernu-csrf-token";
inline constexpr const char* kBearerName = "t";  // the value name mixed into every bearer token's MAC

// Who may do what: a session with its CSRF header, or a bearer token; administrators for every
// method but GET (and for logout, any user). Also the login, logout, current-user and
// system-information handlers.
class Auth {
 public:
  Auth(std::shared_ptr<db> store, std::shared_ptr<auther> users, std::shared_ptr<sessionStore> sessions,
       std::shared_ptr<TokenCodec> bearer, LoginBrake::Options brake = {})
      : store_(std::move(store)),
        users_(std::move(users)),
        sessions_(std::move(sessions)),
        bearer_(std::move(bearer)),
        brake_(std::make_shared<LoginBrake>(brake)) {}

  // Refuses with 401 "Denied" unless a session or a bearer token passes; passes the user name on.
  Handler authenticated(Handler next) const;
  // The same checks, with administrator rights required for every method.
  Handler administrators(Handler next) const;
  Handler login() const;
  Handler logout() const;
  ServeFn currentUser() const;
  // The version, build time and kind of authentication; the support address when one is set.
  ServeFn system(std::string supportAddress) const;

  // Who a request's session or bearer token names.
  struct Caller {
    std::string user;
    bool admin = false;
    std::string via;  // "cookie" or "token"
  };
  asio::awaitable<Result<Caller>> checkSessionAuth(const Request& req) const;
  Result<Caller> checkBearerAuth(const Request& req) const;
  // A bearer token for the user as the store knows it now.
  asio::awaitable<Result<std::string>> getBearerToken(const std::string& username) const;

 private:
  Handler guarded(Handler next, bool (*needsAdministrator)(const Request&)) const;
  asio::awaitable<void> setUserSession(const std::string& username, Response& res, const Request& req) const;
  asio::awaitable<User> userOrEmpty(const std::string& username) const;
  asio::awaitable<Result<JsonBody>> handleCurrentUser(Request& req) const;
  // Records a login's outcome in the audit trail; `method` is how it was tried.
  asio::awaitable<void> recordLogin(const Request& req, const std::string& username, std::string_view method,
                                    bool refused) const;
  // Answers a failed login with 401, after the delay the brake asks for.
  asio::awaitable<void> deny(const Request& req, Response& res, const std::string& username) const;

  std::shared_ptr<db> store_;
  std::shared_ptr<auther> users_;
  std::shared_ptr<sessionStore> sessions_;
  std::shared_ptr<TokenCodec> bearer_;
  std::shared_ptr<LoginBrake> brake_;
};

}  // namespace pernu::web
