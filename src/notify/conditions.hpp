#pragma once

#include <vector>

#include "engine/device_states.hpp"
#include "notify/state.hpp"
#include "storage/records.hpp"

namespace pernu {

// The subjects the rule's condition holds for now: of the fleet's devices those in its scope (all
// its tags), in ID order, or for a server rule the server's problems.
// - offline: polled, and the last poll failed (since the last successful one, when there was one);
// - folder-not-in-sync: online with something to sync; folder-errors: online with folder errors;
// - config-not-in-sync: its configuration is not as generated, or its last push failed;
// - version-below: online, and below the rule's version; without one, below the highest version
//   of the online devices in scope (versions mixed).
std::vector<Subject> holding(const NotificationRule& rule, const std::vector<DeviceState>& fleet,
                             const std::vector<Subject>& serverProblems);

}  // namespace pernu
