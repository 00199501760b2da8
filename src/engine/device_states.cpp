/*
 * Joins the store's listings and the configuration status into one state per device, and writes
 * such a state as JSON. All store reads come first, and a failed one ends the call with its error,
 * so a partial list is never returned. The devices are then picked and indexed by ID, and each
 * listing fills in its own fields, skipping rows of devices not picked. The folders word is
 * settled last, as it needs the online flag, the error count and the summed needs.
 */
#include "engine/device_states.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace pernu {

Result<std::vector<DeviceState>> deviceStates(db& store, statuser& configStatus,
                                              const std::vector<std::string>& filter, StateDetail detail,
                                              const std::optional<std::string>& onlyDevice) {
  auto devices = store.ListDevices();
  if (!devices) return devices.error();
  auto errors = store.ListDeviceErrors();
  if (!errors) return errors.error();
  auto folderErrors = store.CountDeviceFolderErrors();
  if (!folderErrors) return folderErrors.error();
  // Stays an empty list for counted, so the check below passes and version and lastSeen keep their
  // defaults.
  Result<std::vector<DeviceSeen>> seen = std::vector<DeviceSeen>();
  if (detail == StateDetail::full) seen = store.ListDevicesSeen();
  if (!seen) return seen.error();
  auto folders = store.ListFolders();
  if (!folders) return folders.error();
  // All folder reports in one store call rather than one call per folder.
  auto reports = store.ListFolderSyncStates();
  if (!reports) return reports.error();

  std::vector<DeviceState> out;
  std::unordered_map<std::string_view, size_t> indexOf;
  for (auto& d : devices.value()) {
    // The binary search below needs the tags sorted, and unique drops only adjacent repeats. An
    // empty filter matches every device.
    std::sort(d.Tags.begin(), d.Tags.end());
    d.Tags.erase(std::unique(d.Tags.begin(), d.Tags.end()), d.Tags.end());
    bool matches = std::all_of(filter.begin(), filter.end(), [&](const auto& t) {
      return std::binary_search(d.Tags.begin(), d.Tags.end(), t);
    });
    if (!matches || (onlyDevice && d.DeviceID != *onlyDevice)) continue;
    DeviceState s;
    s.deviceID = std::move(d.DeviceID);
    s.label = std::move(d.Label);
    s.tags = std::move(d.Tags);
    out.push_back(std::move(s));
  }
  // Indexed only once out is complete: the keys are views into its strings, which a growing vector
  // could move.
  for (size_t i = 0; i < out.size(); ++i) indexOf.emplace(out[i].deviceID, i);
  auto stateOf = [&](const std::string& deviceID) -> DeviceState* {
    auto found = indexOf.find(deviceID);
    return found == indexOf.end() ? nullptr : &out[found->second];
  };

  for (const auto& e : errors.value()) {
    if (DeviceState* s = stateOf(e.DeviceID)) {
      s->polled = true;
      s->online = e.Error.empty();
      s->error = e.Error;
    }
  }
  for (auto& v : seen.value()) {
    if (DeviceState* s = stateOf(v.DeviceID)) {
      s->version = std::move(v.Version);
      s->lastSeen = v.LastStatusAt;
    }
  }
  for (const auto& [deviceID, counts] : folderErrors.value()) {
    if (DeviceState* s = stateOf(deviceID)) {
      for (const auto& [folder, count] : counts) s->folderErrors += count;
    }
  }
  // Reports of listed folders only, as the summaries count them.
  std::unordered_set<std::string> listed;
  for (const auto& f : folders.value()) listed.insert(f.Folder);
  // Reports name their device and folder by position in these lists, so each ID is looked up once
  // here, not once per report.
  std::vector<DeviceState*> reporter;
  for (const auto& deviceID : reports->Devices) reporter.push_back(stateOf(deviceID));
  std::vector<char> folderListed;
  for (const auto& folder : reports->Folders) folderListed.push_back(listed.contains(folder));
  std::vector<int64_t> need(out.size(), 0);
  std::vector<char> reported(out.size(), 0);
  for (const auto& r : reports->Reports) {
    DeviceState* s = reporter[r.device];
    if (!s || !folderListed[r.folder]) continue;
    size_t i = size_t(s - out.data());
    reported[i] = 1;
    need[i] += r.Need;
    // Clamped per report, so that one folder cannot offset another: 100 global and 120 in sync
    // adds 0, not -20.
    s->needBytes += std::max<int64_t>(0, r.GlobalBytes - r.InSyncBytes);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    DeviceState& s = out[i];
    s.configInSync = !configStatus.Status(s.deviceID);
    // An offline device keeps "unknown", though its needBytes and folderErrors stay filled in.
    if (!s.online) continue;
    // Errors win over need: a device with one folder error and bytes still needed is "errored".
    if (s.folderErrors > 0) {
      s.folders = "errored";
    } else if (reported[i]) {
      s.folders = need[i] != 0 ? "syncing" : "in-sync";
    }
  }
  return out;
}

void writeJson(JsonWriter& w, const DeviceState& s) {
  w.beginObject();
  w.key("deviceID");
  w.string(s.deviceID);
  w.key("label");
  w.string(s.label);
  w.key("tags");
  w.beginArray();
  for (const auto& tag : s.tags) w.string(tag);
  w.endArray();
  w.key("online");
  w.boolean(s.online);
  // The one key left out when there is no value; the others are written even when empty.
  if (s.lastSeen) {
    w.key("lastSeen");
    w.string(s.lastSeen->rfc3339());
  }
  w.key("folders");
  w.string(s.folders);
  w.key("needBytes");
  w.integer(s.needBytes);
  w.key("folderErrors");
  w.integer(s.folderErrors);
  w.key("configInSync");
  w.boolean(s.configInSync);
  w.key("version");
  w.string(s.version);
  w.key("error");
  w.string(s.error);
  w.endObject();
}

}  // namespace pernu
