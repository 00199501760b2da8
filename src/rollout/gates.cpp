/*
 * Judges the devices of a begun wave one by one, then folds their statuses into one gate for the
 * wave. The checks in judge run in a fixed order and the first that decides ends the call. Its
 * result stays in the DeviceOutcome, whose status and since the next call builds on; waveGate
 * reads just the statuses.
 */
#include "rollout/gates.hpp"

#include <algorithm>

namespace pernu::rollout {

namespace {

void set(DeviceOutcome& d, const char* status, std::string reason) {
  d.status = status;
  d.reason = std::move(reason);
}

}  // namespace

void judge(DeviceOutcome& d, const DeviceFacts& f, Time waveStart, Time now, const GateTiming& timing,
           const std::function<bool()>& configInSync) {
  if (d.status == "passed" || d.status == "failed") return;  // settled until the rollout resumes
  if (!f.registered) return set(d, "gone", "no longer registered");
  if (!f.online) {
    // Going offline drops the soak's start, so a device that comes back soaks anew from its
    // return.
    d.since.reset();
    return set(d, "pending", f.error.empty() ? "offline" : "offline: " + f.error);
  }
  if (!d.since) d.since = now;
  if (f.folderErrors > d.folderErrorsBefore) {
    return set(d, "failed",
               "folder errors: " + std::to_string(f.folderErrors) + " (" + std::to_string(d.folderErrorsBefore) +
                   " before)");
  }
  Time from = waveStart.before(*d.since) ? *d.since : waveStart;
  Time soaked = later(from, timing.soak);
  // With the soak over at 10:10, watching since 10:30 and a grace of 5m, the device is overdue
  // from 10:35, not 10:15.
  Time graceFrom = timing.watchingSince && soaked.before(*timing.watchingSince) ? *timing.watchingSince : soaked;
  bool overdue = !now.before(later(graceFrom, timing.grace));
  bool pushed = f.pushedAt && waveStart.before(*f.pushedAt);
  if (!pushed) return set(d, overdue ? "failed" : "waiting", overdue ? "not pushed since the wave began" : "not pushed yet");
  bool polled = f.polledAt && f.pushedAt->before(*f.polledAt);
  if (!polled) {
    return set(d, overdue ? "failed" : "waiting", overdue ? "not polled since the push" : "not polled since the push yet");
  }
  if (now.before(soaked)) return set(d, "waiting", "soaking until " + soaked.rfc3339());
  if (f.folders == "syncing" && d.foldersBefore == "in-sync") {
    return set(d, "failed", "folders out of sync since the wave began");
  }
  if (!configInSync()) return set(d, "failed", "configuration not as generated");
  set(d, "passed", "");
}

std::string waveGate(const Wave& wave) {
  bool passed = false, pending = false, waiting = false;
  for (const auto& d : wave.devices) {
    if (d.status == "failed") return "failed";
    waiting |= d.status == "waiting";
    passed |= d.status == "passed";
    pending |= d.status == "pending";
  }
  if (waiting) return "waiting";
  // Passed beside pending passes; pending without passed waits; a wave without devices passes.
  return passed || !pending ? "passed" : "waiting";
}

}  // namespace pernu::rollout
