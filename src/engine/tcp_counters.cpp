// Kept apart: <linux/tcp.h> has the byte counters of TCP_INFO, and clashes with <netinet/tcp.h>,
// which the networking headers bring in.
#include "engine/tcp_counters.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pernu {

bool tcpByteCounts(int fd, uint64_t& received, uint64_t& sent) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  received = info.tcpi_bytes_received;
  sent = info.tcpi_bytes_acked;
  return true;
}

}  // namespace pernu
