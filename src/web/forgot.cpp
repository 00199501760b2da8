#include "web/forgot.hpp"

#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "web/http/string_members.hpp"

namespace pernu::web {

void mailResetToken(auther& users, const emailConfig& email, const std::string& name) {
  auto user = users.GetUser(name);
  if (!user) user = users.GetUserByEmail(name);
  if (!user) {
    logLine("Password reset request lookup failure for " + quote(name) + ": " + user.error().text());
    return;
  }
  auto token = users.NewResetToken(user->Username);
  if (!token) {
    logLine("Failed to create password reset token for " + quote(user->Username) + ": " + token.error().text());
    return;
  }
  if (Error e = sendForgottenPassword(email, user->Email, *token)) {
    logLine("Failed to send password reset token for " + quote(user->Username) + ": " + e.text());
    return;
  }
  logLine("Sent password reset token for " + quote(user->Username));
}

Handler forgot(std::shared_ptr<auther> users, emailConfig email) {
  auto settings = std::make_shared<const emailConfig>(std::move(email));
  return [users = std::move(users), settings](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.method != "POST") {
      plainText(res, 405, "Method Not Allowed");
      co_return;
    }
    std::string username;
    if (readStringMembers(req.body, {{"username", &username}})) {
      plainText(res, 400, "Bad Request");
      co_return;
    }
    asio::post(blockingExecutor(), [users, settings, name = lowerUnicode(username)] {
      mailResetToken(*users, *settings, name);
    });
    res.status = 201;
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.body = "{\"sent\":\"maybe\"}\n";
  };
}

}  // namespace pernu::web
