#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pernu::testing {

// A TCP proxy on 127.0.0.1 to a port of 127.0.0.1. Paused, it forwards nothing in either direction
// but keeps every connection open, as a peer does that stops answering without a reset (a frozen
// host behind a load balancer).
class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }

 private:
  void accept();
  void forward(int client, int server);

  int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> forwarders_;
  std::thread acceptor_;
};

}  // namespace pernu::testing
