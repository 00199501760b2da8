#include "client/calls.hpp"

namespace pernu::api {

Result<List<DeviceSummary>> Client::GetDeviceSummary(const std::vector<std::string>& tags) const {
  std::string path = "/api/v1/summary/devices";
  if (!tags.empty()) {
    std::string joined = tags.front();
    for (size_t i = 1; i < tags.size(); ++i) joined += "," + tags[i];
    path += "?tags=" + queryEscape(joined);
  }
  return get<List<DeviceSummary>>(path);
}

Result<List<FolderSummary>> Client::GetFolderSummary(const std::string& filter) const {
  std::string path = "/api/v1/summary/folders";
  if (!filter.empty()) path += "?filter=" + queryEscape(filter);
  return get<List<FolderSummary>>(path);
}

}  // namespace pernu::api
