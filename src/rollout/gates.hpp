#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/duration.hpp"
#include "core/time.hpp"
#include "rollout/plan.hpp"

namespace pernu::rollout {

// What the store tells of a device of a begun wave, now.
struct DeviceFacts {
  bool registered = true;
  bool online = false;
  std::string error;                 // the last poll's, while offline
  std::optional<Time> pushedAt;      // its configuration last pushed (or found as generated)
  std::optional<Time> polledAt;      // its last successful status poll
  int64_t folderErrors = 0;
  std::string folders = "unknown";   // "errored", "syncing", "in-sync" or "unknown"
};

struct GateTiming {
  Duration soak{};
  // How long past the soak a device online may take to be pushed and polled before it fails.
  Duration grace{};
  // Since when this server has watched the devices: a grace begins no earlier (a server down for a
  // while pushed and polled nothing meanwhile).
  std::optional<Time> watchingSince;
};

// The device's status and reason at `now`, its `since` updated: gone, pending while offline,
// failed for new folder errors at once, waiting until pushed and polled after the push and soaked,
// then failed for folders newly out of sync or a configuration other than generated
// (`configInSync`, asked last: it reads texts), else passed.
void judge(DeviceOutcome& device, const DeviceFacts& facts, Time waveStart, Time now, const GateTiming& timing,
           const std::function<bool()>& configInSync);

// A begun wave's gate from its devices: "failed" when one failed; "passed" when none waits and
// one passed (or none is there but gone devices); else "waiting" (every device offline included).
std::string waveGate(const Wave& wave);

}  // namespace pernu::rollout
