#pragma once

#include <string>

#include "core/result.hpp"

namespace pernu {

inline constexpr size_t kSystemKeySize = 96;

// The 96-byte system key of `system-id.pem` in the home directory, made from the random source and
// written there (mode 0600) when the file cannot be read. The error is the whole fatal log line.
Result<std::string> loadOrCreateSystemKey(const std::string& home);
// As above, ending the process on failure.
std::string mustSystemKey(const std::string& home);

}  // namespace pernu
