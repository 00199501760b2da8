#pragma once

#include <memory>

#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// GET /api/v1/audit (administrators; others get 403): the entries newest first, filtered by the
// query's since, until (RFC 3339), actor, action and target; `before` (an entry ID) pages on,
// `limit` (1 to 1000, default 100) bounds the page.
ServeFn auditRoute(std::shared_ptr<db> store);

}  // namespace pernu::web
