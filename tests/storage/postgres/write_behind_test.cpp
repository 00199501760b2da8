#include "storage/postgres/write_behind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/offload.hpp"

namespace pernu {
namespace {

using ::testing::ElementsAre;

// A queue whose first write holds the task that runs them until released, so that what the test
// queues behind it waits.
struct HeldQueue {
  explicit HeldQueue(std::size_t capacity, WriteBehind::BatchScope scope = nullptr)
      : writes(std::make_shared<WriteBehind>(capacity, std::move(scope))) {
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

// Whether a flush() called now is still waiting 50 ms later; `release` then lets go what it waits
// for, and the flush is seen to return.
bool flushWaitsUntil(WriteBehind& writes, const std::function<void()>& release) {
  std::atomic<bool> flushed{false};
  std::thread flushing([&] {
    writes.flush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool waited = !flushed;
  release();
  flushing.join();
  return waited;
}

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
  EXPECT_TRUE(flushWaitsUntil(*q.writes, [&] { q.released.set_value(); }))
      << "flush returned before the queued writes ran";
  EXPECT_THAT(q.ranSoFar(), ElementsAre(0, 1));
  // Idle again: a new write starts a new task.
  EXPECT_TRUE(q.writes->offer(q.writing(2)));
  q.writes->flush();
  EXPECT_THAT(q.ranSoFar(), ElementsAre(0, 1, 2));
}

// A store's scope wraps every batch: the writes run inside it, in their order, at most kBatch at a
// time, and they count as done (flush returns) only once the scope has returned, when a store that
// sends them without waiting has had their answers.
TEST(WriteBehind, BatchesRunInTheStoresScopeAndAreDoneWhenItReturns) {
  std::mutex mu;
  std::vector<std::size_t> batchSizes;
  bool inScope = false;
  std::size_t ranInBatch = 0;
  int outsideScope = 0;
  std::promise<void> lastBatchHeld;
  std::shared_future<void> releaseLast = lastBatchHeld.get_future().share();
  std::atomic<bool> holdNext{false};
  auto scope = [&](std::size_t, const std::function<void()>& runBatch) {
    {
      std::lock_guard lock(mu);
      inScope = true;
      ranInBatch = 0;
    }
    runBatch();
    {
      std::lock_guard lock(mu);
      inScope = false;
      batchSizes.push_back(ranInBatch);
    }
    if (holdNext) releaseLast.wait();  // the batch's answers still on their way
  };
  constexpr int kWrites = 300;
  HeldQueue q(1000, scope);
  for (int n = 1; n <= kWrites; ++n) {
    EXPECT_TRUE(q.writes->offer([&, n] {
      {
        std::lock_guard lock(mu);
        if (!inScope) ++outsideScope;
        ++ranInBatch;
      }
      q.record(n);
    }));
  }
  q.released.set_value();
  q.writes->flush();
  std::vector<int> expected{0};
  for (int n = 1; n <= kWrites; ++n) expected.push_back(n);
  EXPECT_EQ(q.ranSoFar(), expected);
  EXPECT_EQ(outsideScope, 0);
  {
    std::lock_guard lock(mu);
    ASSERT_GE(batchSizes.size(), 2u);
    EXPECT_EQ(batchSizes[0], 0u);  // the held write's batch, alone (it counts nothing)
    for (std::size_t size : batchSizes) EXPECT_LE(size, WriteBehind::kBatch);
    EXPECT_EQ(std::accumulate(batchSizes.begin(), batchSizes.end(), std::size_t(0)), std::size_t(kWrites));
  }

  holdNext = true;
  EXPECT_TRUE(q.writes->offer(q.writing(kWrites + 1)));
  EXPECT_TRUE(flushWaitsUntil(*q.writes, [&] { lastBatchHeld.set_value(); }))
      << "flush returned while the batch's scope had not";
  EXPECT_EQ(q.ranSoFar().back(), kWrites + 1);
}

// Callers that wait on the blocking pool for room or for a flush (a deletion does) may fill every
// thread of it: the writes they wait for still run.
TEST(WriteBehind, WaitersFillingTheBlockingPoolDoNotStopTheWrites) {
  auto writes = std::make_shared<WriteBehind>(1);
  std::atomic<int> ran{0};
  constexpr int kWaiters = 64;  // four times the pool's threads
  std::vector<std::promise<void>> done(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    asio::post(blockingExecutor(), [&, i] {
      writes->push([&] { ++ran; });
      if (i % 2 == 0) writes->flush();
      done[i].set_value();
    });
  }
  for (auto& d : done) {
    ASSERT_EQ(d.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the writes stalled";
  }
  writes->flush();
  EXPECT_EQ(ran, kWaiters);
}

// A queue being destroyed writes what is queued for its stop limit at most, then drops the rest.
TEST(WriteBehind, AStoppingQueueDropsWhatItCannotWriteInTime) {
  std::promise<void> held, release;
  std::atomic<int> ran{0};
  auto writes = std::make_unique<WriteBehind>(8, nullptr, std::chrono::milliseconds(100));
  EXPECT_TRUE(writes->offer([&] {
    held.set_value();
    release.get_future().wait();
  }));
  held.get_future().wait();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(writes->offer([&] { ++ran; }));
  std::thread stopping([&] { writes.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  release.set_value();  // the write under way ends; the three behind it were dropped meanwhile
  stopping.join();
  EXPECT_EQ(ran, 0);

  auto quick = std::make_unique<WriteBehind>(8, nullptr, std::chrono::milliseconds(5000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(quick->offer([&] { ++ran; }));
  quick.reset();
  EXPECT_EQ(ran, 3) << "within the limit everything queued is written";
}

// A queue dropped by one of its own writes (its store's last owner let go there) ends cleanly.
TEST(WriteBehind, AQueueDestroyedByItsOwnWriteEnds) {
  auto writes = std::make_shared<WriteBehind>(4);
  std::promise<void> ended;
  auto last = std::make_shared<std::shared_ptr<WriteBehind>>(writes);
  writes.reset();
  EXPECT_TRUE((*last)->offer([last, &ended]() mutable {
    last->reset();
    ended.set_value();
  }));
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace pernu
