#include "storage/postgres/write_behind.hpp"

#include <boost/asio/post.hpp>
#include <exception>

#include "core/log.hpp"
#include "core/offload.hpp"

namespace pernu {

bool WriteBehind::offer(const std::function<void()>& write) {
  std::unique_lock lock(mu_);
  if (queue_.size() >= capacity_) return false;
  enqueue(write, lock);
  return true;
}

void WriteBehind::push(const std::function<void()>& write) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return queue_.size() < capacity_; });
  enqueue(write, lock);
}

void WriteBehind::flush() {
  std::unique_lock lock(mu_);
  uint64_t target = queued_;
  changed_.wait(lock, [&] { return ran_ >= target; });
}

void WriteBehind::enqueue(const std::function<void()>& write, std::unique_lock<std::mutex>& lock) {
  queue_.push_back(write);
  ++queued_;
  if (draining_) return;
  draining_ = true;
  lock.unlock();
  asio::post(blockingExecutor(), [self = shared_from_this()] { self->drain(); });
}

void WriteBehind::drain() {
  std::unique_lock lock(mu_);
  std::vector<std::function<void()>> batch;
  while (!queue_.empty()) {
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    auto runBatch = [&batch] {
      for (const auto& write : batch) {
        try {
          write();
        } catch (const std::exception& e) {
          // Nobody waits for the write to report it to: the log does.
          logLine(std::string("A queued store write failed: ") + e.what());
        }
      }
    };
    if (scope_) {
      scope_(runBatch);
    } else {
      runBatch();
    }
    const std::size_t ran = batch.size();
    batch.clear();  // what the writes hold goes here, outside the lock
    lock.lock();
    ran_ += ran;
    changed_.notify_all();
  }
  draining_ = false;
}

}  // namespace pernu
