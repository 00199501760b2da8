#pragma once

#include "web/http.hpp"

namespace pernu::web {

// The diagnostics page for operators: every supervisor with its services (state and restarts),
// and the process's threads and memory.
Handler diagnostics();

}  // namespace pernu::web
