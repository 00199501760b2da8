#pragma once

#include <memory>

#include "core/duration.hpp"
#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "storage/db.hpp"

namespace pernu::web {

// Removes the audit trail's entries older than the retention: at start, then every hour. The
// trail thus holds at most the retention's entries plus one hour's.
class auditRetention final : public Service {
 public:
  auditRetention(std::shared_ptr<db> store, Duration retention)
      : store_(std::move(store)), retention_(retention) {}
  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "auditRetention"; }

 private:
  std::shared_ptr<db> store_;
  Duration retention_;
  StopSignal stop_;
};

}  // namespace pernu::web
