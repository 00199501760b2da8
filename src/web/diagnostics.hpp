#pragma once

#include <memory>

#include "storage/postgres/pg_fleet.hpp"
#include "web/http/http.hpp"

namespace pernu::web {

// The diagnostics page for operators: every supervisor with its services (state and restarts),
// the live servers of a shared fleet (with `fleet`), and the process's threads and memory.
Handler diagnostics(std::shared_ptr<pgFleet> fleet = nullptr);

}  // namespace pernu::web
