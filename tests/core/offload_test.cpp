#include "core/offload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

namespace pernu {
namespace {

TEST(Offload, RunsOnTheBlockingPoolAndResumesOnTheCaller) {
  asio::io_context ctx;
  std::thread::id ioThread, workThread, resumedThread;
  int result = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        result = co_await offload([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedThread, ioThread);
}

// Each kind of blocking work has threads of its own: credential checks that hang (a directory
// server that does not answer) leave the store's work running, and store calls that fill their
// pool leave the credential checks running.
TEST(Offload, CredentialChecksAndStoreWorkCannotTakeEachOthersThreads) {
  asio::io_context ctx;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hung{0};
  int storeAnswers = 0, checkAnswers = 0;
  auto hold = [&](std::atomic<int>& counter) {
    return [&counter, released] {
      ++counter;
      released.wait();
      return 0;
    };
  };
  for (int i = 0; i < 64; ++i) {  // far more waiters than either pool has threads
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { co_await offloadCredentialCheck(hold(hung)); }, asio::detached);
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        storeAnswers = co_await offload([] { return 1; });
        release.set_value();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(storeAnswers, 1) << "the store's call ran while every credential thread hung";

  ctx.restart();
  std::promise<void> releaseStore;
  std::shared_future<void> storeReleased = releaseStore.get_future().share();
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ctx,
        [storeReleased]() -> asio::awaitable<void> {
          co_await offload([storeReleased] {
            storeReleased.wait();
            return 0;
          });
        },
        asio::detached);
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        checkAnswers = co_await offloadCredentialCheck([] { return 2; });
        releaseStore.set_value();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(checkAnswers, 2) << "a credential check ran while every store thread waited";
}

TEST(Offload, PassesExceptionsToTheCaller) {
  asio::io_context ctx;
  std::string caught;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await offload([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::exception& e) {
          caught = e.what();
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(caught, "disk on fire");
}

TEST(Offload, OwnsWhatTheCallableCaptures) {
  asio::io_context ctx;
  size_t size = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::string text(100, 'x');  // on the heap: a double free or a dangling copy would show
        auto measure = [text] { return text.size(); };
        size = co_await offload(std::move(measure));
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(size, 100u);
}

}  // namespace
}  // namespace pernu

namespace pernu {
namespace {

// A caller that is cancelled (as the losing side of `||`) while its work runs on the pool: the
// work finishes, nothing escapes, and the io_context runs to its end.
TEST(Offload, ACancelledCallerLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < 20; ++round) {
    asio::io_context ctx;
    std::atomic<bool> workDone{false};
    bool callerEnded = false;
    auto caller = [&]() -> asio::awaitable<void> {
      auto slow = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        workDone = true;
        return 1;
      };
      auto work = [&, slow]() -> asio::awaitable<void> {
        int got = co_await offload(slow);
        (void)got;
      };
      asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(round % 5));
      auto first = work();
      auto outcome = co_await (std::move(first) || stop.async_wait(asio::use_awaitable));
      (void)outcome;
      callerEnded = true;
    };
    asio::co_spawn(ctx, caller(), asio::detached);
    ctx.run();
    EXPECT_TRUE(callerEnded);
    for (int i = 0; i < 100 && !workDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace
}  // namespace pernu
