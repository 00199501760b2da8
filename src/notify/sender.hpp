#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/reset_mail.hpp"
#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "engine/http_client.hpp"
#include "notify/rounds.hpp"

namespace pernu {

// Delivers notifications off the caller's path: e-mail through the SMTP settings (one message per
// recipient, on a thread of its own) and webhooks (a POST of the JSON body, signed when the rule
// has a secret, retried with back-off, redirects not followed). What waits is bounded: a full
// queue drops the notification and counts it. Every outcome is counted per channel.
class notificationSender : public Service, public std::enable_shared_from_this<notificationSender> {
 public:
  struct Settings {
    emailConfig email;             // server empty: no mail can go
    size_t capacity = 256;         // notifications waiting at most
    size_t concurrency = 8;        // notifications delivered at once
    int webhookAttempts = 3;
    Duration firstRetry = std::chrono::seconds(2);  // then four times as long each time
  };
  notificationSender(asio::any_io_executor executor, Settings settings, std::shared_ptr<httpClient> webhooks);
  ~notificationSender() override;

  // Queues it for its rule's channels; a full queue drops it (false). Thread-safe, never waits.
  bool send(Notification n);
  // Delivers it now on each of its rule's channels, once, without retries: each channel's error
  // text ("email" for the addresses, "webhook"), empty when it went.
  asio::awaitable<std::map<std::string, std::string>> deliverOnce(Notification n);

  asio::awaitable<void> serve() override;
  void stop() override;
  std::string name() const override { return "notificationSender"; }

 private:
  asio::awaitable<void> deliver(const Notification& n);
  // Every recipient in turn; the first failure's text, empty when all were sent.
  asio::awaitable<std::string> mail(const Notification& n);
  asio::awaitable<Error> post(const Notification& n);

  Settings settings_;
  std::shared_ptr<httpClient> webhooks_;
  boost::asio::thread_pool mailer_{1};
  std::mutex mu_;
  std::deque<Notification> queue_;
  size_t delivering_ = 0;
  bool stopping_ = false;
  StopSignal stop_;
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Wake wake_;
};

}  // namespace pernu
