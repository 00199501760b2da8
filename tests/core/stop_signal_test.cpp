#include "core/stop_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <thread>

namespace pernu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a sleep on a two-thread context ended, and how long it took.
struct Slept {
  bool full = false;
  Clock::duration took{};
};

Slept sleepOn(StopSignal& stop, asio::io_context& ctx, Duration d) {
  Slept out;
  auto start = Clock::now();
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.full = co_await stop.sleep(d); }, asio::detached);
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  out.took = Clock::now() - start;
  return out;
}

TEST(StopSignal, SleepsTheWholeDurationUnlessStopped) {
  {
    asio::io_context ctx;
    StopSignal stop;
    Slept s = sleepOn(stop, ctx, 50ms);
    EXPECT_TRUE(s.full);
    EXPECT_GE(s.took, 50ms);
  }
  {
    // Stopped from another thread while asleep: wakes at once.
    asio::io_context ctx;
    StopSignal stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request();
    });
    Slept s = sleepOn(stop, ctx, 60s);
    stopper.join();
    EXPECT_FALSE(s.full);
    EXPECT_LT(s.took, 10s);
  }
  {
    // Already stopped: does not sleep at all.
    asio::io_context ctx;
    StopSignal stop;
    stop.request();
    Slept s = sleepOn(stop, ctx, 60s);
    EXPECT_FALSE(s.full);
    EXPECT_LT(s.took, 10s);
  }
}

TEST(StopSignal, AWaitEndsAtTheRequestOrWhenItLosesARace) {
  using namespace asio::experimental::awaitable_operators;
  {
    // Stopped from another thread: the wait ends.
    asio::io_context ctx;
    StopSignal stop;
    bool ended = false;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { co_await stop.wait(); ended = true; }, asio::detached);
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request();
    });
    auto start = Clock::now();
    ctx.run();
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(Clock::now() - start, 10s);
  }
  {
    // Raced against a short sleep of another signal, which ends first: the wait is cancelled and
    // the race ends, though this signal is never requested.
    asio::io_context ctx;
    StopSignal stop, other;
    int winner = -1;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto shortSleep = other.sleep(20ms);
          auto outcome = co_await (stop.wait() || std::move(shortSleep));
          winner = int(outcome.index());
        },
        asio::detached);
    auto start = Clock::now();
    ctx.run();
    EXPECT_EQ(winner, 1);
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(StopSignal, ListenersHearTheRequestWhileTheyLive) {
  StopSignal stop;
  int early = 0, late = 0, gone = 0;
  StopSignal::Listener none(nullptr, [&] { ++gone; });  // no signal: never told
  StopSignal::Listener before(&stop, [&] { ++early; });
  {
    StopSignal::Listener removed(&stop, [&] { ++gone; });
  }
  stop.request();
  EXPECT_EQ(early, 1);
  StopSignal::Listener after(&stop, [&] { ++late; });  // told at once
  EXPECT_EQ(late, 1);
  stop.request();  // again: every live listener is told again, harmlessly
  EXPECT_EQ(early, 2);
  EXPECT_EQ(gone, 0);
}

}  // namespace
}  // namespace pernu
