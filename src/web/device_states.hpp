#pragma once

#include <memory>

#include "engine/config_status.hpp"
#include "engine/device_states.hpp"
#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// GET: the states, query "tags" as the summaries take it, "deviceID" for one device's.
ServeFn deviceStatesRoute(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus);

}  // namespace pernu::web
