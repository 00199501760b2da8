#pragma once

#include <thread>
#include <vector>

#include "core/asio.hpp"

namespace pernu {

// The io_context that carries all network I/O and every long-running coroutine, run by one
// thread per core. The calling thread joins in with run().
class IoPool {
 public:
  explicit IoPool(unsigned threads = std::thread::hardware_concurrency());
  ~IoPool();

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs the context on the calling thread and threads-1 more until stop() or until no work is left.
  void run();
  void stop() { ctx_.stop(); }

 private:
  unsigned threads_;
  asio::io_context ctx_;
  std::vector<std::thread> workers_;
};

}  // namespace pernu
