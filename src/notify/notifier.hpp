#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "engine/config_status.hpp"
#include "notify/rounds.hpp"
#include "notify/state.hpp"
#include "storage/db.hpp"

namespace pernu {

// Evaluates the notification rules every round against what the pollers stored (no device is
// contacted), keeps each rule's state in the store and hands what fires or resolves on (to the
// sender). With several servers on one store only the holder of the lease "notifier" evaluates;
// another takes it over when the holder stops renewing it, from the state in the store.
class notifier final : public Service {
 public:
  struct Settings {
    Duration interval = std::chrono::seconds(10);   // between rounds
    Duration groupWait = std::chrono::seconds(30);  // see advance()
    Duration startDelay = std::chrono::seconds(0);  // before the first round: the pollers' first
    std::string holder;                             // this server's name for the lease
  };
  // What is wrong with the server itself (beside its store's reads failing), for server rules.
  using ServerProblems = std::function<std::vector<Subject>()>;
  // Hands a notification on (the sender's send): it must not wait.
  using Send = std::function<void(Notification)>;

  notifier(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus, Send send, Settings settings,
           ServerProblems serverProblems);

  // One round at `now`. Blocks: on the blocking pool.
  void round(Time now);

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "notifier"; }

 private:
  std::shared_ptr<db> store_;
  std::shared_ptr<statuser> configStatus_;
  Send send_;
  Settings settings_;
  ServerProblems serverProblems_;
  StopSignal stop_;
  // Kept between rounds, so that server rules still work while the store does not answer.
  bool leader_ = false;
  std::vector<NotificationRule> rules_;
  std::map<int64_t, RuleState> states_;
  bool statesRead_ = false;  // states_ holds what the store keeps, and changes go there
};

}  // namespace pernu
