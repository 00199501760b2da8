/*
 * Prunes expired audit entries once at the start and then hourly until the sleep reports a stop.
 */
#include "web/audit/retention.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/offload.hpp"

namespace pernu::web {

asio::awaitable<void> auditRetention::serve() {
  do {
    // Computed anew each pass, so entries left by a failed pass still fall before the next cutoff.
    Time cutoff =
        Time::now().addSeconds(-std::chrono::duration_cast<std::chrono::seconds>(retention_).count());
    auto prune = [store = store_, cutoff] { return store->PruneAudit(cutoff); };
    if (Error e = co_await offload(std::move(prune)))
      logLine("Audit trail: removing old entries: " + e.text());
  } while (co_await stop_.sleep(std::chrono::hours(1)));
}

}  // namespace pernu::web
