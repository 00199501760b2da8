#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pernu {

// Changes a store takes without its callers waiting for them: queued, then run in the order they
// came, one after another, by one task at a time on the blocking pool. A fleet's polls then cost
// their threads no hand-off per write, and the database one busy connection instead of many that
// each wake for one statement. Safe for use from any thread.
class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  explicit WriteBehind(std::size_t capacity) : capacity_(capacity) {}

  // Queues `write` and returns true; false, queueing nothing, when `capacity` writes wait already.
  bool offer(const std::function<void()>& write);
  // Queues `write`, waiting for room. Not from the task that runs the writes.
  void push(const std::function<void()>& write);
  // Waits until every write queued before the call has run.
  void flush();

 private:
  void enqueue(const std::function<void()>& write, std::unique_lock<std::mutex>& lock);
  void drain();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;  // a write ran: room in the queue, a flush nearer its end
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
  uint64_t queued_ = 0;
  uint64_t ran_ = 0;
};

}  // namespace pernu
