#include "core/io_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace pernu {
namespace {
std::atomic<IoPool*> running{nullptr};
}  // namespace

IoPool::IoPool(unsigned threads) {
  // One thread runs each context: asio then wakes no other thread for its work.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

IoPool::~IoPool() {
  stop();
  for (auto& t : workers_) t.join();
}

void IoPool::run() {
  running = this;
  for (size_t i = 1; i < contexts_.size(); ++i) {
    workers_.emplace_back([ctx = contexts_[i].get()] {
      pthread_setname_np(pthread_self(), "io");  // as top -H and perf show it
      auto busy = asio::make_work_guard(*ctx);   // until stop(), also while nothing is spread here
      ctx->run();
    });
  }
  {
    auto busy = asio::make_work_guard(*contexts_.front());
    contexts_.front()->run();
  }
  running = nullptr;
  stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void IoPool::stop() {
  for (auto& ctx : contexts_) ctx->stop();
}

asio::any_io_executor IoPool::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

asio::any_io_executor spreadExecutor(const asio::any_io_executor& otherwise) {
  IoPool* pool = running.load();
  return pool ? pool->next() : otherwise;
}

}  // namespace pernu
