#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "core/time.hpp"
#include "engine/config_status.hpp"
#include "storage/db.hpp"

namespace pernu {

// Of one device, what the pollers stored and the configuration status registry hold: the state the
// fleet summaries count, device by device.
struct DeviceState {
  std::string deviceID;
  std::string label;
  std::vector<std::string> tags;  // ascending
  bool polled = false;            // a poll's outcome is stored (success or error)
  bool online = false;            // the last poll succeeded
  std::optional<Time> lastSeen;   // the last stored status: the last successful poll
  // Online devices: "errored" (folder errors), "syncing" (something needed), "in-sync"; else, and
  // without folder reports, "unknown".
  std::string folders = "unknown";
  int64_t needBytes = 0;     // over the reported folders: global bytes not in sync
  int64_t folderErrors = 0;  // over its folders
  bool configInSync = false;
  std::string version;
  std::string error;  // the last poll's error; empty while online
};

// How much of a state to read: all of it, or what the summaries count (no version, no last-seen
// time: one store read fewer on every dashboard reload).
enum class StateDetail { full, counted };

// Every device of the store carrying all the tags (every device for none), in byte order of ID;
// with `onlyDevice`, that device alone (if it carries them).
Result<std::vector<DeviceState>> deviceStates(db& store, statuser& configStatus,
                                              const std::vector<std::string>& tags,
                                              StateDetail detail = StateDetail::full,
                                              const std::optional<std::string>& onlyDevice = std::nullopt);


void writeJson(JsonWriter& w, const DeviceState& s);

}  // namespace pernu
