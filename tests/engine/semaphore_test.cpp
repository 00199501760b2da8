#include "engine/semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <thread>

namespace pernu {
namespace {

using namespace std::chrono_literals;

// Runs the io_context until every task is done or the time is up.
void runFor(asio::io_context& ctx, std::chrono::milliseconds d) {
  ctx.run_for(d);
  ctx.restart();
}

TEST(Semaphore, LoweringBelowWhatIsInUseEmptiesItAndGivesNeverExceedTheNewCapacity) {
  asio::io_context ctx;
  semaphore s(10);
  asio::co_spawn(ctx, s.take(8), asio::detached);
  runFor(ctx, 10ms);
  EXPECT_EQ(s.available(), 2);
  s.setCapacity(5);  // 2 + 5 - 10 < 0
  EXPECT_EQ(s.available(), 0);
  EXPECT_EQ(s.capacity(), 5);
  s.give(3);
  EXPECT_EQ(s.available(), 3);
  s.give(8);  // at most max units come back, and never above max
  EXPECT_EQ(s.available(), 5);
  s.setCapacity(7);
  EXPECT_EQ(s.available(), 7);
}

TEST(Semaphore, TakingMoreThanTheCapacityWaitsForTheCapacityOnly) {
  asio::io_context ctx;
  semaphore s(4);
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await s.take(100);
        done = true;
      },
      asio::detached);
  runFor(ctx, 10ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(s.available(), 0);
  s.give(100);
  EXPECT_EQ(s.available(), 4);
}

// Takes one unit, then counts itself.
asio::awaitable<void> takeOne(semaphore& s, int& taken) {
  co_await s.take(1);
  ++taken;
}

TEST(Semaphore, BlockedTakersWakeWhenUnitsComeBackOrTheCapacityGrows) {
  asio::io_context ctx;
  semaphore s(1);
  int taken = 0;
  auto taker = [&] { return takeOne(s, taken); };
  for (int i = 0; i < 3; ++i) asio::co_spawn(ctx, taker(), asio::detached);
  runFor(ctx, 10ms);
  EXPECT_EQ(taken, 1);
  s.setCapacity(2);  // one more unit free: one more taker gets through at once
  runFor(ctx, 10ms);
  EXPECT_EQ(taken, 2);
  s.give(1);
  runFor(ctx, 10ms);
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(s.available(), 0);
}

// A waiter that gives up (its coroutine cancelled) neither keeps a unit nor swallows the wake-up
// another waiter needs.
TEST(Semaphore, ACancelledWaiterLeavesTheUnitsToTheOthers) {
  asio::io_context ctx;
  semaphore s(1);
  int taken = 0;
  auto taker = [&] { return takeOne(s, taken); };
  asio::co_spawn(ctx, taker(), asio::detached);
  asio::cancellation_signal cancel;
  asio::co_spawn(ctx, taker(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(ctx, taker(), asio::detached);
  runFor(ctx, 10ms);
  ASSERT_EQ(taken, 1);
  cancel.emit(asio::cancellation_type::terminal);
  runFor(ctx, 10ms);
  s.give(1);
  runFor(ctx, 10ms);
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(s.available(), 0);
  s.give(1);
  runFor(ctx, 10ms);
  EXPECT_EQ(taken, 2);  // nobody is left waiting
  EXPECT_EQ(s.available(), 1);
}

TEST(Semaphore, ManyThreadsNeverExceedTheCapacity) {
  asio::io_context ctx;
  semaphore s(3);
  std::atomic<int> inFlight{0}, most{0}, finished{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await s.take(1);
          int now = ++inFlight;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          --inFlight;
          s.give(1);
          ++finished;
        },
        asio::detached);
  }
  std::thread other([&] { ctx.run(); });
  ctx.run();
  other.join();
  EXPECT_EQ(finished, 200);
  EXPECT_LE(most, 3);
  EXPECT_EQ(s.available(), 3);
}

}  // namespace
}  // namespace pernu
