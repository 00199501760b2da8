/*
 * Fetches the per-tag and per-folder summary rows with GET requests, optionally narrowed by a
 * query.
 */
#include "client/calls.hpp"

namespace pernu::api {

Result<List<DeviceSummary>> Client::GetDeviceSummary(const std::vector<std::string>& tags) const {
  return get<List<DeviceSummary>>("/api/v1/summary/devices" + tagsQuery(tags));
}

Result<List<FolderSummary>> Client::GetFolderSummary(const std::string& filter) const {
  std::string path = "/api/v1/summary/folders";
  // Without a filter the parameter is left out, not sent empty.
  if (!filter.empty()) path += "?filter=" + queryEscape(filter);
  return get<List<FolderSummary>>(path);
}

}  // namespace pernu::api
