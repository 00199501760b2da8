#pragma once

#include <string>

namespace pernu::metrics {

// Appends the process's own figures (CPU time, memory, threads, open files, start time) in the
// text exposition format, read from /proc at the time of the call.
void exposeProcessMetrics(std::string& out);

}  // namespace pernu::metrics
