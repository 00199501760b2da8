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

notifier::notifier(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus,
                   std::shared_ptr<notificationSender> sender, Settings settings, ServerProblems serverProblems)
    : store_(std::move(store)),
      configStatus_(std::move(configStatus)),
      sender_(std::move(sender)),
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
    if (*lease && !leader_) states_.reset();  // another server may have moved them on
    leader_ = *lease;
  } else {
    databaseProblem(lease.error());
  }
  if (!leader_) {
    metrics::catalogue().notificationsFiring.get().set(0);  // the evaluating server tells them
    return;
  }

  if (auto rules = store_->ListNotificationRules()) {
    rules_ = std::move(rules).value();
  } else {
    databaseProblem(rules.error());
  }
  if (!states_) {
    auto stored = store_->ListNotificationStates();
    if (!stored) {
      databaseProblem(stored.error());
    } else {
      states_.emplace();
      for (const auto& [id, text] : *stored) {
        auto state = decodeRuleState(text);
        if (!state) logLine("Notifications: rule " + std::to_string(id) + ": " + state.error().text());
        (*states_)[id] = state ? std::move(state).value() : RuleState();
      }
    }
  }
  auto fleet = deviceStates(*store_, *configStatus_, {});
  if (!fleet) databaseProblem(fleet.error());

  std::map<int64_t, RuleState> fresh;  // for rules of unknown state: nothing fires twice
  std::map<int64_t, RuleState>& states = states_ ? *states_ : fresh;
  std::erase_if(states, [&](const auto& entry) {
    return std::none_of(rules_.begin(), rules_.end(), [&](const auto& r) { return r.ID == entry.first; });
  });
  int firing = 0;
  for (const auto& rule : rules_) {
    bool server = rule.Condition == "server";
    if (!server && !fleet) continue;  // nothing known of the devices: their state stays
    RuleState& state = states[rule.ID];
    RuleState before = state;
    auto out = advance(rule, state, holding(rule, fleet ? *fleet : std::vector<DeviceState>(), problems), now,
                       settings_.groupWait);
    for (auto& n : out) sender_->send(std::move(n));
    for (const auto& [id, held] : state.subjects) {
      if (held.notified) {
        ++firing;
        break;
      }
    }
    if (state == before || !states_) continue;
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
