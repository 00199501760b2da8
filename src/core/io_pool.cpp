#include "core/io_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace pernu {

IoPool::IoPool(unsigned threads) : threads_(std::max(1u, threads)), ctx_(int(std::max(1u, threads))) {}

IoPool::~IoPool() {
  ctx_.stop();
  for (auto& t : workers_) t.join();
}

void IoPool::run() {
  for (unsigned i = 1; i < threads_; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "io");  // as top -H and perf show it
      ctx_.run();
    });
  }
  ctx_.run();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

}  // namespace pernu
