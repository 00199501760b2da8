/*
 * Answers password reset requests identically for known and unknown names while the real work
 * happens elsewhere. The handler checks the request, queues the name on a mailer that the
 * handler's copies share, waits out a possible delay and sends a fixed answer. The mailer's single
 * thread then takes the names in turn and runs lookup, rate check, token and mail through
 * mailResetToken. Outcomes reach only the log and a counter, never the client.
 */
#include "web/forgot.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "metrics/catalogue.hpp"
#include "web/http/string_members.hpp"
#include "web/session/login_brake.hpp"

namespace pernu::web {
namespace {

constexpr size_t kWaitingMails = 32;
constexpr std::chrono::minutes kMailEvery{5};
constexpr size_t kRememberedUsers = 10000;

void count(const std::string& outcome) { metrics::catalogue().resetMails.with({outcome}).inc(); }

// What the handler keeps between requests: the mail's own thread and what limits the requests.
class ResetMailer {
 public:
  ResetMailer(std::shared_ptr<auther> users, emailConfig email) : users_(std::move(users)), email_(std::move(email)) {}
  // Requests still waiting are dropped; a mail under way is finished.
  ~ResetMailer() {
    // The join has to come before the members go away: a running task still uses this object's
    // store, mail settings, map and counter through its captured pointer.
    sender_.stop();
    sender_.join();
  }

  // Queues a request for the name; a full queue drops it.
  void request(std::string name) {
    // The place is taken before the check, so parallel requests cannot share the last one. With 32
    // counted, fetch_add returns 32 and the request gives its place back. A task frees its place
    // only after its mail, so the one under way counts among the 32.
    if (waiting_.fetch_add(1) >= kWaitingMails) {
      waiting_.fetch_sub(1);
      count("dropped");
      logLine("Password reset request for " + quote(name) + " dropped: too many wait for the mail server");
      return;
    }
    asio::post(sender_, [this, name = std::move(name)] {
      count(mailResetToken(*users_, email_, name, [this](const std::string& username) { return mayMail(username); }));
      waiting_.fetch_sub(1);
    });
  }

  // How long to wait before answering a request from the address for the name.
  std::chrono::milliseconds delay(const std::string& name, const std::string& address) {
    return brake_.failed(name, address);
  }

 private:
  // At most one mail per user in kMailEvery; the users remembered are bounded.
  bool mayMail(const std::string& username) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Dropping an entry of five minutes or more changes no answer, since such a user may be mailed
    // again anyway. The sweep walks the whole map, so it waits until the map is large.
    if (lastMailed_.size() >= kRememberedUsers) {
      std::erase_if(lastMailed_, [&](const auto& entry) { return now - entry.second >= kMailEvery; });
    }
    auto [it, first] = lastMailed_.try_emplace(username, now);
    // A refusal leaves the stored time alone: after a mail at minute 0, a request at minute 4 is
    // refused and one at minute 5 passes and restarts the interval.
    if (!first && now - it->second < kMailEvery) return false;
    it->second = now;
    return true;
  }

  std::shared_ptr<auther> users_;
  const emailConfig email_;
  asio::thread_pool sender_{1};
  std::atomic<size_t> waiting_{0};
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastMailed_;
  LoginBrake brake_;
};

}  // namespace

std::string mailResetToken(auther& users, const emailConfig& email, const std::string& name,
                           const std::function<bool(const std::string& username)>& mayMail) {
  auto user = users.GetUser(name);
  if (!user) user = users.GetUserByEmail(name);
  if (!user) {
    logLine("Password reset request lookup failure for " + quote(name) + ": " + user.error().text());
    return "failed";
  }
  // The check uses the stored user name, so asking by name and by e-mail address draws on the same
  // allowance. It comes before the token is made, so a refused request creates none; a send that
  // fails later has still used the allowance.
  if (!mayMail(user->Username)) {
    logLine("Password reset token for " + quote(user->Username) + " not sent: one was sent a few minutes ago");
    return "limited";
  }
  auto token = users.NewResetToken(user->Username);
  if (!token) {
    logLine("Failed to create password reset token for " + quote(user->Username) + ": " + token.error().text());
    return "failed";
  }
  if (Error e = sendForgottenPassword(email, user->Email, *token)) {
    logLine("Failed to send password reset token for " + quote(user->Username) + ": " + e.text());
    return "failed";
  }
  logLine("Sent password reset token for " + quote(user->Username));
  return "sent";
}

Handler forgot(std::shared_ptr<auther> users, emailConfig email) {
  auto mailer = std::make_shared<ResetMailer>(std::move(users), std::move(email));
  return [mailer](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.method != "POST") {
      plainText(res, 405, "Method Not Allowed");
      co_return;
    }
    std::string username;
    if (readStringMembers(req.body, {{"username", &username}})) {
      plainText(res, 400, "Bad Request");
      co_return;
    }
    // Lowercasing first makes spellings that differ only in case count as one name for the delay
    // as well as the lookup.
    std::string name = lowerUnicode(username);
    auto delay = mailer->delay(name, clientHost(req.remoteAddress));
    // Queued before the wait, so a delayed answer does not hold back the mail. The delay is
    // computed earlier because the name is moved away here.
    mailer->request(std::move(name));
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    res.status = 201;
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.body = "{\"sent\":\"maybe\"}\n";
  };
}

}  // namespace pernu::web
