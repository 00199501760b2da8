#include "core/stop_signal.hpp"

#include <gtest/gtest.h>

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
    StopSignal stop(ctx.get_executor());
    Slept s = sleepOn(stop, ctx, 50ms);
    EXPECT_TRUE(s.full);
    EXPECT_GE(s.took, 50ms);
  }
  {
    // Stopped from another thread while asleep: wakes at once.
    asio::io_context ctx;
    StopSignal stop(ctx.get_executor());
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
    StopSignal stop(ctx.get_executor());
    stop.request();
    Slept s = sleepOn(stop, ctx, 60s);
    EXPECT_FALSE(s.full);
    EXPECT_LT(s.took, 10s);
  }
}

}  // namespace
}  // namespace pernu
