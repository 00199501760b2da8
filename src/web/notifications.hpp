#pragma once

#include <memory>

#include "notify/sender.hpp"
#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// The notification rules of the API, for administrators (others get 403). A rule answers with its
// members ("webhookSecret" never: "webhookSigned" says whether it has one) and "firing": what it
// fires for now (deviceID, label, since; for a server rule the problem as deviceID).
class NotificationResources {
 public:
  // `sender` sends the tests; without one (a server that sends nothing) a test fails.
  NotificationResources(std::shared_ptr<db> store, std::shared_ptr<notificationSender> sender)
      : store_(std::move(store)), sender_(std::move(sender)) {}

  ServeFn rules() const;  // GET list, POST create
  ServeFn rule() const;   // GET, PUT (a body without "webhookSecret" keeps the one it has), DELETE
  ServeFn test() const;   // POST: a test on each channel; answers each channel's error, "" when sent

 private:
  asio::awaitable<Result<JsonBody>> store(const Request& req, NotificationRule rule, bool keepSecret) const;

  std::shared_ptr<db> store_;
  std::shared_ptr<notificationSender> sender_;
};

}  // namespace pernu::web
