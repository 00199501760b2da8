#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/json_writer.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "storage/records.hpp"

namespace pernu::rollout {

// running: waves go out as their gates pass; paused: no wave starts (the devices reached keep the
// new version); completed: the template is stored as proposed; rolledBack and aborted: the devices
// reached went back to the stored template. Only running and paused rollouts are active.
enum class State { running, paused, completed, rolledBack, aborted };
std::string_view stateName(State state);
bool isActive(State state);

// One device of a wave: what the gate found, and what it was before its wave began.
struct DeviceOutcome {
  std::string deviceID;
  // "waiting" (not started, or not judged yet), "passed", "failed", "pending" (offline), "gone"
  // (no longer registered).
  std::string status = "waiting";
  std::string reason;
  // Before the wave: its folder errors and its folders' state (as the device states tell them).
  int64_t folderErrorsBefore = 0;
  std::string foldersBefore = "unknown";
  // When it was first found online after its wave began: its soak counts from then.
  std::optional<Time> since;
};

struct Wave {
  int percent = 100;                // of the rollout's devices, counting the earlier waves'
  std::optional<Time> startedAt;    // none: not started; else its devices have the new version
  std::string gate = "waiting";     // "waiting", "passed" or "failed"
  std::vector<DeviceOutcome> devices;
};

// A staged rollout of a template change, as its store record's body keeps it.
struct Plan {
  int64_t id = 0;
  int64_t templateID = 0;
  Template proposed;  // the template's fields and tags once rolled out
  Template previous;  // what was stored when the rollout began
  std::vector<Wave> waves;
  std::string soak;  // a duration, as given ("10m")
  State state = State::running;
  size_t wave = 0;     // the wave now going out or judged
  std::string reason;  // why it is paused or ended
  bool gateFailed = false;  // paused because a device failed its gate
  std::string createdBy;
  Time createdAt, updatedAt;
  std::optional<Time> endedAt;

  Duration soakTime() const;
  // The devices of the waves begun.
  std::vector<std::string> releasedDevices() const;
  Rollout record() const;  // to store
};

// The plan of a stored rollout.
Result<Plan> planOf(const Rollout& stored);

// The plan as the API answers it: its members, each wave's devices, and the devices counted by
// status.
void writeJson(JsonWriter& w, const Plan& plan);

}  // namespace pernu::rollout
