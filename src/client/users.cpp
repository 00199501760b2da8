/*
 * Logs in for a token and fetches the user and the server's version.
 */
#include "client/calls.hpp"

namespace pernu::api {

Result<std::string> Client::Login(const std::string& username, const std::string& password) const {
  // A copy is changed because the method is const and the caller's setting must survive.
  Client quiet = *this;
  quiet.verbose = false;
  auto answer = quiet.outReq<loginResponse>("POST", "/api/v1/login", toJson(loginRequest{username, password}));
  if (!answer) return answer.error();
  if (answer->Token.empty()) return Error::make("no token");
  return answer->Token;
}

Result<User> Client::GetUser() const { return get<User>("/api/v1/user"); }

Result<Version> Client::GetVersion() const { return get<Version>("/api/v1/system"); }

}  // namespace pernu::api
