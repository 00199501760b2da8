#include "notify/notifier.hpp"

#include "core/log.hpp"
#include "core/offload.hpp"
#include "engine/device_states.hpp"
#include "metrics/catalogue.hpp"
#include "notify/conditions.hpp"
#include "notify/rounds.hpp"

namespace pernu {

namespace {

constexpr const char* kLease = "notifier";

}  // namespace

notifier::notifier(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus, Send send, Settings settings,
                   ServerProblems serverProblems)
    : store_(std::move(store)),
      configStatus_(std::move(configStatus)),
      send_(std::move(send)),
      settings_(std::move(settings)),
      serverProblems_(std::move(serverProblems)) {}

void notifier::round(Time now) {
  std::vector<Subject> problems = serverProblems_ ? serverProblems_() : std::vector<Subject>();
  auto databaseProblem = [&](const Error& e) {
    for (const auto& p : problems) {
      if (p.id == "database") return;
    }
    problems.push_back({"database", "the database does not answer: " + e.text(), std::nullopt});
  };
  // The lease is renewed every round; without an answer, the last one stands.
  auto lease = store_->TakeLease(kLease, settings_.holder, 3 * settings_.interval);
  if (lease) {
    if (!*lease && leader_) logLine("Notifications: another server evaluates them now");
    if (*lease && !leader_) statesRead_ = false;  // another server may have moved them on
    leader_ = *lease;
  } else {
    databaseProblem(lease.error());
  }
  if (!leader_) {
    states_.clear();  // the evaluating server moves them on from here
    metrics::catalogue().notificationsFiring.get().set(0);  // and tells them
    return;
  }

  if (auto rules = store_->ListNotificationRules()) {
    rules_ = std::move(rules).value();
  } else {
    databaseProblem(rules.error());
  }
  if (!statesRead_) {
    if (auto stored = store_->ListNotificationStates()) {
      // Server rules went on from what this server knew while the store did not answer: that
      // stands, so that the resolution of what it told meanwhile still goes out.
      std::map<int64_t, RuleState> read;
      for (const auto& [id, text] : *stored) {
        auto state = decodeRuleState(text);
        if (!state) logLine("Notifications: rule " + std::to_string(id) + ": " + state.error().text());
        read[id] = state ? std::move(state).value() : RuleState();
      }
      for (const auto& rule : rules_) {
        if (rule.Condition == "server" && states_.contains(rule.ID)) read[rule.ID] = states_[rule.ID];
      }
      states_ = std::move(read);
      statesRead_ = true;
    } else {
      databaseProblem(stored.error());
    }
  }
  auto fleet = deviceStates(*store_, *configStatus_, {});
  if (!fleet) databaseProblem(fleet.error());

  std::erase_if(states_, [&](const auto& entry) {
    return std::none_of(rules_.begin(), rules_.end(), [&](const auto& r) { return r.ID == entry.first; });
  });
  int firing = 0;
  for (const auto& rule : rules_) {
    bool server = rule.Condition == "server";
    // Without the devices, or what was told of them, their state stays as it is.
    if (!server && (!fleet || !statesRead_)) continue;
    RuleState& state = states_[rule.ID];
    RuleState before = state;
    auto out = advance(rule, state, holding(rule, fleet ? *fleet : std::vector<DeviceState>(), problems), now,
                       settings_.groupWait);
    for (auto& n : out) send_(std::move(n));
    for (const auto& [id, held] : state.subjects) {
      if (held.notified) {
        ++firing;
        break;
      }
    }
    if (state == before || !statesRead_) continue;
    if (Error e = store_->SetNotificationState(rule.ID, encodeRuleState(state))) {
      logLine("Notifications: keeping the state of rule " + std::to_string(rule.ID) + ": " + e.text());
    }
  }
  metrics::catalogue().notificationsFiring.get().set(double(firing));
}

asio::awaitable<void> notifier::serve() {
  if (!co_await stop_.sleep(settings_.startDelay)) co_return;
  do {
    auto run = [this] { round(Time::now()); };
    co_await offload(std::move(run));
  } while (co_await stop_.sleep(settings_.interval));
}

}  // namespace pernu
