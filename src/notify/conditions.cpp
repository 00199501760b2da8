#include "notify/conditions.hpp"

#include <algorithm>

#include "notify/rule_check.hpp"

namespace pernu {

std::vector<Subject> holding(const NotificationRule& rule, const std::vector<DeviceState>& fleet,
                             const std::vector<Subject>& serverProblems) {
  if (rule.Condition == "server") return serverProblems;
  std::vector<const DeviceState*> scope;
  for (const auto& d : fleet) {
    bool inScope = std::all_of(rule.Tags.begin(), rule.Tags.end(), [&](const std::string& tag) {
      return std::binary_search(d.tags.begin(), d.tags.end(), tag);
    });
    if (inScope) scope.push_back(&d);
  }
  std::string least = rule.Version;
  if (rule.Condition == "version-below" && least.empty()) {
    for (const DeviceState* d : scope) {
      if (d->online && !d->version.empty() && compareVersions(d->version, least) > 0) least = d->version;
    }
  }
  std::vector<Subject> out;
  for (const DeviceState* d : scope) {
    bool holds = false;
    std::optional<Time> since;
    if (rule.Condition == "offline") {
      holds = d->polled && !d->online;
      since = d->lastSeen;
    } else if (rule.Condition == "folder-not-in-sync") {
      holds = d->online && d->folders == "syncing";
    } else if (rule.Condition == "folder-errors") {
      holds = d->online && d->folderErrors > 0;
    } else if (rule.Condition == "config-not-in-sync") {
      holds = !d->configInSync;
    } else if (rule.Condition == "version-below") {
      holds = d->online && !d->version.empty() && compareVersions(d->version, least) < 0;
    }
    if (holds) out.push_back({d->deviceID, d->label, since});
  }
  return out;
}

}  // namespace pernu
