#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pernu {

// Changes a store takes without its callers waiting for them: queued, then run in the order they
// came, one after another, by one task at a time on the blocking pool. A fleet's polls then cost
// their threads no hand-off per write, and the database one busy connection instead of many that
// each wake for one statement. Safe for use from any thread.
class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  // Runs a batch of queued writes, given as one call, in what the store needs around them (one
  // connection for all, say); the writes count as done when it returns.
  using BatchScope = std::function<void(const std::function<void()>& runBatch)>;
  // At most this many queued writes run in one batch.
  static constexpr std::size_t kBatch = 128;

  explicit WriteBehind(std::size_t capacity, BatchScope scope = nullptr)
      : capacity_(capacity), scope_(std::move(scope)) {}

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
  const BatchScope scope_;
  std::mutex mu_;
  std::condition_variable changed_;  // a write ran: room in the queue, a flush nearer its end
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
  uint64_t queued_ = 0;
  uint64_t ran_ = 0;
};

}  // namespace pernu
