#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pernu {

// Raises the soft limit of open files to the hard limit (the engine keeps a connection per device);
// the soft limit in force afterwards.
uint64_t raiseOpenFileLimit();

// The soft limit of open files now.
uint64_t openFileLimit();

// Files kept open beside the devices' connections: the store, logs, the snapshot, API clients.
inline constexpr uint64_t kFilesBesideDevices = 256;

// The warning for a fleet that needs more open files than the limit allows, with both numbers;
// nullopt when it fits.
std::optional<std::string> openFileLimitWarning(size_t devices, uint64_t limit);

}  // namespace pernu
