/*
 * Carries notifications to e-mail and webhooks without holding up the caller. send puts one in
 * queue_ and signals wake_; serve takes it out and spawns a coroutine that runs deliver, which
 * mails first and posts second. mu_ guards queue_, delivering_ and stopping_. After stop, serve
 * takes nothing more from the queue and returns once the deliveries under way have ended.
 */
#include "notify/sender.hpp"

#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/version.hpp"
#include "metrics/catalogue.hpp"
#include "notify/messages.hpp"

namespace pernu {

namespace {

void count(const char* channel, const char* outcome, double n = 1) {
  metrics::catalogue().notifications.with({channel, outcome}).inc(n);
}

}  // namespace

notificationSender::notificationSender(asio::any_io_executor executor, Settings settings,
                                       std::shared_ptr<httpClient> webhooks)
    : settings_(std::move(settings)), webhooks_(std::move(webhooks)), wake_(executor, 1) {}

notificationSender::~notificationSender() {
  mailer_.stop();
  mailer_.join();
}

bool notificationSender::send(Notification n) {
  {
    std::lock_guard lock(mu_);
    // The limit covers waiting notifications alone, since serve pops one before delivering it:
    // with the defaults 256 may wait while 8 are under way. A drop counts once per address and
    // once for the webhook, so three addresses and a webhook add 3 and 1.
    if (queue_.size() >= settings_.capacity) {
      if (!n.rule.Email.empty()) count("email", "dropped", double(n.rule.Email.size()));
      if (!n.rule.Webhook.empty()) count("webhook", "dropped");
      logLine("Notification of rule " + std::to_string(n.rule.ID) + " dropped: too many wait to be sent");
      return false;
    }
    queue_.push_back(std::move(n));
  }
  // wake_ buffers a single signal. A try_send that finds it full loses nothing, because serve
  // rechecks the whole state under mu_ after each wake.
  wake_.try_send(boost::system::error_code());
  return true;
}

void notificationSender::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Ends the back-off waits in deliver, which serve would otherwise have to sit out before
  // delivering_ reaches 0.
  stop_.request();
  wake_.try_send(boost::system::error_code());
}

asio::awaitable<void> notificationSender::serve() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Notification> next;
    {
      std::lock_guard lock(mu_);
      if (stopping_ && delivering_ == 0) break;
      if (!stopping_ && !queue_.empty() && delivering_ < settings_.concurrency) {
        next = std::move(queue_.front());
        queue_.pop_front();
        ++delivering_;
      }
    }
    if (!next) {
      co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Each on its own, so that a webhook waiting to be tried again holds up no other rule's.
    auto delivery = [](std::shared_ptr<notificationSender> sender, Notification n) -> asio::awaitable<void> {
      // n is a parameter, so it lives in this coroutine's frame and outlasts the references that
      // deliver, mail and post take to it.
      co_await sender->deliver(n);
      {
        std::lock_guard lock(sender->mu_);
        --sender->delivering_;
      }
      sender->wake_.try_send(boost::system::error_code());
    };
    asio::co_spawn(executor, delivery(self, std::move(*next)), asio::detached);
  }
  std::lock_guard lock(mu_);
  if (!queue_.empty()) logLine("Stopping with " + std::to_string(queue_.size()) + " notifications not sent");
  queue_.clear();
}

asio::awaitable<void> notificationSender::deliver(const Notification& n) {
  if (!n.rule.Email.empty()) {
    std::string failed = co_await mail(n);
    if (!failed.empty()) logLine("Notification of rule " + std::to_string(n.rule.ID) + " by e-mail: " + failed);
  }
  if (n.rule.Webhook.empty()) co_return;
  Duration backoff = settings_.firstRetry;
  // With the defaults: post, wait 2 s, post, wait 8 s, post, give up. The outcome is counted once
  // for the notification, not once per attempt.
  for (int attempt = 1;; ++attempt) {
    Error e = co_await post(n);
    if (!e) {
      count("webhook", "sent");
      co_return;
    }
    bool last = attempt >= settings_.webhookAttempts;
    logLine("Notification of rule " + std::to_string(n.rule.ID) + " by webhook: " + e.text() +
            (last ? "; given up" : "; trying again"));
    if (last || !co_await stop_.sleep(backoff)) break;
    backoff *= 4;
  }
  count("webhook", "failed");
}

asio::awaitable<std::string> notificationSender::mail(const Notification& n) {
  std::string first;
  for (const auto& to : n.rule.Email) {
    Error e;
    if (settings_.email.server.empty()) {
      e = Error::make("no SMTP server is set (--smtp-server)");
    } else {
      // Captures copies because it runs on the mailer_ thread. That pool has one thread, so the
      // messages of concurrent deliveries go out one at a time.
      auto send = [email = settings_.email, to, message = mailMessage(settings_.email.from, to, settings_.email.url, n)] {
        return sendEmail(email, to, message);
      };
      // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
      auto sending = detail::offloadShared(mailer_.get_executor(), std::make_shared<decltype(send)>(std::move(send)));
      e = co_await std::move(sending);
    }
    count("email", e ? "failed" : "sent");
    if (e && first.empty()) first = to + ": " + e.text();
  }
  co_return first;
}

asio::awaitable<Error> notificationSender::post(const Notification& n) {
  HttpRequest request{.method = "POST", .url = n.rule.Webhook};
  std::string body = webhookBody(n);
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", "Pernu/" + std::string(kVersion)},
                     {"X-Pernu-Event", n.test ? "test" : n.state}};
  if (!n.rule.WebhookSecret.empty()) {
    // Must come before body is moved into the request, so that the signature covers the bytes that
    // are sent.
    request.headers.emplace_back("X-Pernu-Signature", webhookSignature(n.rule.WebhookSecret, body));
  }
  request.body = std::move(body);
  auto asking = webhooks_->Do(std::move(request));
  auto answer = co_await std::move(asking);
  co_return answer.error();
}

// Bypasses queue_ and delivering_, so neither capacity nor concurrency applies, though mail still
// takes its turn on mailer_. A channel the rule does not use has no key in the result.
asio::awaitable<std::map<std::string, std::string>> notificationSender::deliverOnce(Notification n) {
  std::map<std::string, std::string> out;
  if (!n.rule.Email.empty()) out["email"] = co_await mail(n);
  if (!n.rule.Webhook.empty()) {
    Error e = co_await post(n);
    count("webhook", e ? "failed" : "sent");
    out["webhook"] = e ? e.text() : "";
  }
  co_return out;
}

}  // namespace pernu
