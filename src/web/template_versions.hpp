#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// A saved state of a template (label, priority, key, op, text and tags), named by the audit entry
// that made it, with that entry's author and time; version 0 is the state before the oldest entry
// the trail keeps (the trail's retention is the versions').
struct TemplateVersion {
  int64_t version = 0;
  Time at;
  std::string actor, action;
  Template tmpl;
};

// The template's versions newest first, the first its present state: worked back from it through
// its audit entries (newest first, any others left out), each entry undone in turn. A tag deleted
// from everything at once (DELETE /api/v1/tags/...) and restores of a backup leave no entry of the
// template and so no version.
std::vector<TemplateVersion> templateVersions(const Template& current, const std::vector<AuditEntry>& newestFirst);

// GET /api/v1/templates/<id>/versions (administrators, who alone read the trail): the versions as
// {version, time, actor, action, template}.
ServeFn templateVersionsRoute(std::shared_ptr<db> store);
// POST /api/v1/templates/<id>/versions/<n>/restore: the template made as version n was, in one
// audited change ("template.restored", itself the next version); answers the template as stored.
ServeFn restoreTemplateVersionRoute(std::shared_ptr<db> store);

}  // namespace pernu::web
