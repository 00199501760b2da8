#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/asio.hpp"

namespace pernu {

// The I/O contexts that carry all network I/O and every long-running coroutine: one per core, each
// run by a thread of its own. A coroutine and its sockets stay on one context, so their steps need
// no hand-off between threads (one context shared by all threads woke a second thread for most
// completions). Tasks that go their own way (services, API connections) are spread over the
// contexts by spreadExecutor(); the first context, which the calling thread runs, carries the rest.
class IoPool {
 public:
  explicit IoPool(unsigned threads = std::thread::hardware_concurrency());
  ~IoPool();

  asio::io_context& context() { return *contexts_.front(); }
  asio::any_io_executor executor() { return contexts_.front()->get_executor(); }

  // Runs the first context on the calling thread and each other one on a thread of its own, until
  // stop(), also while they have nothing to do.
  void run();
  void stop();

 private:
  friend asio::any_io_executor spreadExecutor(const asio::any_io_executor& otherwise);
  asio::any_io_executor next();

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> next_{0};
};

// The executor of the running pool's next context, in turn; `otherwise` when no pool runs (tests
// with a context of their own).
asio::any_io_executor spreadExecutor(const asio::any_io_executor& otherwise);

}  // namespace pernu
