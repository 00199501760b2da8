/*
 * Counts devices per tag and reporting devices per folder, and serves both as JSON lists. Each
 * handler copies the store pointer and its query text into a closure and hands that to offload.
 * The closure runs one of the two static computations, so the database work stays out of the
 * coroutine. An error from the computation becomes the answer, and otherwise the summaries go to
 * jsonListOf. The writeJson overloads at the end give the fields of one element.
 */
#include "web/summaries.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/offload.hpp"
#include "web/device_states.hpp"
#include "web/resources.hpp"

namespace pernu::web {

// A device counts once under the empty tag and once under each tag it carries, so the tag rows can
// add up to more than the total. One online device tagged "a" and "b" gives three rows, each with
// online 1. With no polled device the list is empty and lacks even the total.
Result<std::vector<DeviceSummary>> Summaries::deviceSummaries(db& store, statuser& configStatus,
                                                              const std::vector<std::string>& filter) {
  auto states = deviceStates(store, configStatus, filter, StateDetail::counted);
  if (!states) return states.error();
  std::map<std::string, DeviceSummary> byTag;
  auto count = [&](const std::string& tag, const DeviceState& d) {
    DeviceSummary& s = byTag[tag];
    s.tag = tag;
    // An offline device adds to this counter alone, so the counters below describe online devices
    // only.
    if (!d.online) {
      ++s.offline;
      return;
    }
    ++s.online;
    if (d.configInSync) ++s.cfgSynced;
    if (d.folders == "errored") ++s.errored;
    if (d.folders == "syncing") ++s.syncing;
    if (d.folders == "in-sync") ++s.inSync;
  };
  // Devices never polled count nowhere; every other counts towards the total (the empty tag).
  for (const auto& d : states.value()) {
    if (!d.polled) continue;
    count("", d);
    for (const auto& tag : d.tags) {
      // An empty tag would share the total's key and count the device there a second time.
      if (!tag.empty()) count(tag, d);
    }
  }
  std::vector<DeviceSummary> out;
  // The empty tag sorts before any other, so the total comes first when there is one.
  for (auto& [tag, s] : byTag) out.push_back(std::move(s));  // the map keeps tags in byte order
  return out;
}

// Folders, device errors and folder error counts are required, and a failure of one ends the call.
// The sync states are optional: without them each matching folder is still listed, with zeros.
Result<std::vector<FolderSummary>> Summaries::folderSummaries(db& store, const std::string& filter) {
  auto folders = store.ListFolders();
  if (!folders) return folders.error();
  auto errors = store.ListDeviceErrors();
  if (!errors) return errors.error();
  std::unordered_set<std::string> online;
  for (const auto& e : errors.value()) {
    // Online means having an error record whose text is empty. A device without a record is
    // missing from the set and counts as offline.
    if (e.Error.empty()) online.insert(e.DeviceID);
  }
  auto folderErrors = store.CountDeviceFolderErrors();
  if (!folderErrors) return folderErrors.error();

  // All folder reports in one store call, grouped by folder; a failure counts as no devices.
  auto states = store.ListFolderSyncStates();
  if (!states) states = FolderSyncStates();
  // Reports come by folder: each folder's run of them.
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> reportsOf;
  // Finds half-open index ranges in one pass: reports with folder indexes 0, 0, 1 give {0, 2} and
  // {2, 3}. A folder whose reports came in two separate runs would keep only the later one.
  for (size_t i = 0; i < states->Reports.size();) {
    size_t end = i;
    while (end < states->Reports.size() && states->Reports[end].folder == states->Reports[i].folder) ++end;
    reportsOf[states->Folders[states->Reports[i].folder]] = {i, end};
    i = end;
  }
  // Per reporting device: whether it is online, and its folder error counts.
  std::vector<char> deviceOnline;
  std::vector<const std::map<std::string, int64_t>*> errorsOf;
  // Both vectors are indexed like states->Devices, so a report's device number finds its entries
  // without a string lookup. The pointers lead into folderErrors, which must stay unchanged until
  // the counting is done.
  for (const auto& deviceID : states->Devices) {
    deviceOnline.push_back(online.contains(deviceID));
    auto d = folderErrors.value().find(deviceID);
    errorsOf.push_back(d == folderErrors.value().end() ? nullptr : &d->second);
  }
  std::vector<FolderSummary> out;
  for (const auto& f : folders.value()) {
    // An empty filter is found in every string and lets all folders through. The match is
    // case-sensitive.
    if (f.Folder.find(filter) == std::string::npos && f.Label.find(filter) == std::string::npos) continue;
    FolderSummary summary;
    summary.folder = f.Folder;
    auto reports = reportsOf.find(f.Folder);
    if (reports != reportsOf.end()) {
      for (size_t i = reports->second.first; i < reports->second.second; ++i) {
        const auto& r = states->Reports[i];
        if (!deviceOnline[r.device]) {
          ++summary.offline;
          continue;
        }
        ++summary.online;
        int64_t folderErrorCount = 0;
        if (const auto* counts = errorsOf[r.device]) {
          if (auto c = counts->find(f.Folder); c != counts->end()) folderErrorCount = c->second;
        }
        // Each online report lands in exactly one of three states, and errors win over byte
        // counts. With 100 of 100 bytes in sync and 2 errors it is errored, with no errors in
        // sync, and with 90 of 100 bytes and no errors syncing.
        if (folderErrorCount > 0) {
          ++summary.errored;
        } else if (r.GlobalBytes == r.InSyncBytes) {
          ++summary.inSync;
        } else {
          ++summary.syncing;
        }
      }
    }
    out.push_back(std::move(summary));
  }
  return out;
}

ServeFn Summaries::devices() const {
  return [store = store_, status = configStatus_](Request& req) -> asio::awaitable<Result<JsonBody>> {
    auto compute = [store, status, tags = splitTags(req.query("tags").value_or(""))] {
      return deviceSummaries(*store, *status, tags);
    };
    auto result = co_await offload(std::move(compute));
    if (!result) co_return result.error();
    co_return jsonListOf(std::move(result).value());
  };
}

ServeFn Summaries::folders() const {
  return [store = store_](Request& req) -> asio::awaitable<Result<JsonBody>> {
    auto compute = [store, filter = req.query("filter").value_or("")] {
      return folderSummaries(*store, filter);
    };
    auto result = co_await offload(std::move(compute));
    if (!result) co_return result.error();
    co_return jsonListOf(std::move(result).value());
  };
}

void writeJson(JsonWriter& w, const DeviceSummary& s) {
  w.beginObject();
  // The total is told from the tag rows by its missing "tag" key.
  if (!s.tag.empty()) {
    w.key("tag");
    w.string(s.tag);
  }
  // The element type is deduced from the first pair, which is why only that one is spelled out.
  for (auto [key, value] : {std::pair{"online", s.online},
                            {"offline", s.offline},
                            {"inSync", s.inSync},
                            {"syncing", s.syncing},
                            {"errored", s.errored},
                            {"cfgSynced", s.cfgSynced}}) {
    w.key(key);
    w.integer(value);
  }
  w.endObject();
}

void writeJson(JsonWriter& w, const FolderSummary& s) {
  w.beginObject();
  w.key("folder");
  w.string(s.folder);
  for (auto [key, value] : {std::pair{"online", s.online},
                            {"offline", s.offline},
                            {"inSync", s.inSync},
                            {"syncing", s.syncing},
                            {"errored", s.errored}}) {
    w.key(key);
    w.integer(value);
  }
  w.endObject();
}

}  // namespace pernu::web
