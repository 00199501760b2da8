#pragma once

#include <cstdint>

namespace pernu {

// The payload bytes a TCP socket has received and had acknowledged so far, from the kernel's own
// counters; false when they cannot be read.
bool tcpByteCounts(int fd, uint64_t& received, uint64_t& sent);

}  // namespace pernu
