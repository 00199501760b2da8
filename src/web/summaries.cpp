#include "web/summaries.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/offload.hpp"
#include "web/resources.hpp"

namespace pernu::web {

namespace {

bool hasAll(const std::vector<std::string>& sortedTags, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& t) {
    return std::binary_search(sortedTags.begin(), sortedTags.end(), t);
  });
}

bool hasFolderErrors(const FolderErrorCounts& counts, const std::string& deviceID) {
  auto found = counts.find(deviceID);
  return found != counts.end() && !found->second.empty();
}

}  // namespace

Result<std::vector<DeviceSummary>> Summaries::deviceSummaries(db& store, statuser& configStatus,
                                                              const std::vector<std::string>& filter) {
  auto devices = store.ListDevices();
  if (!devices) return devices.error();
  // Every device also carries the empty tag, so that it counts towards the total.
  std::unordered_map<std::string, std::vector<std::string>> tagsOf;  // sorted, without duplicates
  tagsOf.reserve(devices.value().size());
  for (auto& d : devices.value()) {
    auto& tags = tagsOf[d.DeviceID];
    tags = std::move(d.Tags);
    tags.push_back("");
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  }
  auto folderErrors = store.CountDeviceFolderErrors();
  if (!folderErrors) return folderErrors.error();
  auto errors = store.ListDeviceErrors();
  if (!errors) return errors.error();

  std::map<std::string, DeviceSummary> byTag;
  auto entry = [&](const std::string& tag) -> DeviceSummary& {
    auto& s = byTag[tag];
    s.tag = tag;
    return s;
  };
  std::unordered_set<std::string> online;
  for (const auto& e : errors.value()) {
    bool isOnline = e.Error.empty();
    if (isOnline) online.insert(e.DeviceID);
    auto tags = tagsOf.find(e.DeviceID);
    if (tags == tagsOf.end() || !hasAll(tags->second, filter)) continue;
    for (const auto& tag : tags->second) {
      DeviceSummary& s = entry(tag);
      if (!isOnline) {
        ++s.offline;
        continue;
      }
      ++s.online;
      if (!configStatus.Status(e.DeviceID)) ++s.cfgSynced;
      if (hasFolderErrors(folderErrors.value(), e.DeviceID)) ++s.errored;
    }
  }

  auto folders = store.ListFolders();
  if (!folders) return folders.error();
  std::unordered_set<std::string> listed;
  for (const auto& f : folders.value()) listed.insert(f.Folder);
  // All folder reports in one store call rather than one call per folder.
  auto states = store.ListFolderSyncStates();
  if (!states) return states.error();
  std::vector<char> folderListed;
  for (const auto& folder : states->Folders) folderListed.push_back(listed.contains(folder));
  // Per device with folder reports: their total need.
  std::vector<int64_t> needOf(states->Devices.size(), 0);
  std::vector<char> reported(states->Devices.size(), 0);
  for (const auto& r : states->Reports) {
    if (!folderListed[r.folder]) continue;
    reported[r.device] = 1;
    needOf[r.device] += r.Need;
  }
  for (size_t i = 0; i < states->Devices.size(); ++i) {
    const std::string& deviceID = states->Devices[i];
    if (!reported[i] || !online.contains(deviceID) || hasFolderErrors(folderErrors.value(), deviceID)) continue;
    auto tags = tagsOf.find(deviceID);
    if (tags == tagsOf.end() || !hasAll(tags->second, filter)) continue;
    for (const auto& tag : tags->second) {
      DeviceSummary& s = entry(tag);
      ++(needOf[i] != 0 ? s.syncing : s.inSync);
    }
  }
  std::vector<DeviceSummary> out;
  for (auto& [tag, s] : byTag) out.push_back(std::move(s));  // the map keeps tags in byte order
  return out;
}

Result<std::vector<FolderSummary>> Summaries::folderSummaries(db& store, const std::string& filter) {
  auto folders = store.ListFolders();
  if (!folders) return folders.error();
  auto errors = store.ListDeviceErrors();
  if (!errors) return errors.error();
  std::unordered_set<std::string> online;
  for (const auto& e : errors.value()) {
    if (e.Error.empty()) online.insert(e.DeviceID);
  }
  auto folderErrors = store.CountDeviceFolderErrors();
  if (!folderErrors) return folderErrors.error();

  // All folder reports in one store call, grouped by folder; a failure counts as no devices.
  auto states = store.ListFolderSyncStates();
  if (!states) states = FolderSyncStates();
  // Reports come by folder: each folder's run of them.
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> reportsOf;
  for (size_t i = 0; i < states->Reports.size();) {
    size_t end = i;
    while (end < states->Reports.size() && states->Reports[end].folder == states->Reports[i].folder) ++end;
    reportsOf[states->Folders[states->Reports[i].folder]] = {i, end};
    i = end;
  }
  // Per reporting device: whether it is online, and its folder error counts.
  std::vector<char> deviceOnline;
  std::vector<const std::map<std::string, int64_t>*> errorsOf;
  for (const auto& deviceID : states->Devices) {
    deviceOnline.push_back(online.contains(deviceID));
    auto d = folderErrors.value().find(deviceID);
    errorsOf.push_back(d == folderErrors.value().end() ? nullptr : &d->second);
  }
  std::vector<FolderSummary> out;
  for (const auto& f : folders.value()) {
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
  if (!s.tag.empty()) {
    w.key("tag");
    w.string(s.tag);
  }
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
