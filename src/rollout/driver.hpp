#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "engine/config_status.hpp"
#include "engine/device_states.hpp"
#include "rollout/plan.hpp"
#include "rollout/substitutes.hpp"
#include "storage/db.hpp"

namespace pernu::rollout {

// Drives the running rollouts: every round it starts a rollout's next wave (its devices' states
// kept as they were before), judges the devices of the begun waves from what the pollers stored,
// pauses a rollout when one fails its gate (logged, counted, and a server problem for
// notifications), moves on when a wave's gate passes and, after the last, stores the template as
// proposed. With several servers on one store only the holder of the lease "rollouts" drives;
// every server refreshes its substitutes.
class rolloutDriver final : public Service {
 public:
  struct Settings {
    Duration interval = std::chrono::seconds(30);  // between rounds
    Duration refresh = std::chrono::seconds(2);    // between reads of the substitutes
    Duration grace = std::chrono::seconds(90);     // the least time past the soak to push and poll
    Duration startDelay{};                         // before the first round: the pollers' first
    std::string holder;                            // this server's name for the lease
  };

  rolloutDriver(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus,
                std::shared_ptr<rolloutSubstitutes> substitutes, Settings settings)
      : store_(std::move(store)),
        configStatus_(std::move(configStatus)),
        substitutes_(std::move(substitutes)),
        settings_(std::move(settings)) {}

  // The fleet's device states by ID, read once a round for every rollout.
  using Fleet = std::unordered_map<std::string_view, const DeviceState*>;

  // One round at `now`. Blocks: on the blocking pool.
  Error round(Time now);

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "rolloutDriver"; }

 private:
  struct Step;
  // Moves the running plan on from the fleet's states.
  Step advance(Plan& plan, const Fleet& fleet, Time now) const;
  // Writes a step's plan (completed: with the template as proposed).
  Error write(const Plan& plan, const Step& step);

  std::shared_ptr<db> store_;
  std::shared_ptr<statuser> configStatus_;
  std::shared_ptr<rolloutSubstitutes> substitutes_;
  Settings settings_;
  Time started_ = Time::now();
  StopSignal stop_;
};

// The problems the paused rollouts whose gate failed are, for notifications' server rules: each as
// ("rollout <id>", what failed).
std::vector<std::pair<std::string, std::string>> gateProblems(const std::vector<Plan>& active);

}  // namespace pernu::rollout
