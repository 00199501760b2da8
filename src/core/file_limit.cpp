/*
 * Reads and raises the process limit of open files through getrlimit and setrlimit, and words a
 * warning when a number of devices does not fit in it.
 */
#include "core/file_limit.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

namespace pernu {

uint64_t raiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    // When raising is refused, the old soft limit stays and is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return uint64_t(files.rlim_cur);
}

uint64_t openFileLimit() {
  rlimit files{};
  return getrlimit(RLIMIT_NOFILE, &files) == 0 ? uint64_t(files.rlim_cur) : 0;
}

std::optional<std::string> openFileLimitWarning(size_t devices, uint64_t limit) {
  // 1000 devices need 1256 files; a limit of exactly 1256 still fits.
  uint64_t needed = uint64_t(devices) + kFilesBesideDevices;
  if (limit == RLIM_INFINITY || needed <= limit) return std::nullopt;
  return fmt::format(
      "Warning: {} devices need about {} open files, but the limit is {}: devices beyond it cannot be reached "
      "(raise LimitNOFILE, or ulimit -n)",
      devices, needed, limit);
}

}  // namespace pernu
