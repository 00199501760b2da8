/*
 * Moves running rollouts forward from the stored states of the devices. serve repeats a short turn
 * that refreshes the substitutes and, when one is due, calls round instead. round takes the lease,
 * reads the active plans and the fleet once, then passes each running plan through advance, which
 * changes it in memory, and write, which stores it. A plan that did not change is not written.
 */
#include "rollout/driver.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "engine/config_text.hpp"
#include "metrics/catalogue.hpp"
#include "rollout/gates.hpp"
#include "storage/template_write.hpp"

namespace pernu::rollout {

namespace {

using Json = nlohmann::json;

using Fleet = rolloutDriver::Fleet;

constexpr const char* kLease = "rollouts";

AuditEntry driverEntry(std::string action, std::string target, const Json& details) {
  return AuditEntry{.Actor = "rollout", .Via = "server", .Action = std::move(action), .Target = std::move(target),
                    .Details = details.dump()};
}

// Records each device's folder figures as the baseline for later judging, so it must run before
// the wave's change reaches the devices. A device missing from the fleet stays in the wave without
// a baseline. An empty wave passes at once, having no device to wait for.
void startWave(Wave& wave, const Fleet& fleet, Time now) {
  wave.startedAt = now;
  wave.gate = "waiting";
  for (auto& d : wave.devices) {
    auto found = fleet.find(d.deviceID);
    d = {.deviceID = d.deviceID, .status = "waiting", .reason = "not pushed yet"};
    if (found == fleet.end()) continue;
    d.folderErrorsBefore = found->second->folderErrors;
    d.foldersBefore = found->second->folders;
  }
  if (wave.devices.empty()) wave.gate = "passed";
}

DeviceFacts factsOf(db& store, const Fleet& fleet, const std::string& deviceID) {
  DeviceFacts f;
  auto found = fleet.find(deviceID);
  if (found == fleet.end()) {
    f.registered = false;
    return f;
  }
  const DeviceState& s = *found->second;
  f.online = s.online;
  f.error = s.error;
  f.polledAt = s.lastSeen;
  f.folderErrors = s.folderErrors;
  f.folders = s.folders;
  // The push time is looked up for online devices alone; for others, or when the lookup fails,
  // pushedAt stays unset.
  if (s.online) {
    if (auto pushed = store.GetDeviceConfigTime(deviceID, "pushed")) f.pushedAt = *pushed;
  }
  return f;
}

// A missing or unreadable configuration on either side counts as not matching.
bool configurationAsGenerated(db& store, const std::string& deviceID) {
  auto generated = store.GetDeviceConfig(deviceID, "generated");
  auto polled = store.GetDeviceConfig(deviceID, "polled");
  return generated && polled && sameConfiguration(generated->Configuration, polled->Configuration);
}

}  // namespace

struct rolloutDriver::Step {
  bool changed = false;
  std::optional<AuditEntry> entry;  // a pause or the completion
};

rolloutDriver::Step rolloutDriver::advance(Plan& plan, const Fleet& fleet, Time now) const {
  Step step;
  // The second value is the longer of soak and grace: a soak of 10m gives 10 minutes, a soak of 0
  // gives the default grace of 90 seconds.
  GateTiming timing{plan.soakTime(), std::max(plan.soakTime(), settings_.grace), started_};
  if (!plan.waves[plan.wave].startedAt) {
    startWave(plan.waves[plan.wave], fleet, now);
    step.changed = true;
  }
  std::vector<std::pair<size_t, const DeviceOutcome*>> failed;
  // Covers every wave begun so far, not just the current one, so a device that goes bad after its
  // wave passed can still pause the rollout.
  for (size_t i = 0; i < plan.waves.size() && plan.waves[i].startedAt; ++i) {
    Wave& wave = plan.waves[i];
    for (auto& d : wave.devices) {
      DeviceOutcome before = d;
      // The comparison of configurations is handed over as a callback, so its two store reads
      // happen only if judge asks for them.
      judge(d, factsOf(*store_, fleet, d.deviceID), *wave.startedAt, now, timing,
            [&] { return configurationAsGenerated(*store_, d.deviceID); });
      step.changed |= d.status != before.status || d.reason != before.reason || d.since != before.since;
      if (d.status == "failed") failed.emplace_back(i, &d);
    }
    std::string gate = waveGate(wave);
    step.changed |= gate != wave.gate;
    wave.gate = std::move(gate);
  }
  // Comes before the move to the next wave, so no further wave starts in a round that found a
  // failure. The reason names the first failed device in wave order, with waves numbered from 1,
  // and the count covers all begun waves.
  if (!failed.empty()) {
    const auto& [wave, first] = failed.front();
    plan.state = State::paused;
    plan.gateFailed = true;
    plan.reason = "wave " + std::to_string(wave + 1) + ": " + std::to_string(failed.size()) +
                  (failed.size() == 1 ? " device failed" : " devices failed") + " the health gate; " +
                  first->deviceID + ": " + first->reason;
    step.changed = true;
    step.entry = driverEntry("rollout.paused", std::to_string(plan.id),
                             {{"template", plan.templateID}, {"reason", plan.reason}});
    return step;
  }
  // Goes on past empty waves within one round, since startWave marks them passed. A wave with
  // devices starts as "waiting" and is first judged in the next round.
  while (plan.waves[plan.wave].gate == "passed") {
    step.changed = true;
    if (plan.wave + 1 == plan.waves.size()) {
      plan.state = State::completed;
      plan.endedAt = now;
      plan.reason.clear();
      Json details = templateChangeDetails(plan.previous, plan.proposed);
      details["rollout"] = plan.id;
      step.entry = driverEntry("template.changed", std::to_string(plan.templateID), details);
      break;
    }
    ++plan.wave;
    startWave(plan.waves[plan.wave], fleet, now);
  }
  return step;
}

Error rolloutDriver::write(const Plan& plan, const Step& step) {
  if (!step.entry) return store_->SetRollout(plan.record()).error();
  bool completes = plan.state == State::completed;
  Error failed = store_->Audited(*step.entry, [&]() -> Error {
    if (auto set = store_->SetRollout(plan.record()); !set) return set.error();
    if (!completes) return {};
    // Read again here because the change is written from what is stored now, not from
    // plan.previous.
    auto stored = store_->GetTemplate(plan.templateID);
    if (!stored) return stored.error();
    uniqueSortedStrings(stored->Tags);
    return writeTemplateState(*store_, *stored, plan.proposed);
  });
  if (failed) return failed;
  // Logging and counting wait until the step is stored, so a write that ends in a conflict and is
  // redone next round is not reported twice.
  if (completes) {
    logf("Rollout {} of template {} completed", plan.id, plan.templateID);
    return store_->RecordAudit(driverEntry("rollout.completed", std::to_string(plan.id), {{"template", plan.templateID}}));
  }
  logf("Rollout {} of template {} paused: {}", plan.id, plan.templateID, plan.reason);
  metrics::catalogue().rolloutGateFailures.get().inc();
  return {};
}

Error rolloutDriver::round(Time now) {
  // Lasts three rounds, 90 seconds with the default interval, so a holder that is one round late
  // does not lose it.
  auto lease = store_->TakeLease(kLease, settings_.holder, 3 * settings_.interval);
  if (!lease) return lease.error();
  if (!*lease) return {};
  auto active = activePlans(*store_);
  if (!active) return active.error();
  int running = 0;
  for (const auto& p : *active) running += p.state == State::running;
  // Set before the early return below, so that the gauges fall back to 0 when the last rollout
  // ends.
  metrics::catalogue().rollouts.with({"running"}).set(running);
  metrics::catalogue().rollouts.with({"paused"}).set(double(active->size()) - running);
  if (running == 0) return {};
  auto states = deviceStates(*store_, *configStatus_, {});
  if (!states) return states.error();
  Fleet fleet;
  // The keys and pointers refer into states, which must stay alive and unchanged as long as fleet
  // is used.
  for (const auto& s : *states) fleet.emplace(s.deviceID, &s);
  for (auto& plan : *active) {
    if (plan.state != State::running) continue;
    Step step = advance(plan, fleet, now);
    if (!step.changed) continue;
    // A conflict is an operator's change meanwhile: the next round starts from it.
    Error e = write(plan, step);
    if (e && !e.is(errors::conflict())) return e;
  }
  // Lets this server take up the plans just written without waiting for the next turn.
  return substitutes_->refresh(*store_);
}

asio::awaitable<void> rolloutDriver::serve() {
  started_ = Time::now();
  auto nextRound = std::chrono::steady_clock::now() + settings_.startDelay;
  do {
    // Kept for the whole turn, so that the check after the run matches what the run did. The next
    // round is timed from the end of this one: with the defaults, about 14 turns of refreshing
    // alone lie between two rounds.
    bool due = std::chrono::steady_clock::now() >= nextRound;
    auto run = [this, due] {
      Error e = due ? round(Time::now()) : substitutes_->refresh(*store_);
      if (e) logLine("Rollouts: " + e.text());
    };
    co_await offload(std::move(run));
    if (due) nextRound = std::chrono::steady_clock::now() + settings_.interval;
  } while (co_await stop_.sleep(settings_.refresh));
}

std::vector<std::pair<std::string, std::string>> gateProblems(const std::vector<Plan>& active) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : active) {
    if (p.state == State::paused && p.gateFailed) {
      out.emplace_back("rollout " + std::to_string(p.id), "rollout " + std::to_string(p.id) + " of template " +
                                                              std::to_string(p.templateID) + " paused: " + p.reason);
    }
  }
  return out;
}

}  // namespace pernu::rollout
