/*
 * Folder calls become requests below /api/v1/folders, and folderPath builds the address for one
 * folder.
 */
#include "client/calls.hpp"

namespace pernu::api {

std::string folderPath(const std::string& folderID) {
  // An ID holding a slash moves to the query: "a/b" goes after ?folderID=, "ab" stays in the path.
  if (folderID.find('/') == std::string::npos) return "/api/v1/folders/" + pathEscape(folderID);
  return "/api/v1/folders?folderID=" + queryEscape(folderID);
}

Result<List<FolderLabel>> Client::ListFolders() const { return get<List<FolderLabel>>("/api/v1/folders"); }

Result<List<DeviceFolderSummary>> Client::ListDeviceFolderSummaries(const std::string& folderID) const {
  return get<List<DeviceFolderSummary>>(folderPath(folderID));
}

Error Client::SetFolderLabel(const std::string& folderID, const std::string& label) const {
  // The URL names the folder, so the body's own is empty.
  return outReq("PUT", folderPath(folderID), toJson(FolderLabel{"", label}));
}

}  // namespace pernu::api
