#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/config_status.hpp"
#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// Devices online, offline, in sync, syncing, with folder errors and with their configuration in
// order: overall (no tag) and per tag.
struct DeviceSummary {
  std::string tag;
  int64_t online = 0, offline = 0, inSync = 0, syncing = 0, errored = 0, cfgSynced = 0;
};
// Per shared folder, the devices that report it in each state.
struct FolderSummary {
  std::string folder;
  int64_t online = 0, offline = 0, inSync = 0, syncing = 0, errored = 0;
};

// The fleet overview, computed from the store on every request.
class Summaries {
 public:
  Summaries(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus)
      : store_(std::move(store)), configStatus_(std::move(configStatus)) {}

  ServeFn devices() const;  // any method; query "tags": devices carrying all of them
  ServeFn folders() const;  // any method; query "filter": substring of folder ID or label

  // The computations, as the handlers run them on the blocking pool.
  static Result<std::vector<DeviceSummary>> deviceSummaries(db& store, statuser& configStatus,
                                                            const std::vector<std::string>& tags);
  static Result<std::vector<FolderSummary>> folderSummaries(db& store, const std::string& filter);

 private:
  std::shared_ptr<db> store_;
  std::shared_ptr<statuser> configStatus_;
};

void writeJson(JsonWriter& w, const DeviceSummary& s);
void writeJson(JsonWriter& w, const FolderSummary& s);

}  // namespace pernu::web
