#include "storage/write_behind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pernu {
namespace {

using ::testing::ElementsAre;

// A queue whose first write holds the task that runs them until released, so that what the test
// queues behind it waits.
struct HeldQueue {
  explicit HeldQueue(std::size_t capacity) : writes(std::make_shared<WriteBehind>(capacity)) {
    auto hold = [this] {
      started.set_value();
      released.get_future().wait();
      record(0);
    };
    EXPECT_TRUE(writes->offer(hold));
    started.get_future().wait();  // taken out of the queue: the queue is empty again
  }
  void record(int n) {
    std::lock_guard lock(mu);
    ran.push_back(n);
  }
  std::function<void()> writing(int n) {
    return [this, n] { record(n); };
  }
  std::vector<int> ranSoFar() {
    std::lock_guard lock(mu);
    return ran;
  }

  std::shared_ptr<WriteBehind> writes;
  std::promise<void> started, released;
  std::mutex mu;
  std::vector<int> ran;
};

TEST(WriteBehind, WritesRunInTheOrderTakenAndAFullQueueRefusesOrWaits) {
  HeldQueue q(3);
  EXPECT_TRUE(q.writes->offer(q.writing(1)));
  EXPECT_TRUE(q.writes->offer(q.writing(2)));
  EXPECT_TRUE(q.writes->offer(q.writing(3)));
  EXPECT_FALSE(q.writes->offer(q.writing(99)));  // full: refused, not queued
  std::atomic<bool> pushed{false};
  std::thread waiting([&] {
    q.writes->push(q.writing(4));
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed) << "push took a place the queue does not have";
  EXPECT_THAT(q.ranSoFar(), ElementsAre());
  q.released.set_value();
  waiting.join();
  q.writes->flush();
  EXPECT_THAT(q.ranSoFar(), ElementsAre(0, 1, 2, 3, 4));
}

TEST(WriteBehind, FlushWaitsForWhatWasQueuedAndAFailingWriteStopsNothing) {
  HeldQueue q(8);
  EXPECT_TRUE(q.writes->offer([] { throw std::runtime_error("database gone"); }));
  EXPECT_TRUE(q.writes->offer(q.writing(1)));
  std::atomic<bool> flushed{false};
  std::thread flushing([&] {
    q.writes->flush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed) << "flush returned before the queued writes ran";
  q.released.set_value();
  flushing.join();
  EXPECT_THAT(q.ranSoFar(), ElementsAre(0, 1));
  // Idle again: a new write starts a new task.
  EXPECT_TRUE(q.writes->offer(q.writing(2)));
  q.writes->flush();
  EXPECT_THAT(q.ranSoFar(), ElementsAre(0, 1, 2));
}

}  // namespace
}  // namespace pernu
