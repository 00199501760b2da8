/*
 * Relays TCP connections through one accepting thread and one forwarding thread per connection.
 * The threads share the paused and stopping flags, which they poll at short intervals, so neither
 * pausing nor stopping needs to wake them. Each forwarder owns its two sockets and closes them
 * when it ends.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/loopback_listener.hpp"

namespace pernu::testing {

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  listener_ = listenOnLoopback(port_, "proxy");
  acceptor_ = std::thread([this] { accept(); });
}

// The order matters: the acceptor is joined before forwarders_ is walked, so no thread can be
// added during the joins. The forwarders see stopping_ and end by themselves.
TcpProxy::~TcpProxy() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  std::lock_guard lock(mu_);
  for (auto& t : forwarders_) t.join();
}

void TcpProxy::accept() {
  while (!stopping_) {
    pollfd listening{listener_, POLLIN, 0};
    if (poll(&listening, 1, 100) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = loopbackAddress(targetPort_);
    if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(client);
      close(server);
      continue;
    }
    std::lock_guard lock(mu_);
    forwarders_.emplace_back([this, client, server] { forward(client, server); });
  }
}

// Copies both ways until either side closes or the proxy stops; while paused, reads nothing.
void TcpProxy::forward(int client, int server) {
  char buffer[16384];
  bool open = true;
  while (open && !stopping_) {
    // Unread bytes stay in the kernel's buffers meanwhile and are delivered after resume().
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(ends, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
        break;
      }
      int to = i == 0 ? server : client;
      // write may take only part of the data, so it repeats until all n bytes are out.
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = write(to, buffer + sent, size_t(n - sent));
        if (w <= 0) {
          open = false;
          break;
        }
        sent += w;
      }
    }
  }
  close(client);
  close(server);
}

}  // namespace pernu::testing
