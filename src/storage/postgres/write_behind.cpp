/*
 * Callers append closures to a bounded deque under one mutex, and a single thread takes them out
 * in batches, runs them with the mutex released and then counts them as done. Two counters that
 * only grow, queued and done, carry both flush and the depth metric. Destruction sets a flag that
 * lets the writer end once the deque is empty.
 */
#include "storage/postgres/write_behind.hpp"

#include <exception>

#include "core/log.hpp"
#include "metrics/catalogue.hpp"

namespace pernu {
namespace {

// The writes queued and not yet written, for the metrics; under the state's lock.
template <class State>
void publishDepth(const State& state) {
  metrics::catalogue().dbQueuedWrites.get().set(double(state.queued - state.done));
}

}  // namespace

WriteBehind::WriteBehind(std::size_t capacity, BatchScope scope, std::chrono::milliseconds stopLimit)
    : stopLimit_(stopLimit),
      state_(std::make_shared<State>(capacity, std::move(scope))),
      writer_([state = state_] { write(state); }) {}

WriteBehind::~WriteBehind() {
  // A thread cannot join itself, so a queue destroyed by its own write skips the wait and
  // detaches; the writer then empties the queue and ends.
  const bool fromOwnWrite = writer_.get_id() == std::this_thread::get_id();
  std::deque<std::function<void()>> dropped;  // what the writes hold goes outside the lock
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->queuedOrStopping.notify_all();
    if (!fromOwnWrite && !state_->ran.wait_for(lock, stopLimit_, [this] { return state_->queue.empty(); })) {
      logLine("Stopping: " + std::to_string(state_->queue.size()) + " queued store writes dropped after " +
              std::to_string(stopLimit_.count()) + " ms");
      // Dropped writes count as done, or a flush waiting for them would never return.
      state_->done += state_->queue.size();
      dropped.swap(state_->queue);
      state_->ran.notify_all();
    }
  }
  if (fromOwnWrite) {
    writer_.detach();
  } else {
    // An empty queue does not mean that the last batch has run: the join waits for it.
    writer_.join();
  }
}

bool WriteBehind::offer(const std::function<void()>& write) {
  std::unique_lock lock(state_->mu);
  if (state_->queue.size() >= state_->capacity) return false;
  enqueue(write, lock);
  return true;
}

void WriteBehind::push(const std::function<void()>& write) {
  std::unique_lock lock(state_->mu);
  state_->ran.wait(lock, [this] { return state_->queue.size() < state_->capacity; });
  enqueue(write, lock);
}

void WriteBehind::flush() {
  std::unique_lock lock(state_->mu);
  // With 7 queued and 4 done, this waits until done reaches 7; writes queued later do not lengthen
  // the wait.
  uint64_t target = state_->queued;
  state_->ran.wait(lock, [&] { return state_->done >= target; });
}

void WriteBehind::enqueue(const std::function<void()>& write, std::unique_lock<std::mutex>& lock) {
  state_->queue.push_back(write);
  ++state_->queued;
  publishDepth(*state_);
  lock.unlock();
  state_->queuedOrStopping.notify_one();
}

void WriteBehind::write(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  std::vector<std::function<void()>> batch;
  for (;;) {
    state->queuedOrStopping.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    if (state->queue.empty()) return;  // stopping, with nothing left to write
    while (!state->queue.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(state->queue.front()));
      state->queue.pop_front();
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
    if (state->scope) {
      state->scope(batch.size(), runBatch);
    } else {
      runBatch();
    }
    const std::size_t ran = batch.size();
    batch.clear();  // what the writes hold goes here, outside the lock
    lock.lock();
    // Counted by the size of the batch, even when the scope did not run it or a write threw.
    state->done += ran;
    publishDepth(*state);
    state->ran.notify_all();
  }
}

}  // namespace pernu
