/*
 * Lists tags and deletes one by name, with the name escaped into the path.
 */
#include "client/calls.hpp"

namespace pernu::api {

Result<List<std::string>> Client::ListTags() const { return get<List<std::string>>("/api/v1/tags"); }

Error Client::DeleteTag(const std::string& tag) const { return outReq("DELETE", "/api/v1/tags/" + pathEscape(tag)); }

}  // namespace pernu::api
