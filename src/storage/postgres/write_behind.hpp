#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pernu {

// Changes a store takes without its callers waiting for them: queued, then run in the order they
// came, one after another, by a thread of the queue's own. A fleet's polls then cost their threads
// no hand-off per write, and the database one busy connection instead of many that each wake for
// one statement. The writer never takes a thread of the blocking pool, so callers that wait there
// for room or for a flush can never hold back the writes they wait for. Safe for use from any
// thread.
class WriteBehind {
 public:
  // Runs a batch of `size` queued writes, given as one call, in what the store needs around them
  // (one connection for all, say), or drops it by not calling it; the writes count as done when it
  // returns.
  using BatchScope = std::function<void(std::size_t size, const std::function<void()>& runBatch)>;
  // At most this many queued writes run in one batch.
  static constexpr std::size_t kBatch = 128;

  // `stopLimit`: how long a queue being destroyed keeps writing what is queued before it drops the
  // rest (a database that stopped answering would hold the stop up for ever).
  explicit WriteBehind(std::size_t capacity, BatchScope scope = nullptr,
                       std::chrono::milliseconds stopLimit = std::chrono::seconds(30));
  // Runs what is queued (for the stop limit at most, then logs what it dropped), then ends the
  // writer (which goes on by itself when this is its own write).
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues `write` and returns true; false, queueing nothing, when `capacity` writes wait already.
  bool offer(const std::function<void()>& write);
  // Queues `write`, waiting for room. Not from a write.
  void push(const std::function<void()>& write);
  // Waits until every write queued before the call has run.
  void flush();

 private:
  // What the writer thread shares with the queue's users; it outlives the queue when the queue is
  // destroyed by one of its own writes.
  struct State {
    State(std::size_t capacity, BatchScope scope) : capacity(capacity), scope(std::move(scope)) {}
    const std::size_t capacity;
    const BatchScope scope;
    std::mutex mu;
    std::condition_variable queuedOrStopping;  // for the writer
    std::condition_variable ran;               // a write ran: room in the queue, a flush nearer its end
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    uint64_t queued = 0;
    uint64_t done = 0;
  };
  static void write(const std::shared_ptr<State>& state);
  void enqueue(const std::function<void()>& write, std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds stopLimit_;
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace pernu
