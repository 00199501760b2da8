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

// Whether a call on one pool answers while 64 calls (more than either pool has threads) hang on
// the other: `heldOnCredentials` picks which pool they hang on.
bool answersWhileTheOtherPoolHangs(bool heldOnCredentials) {
  asio::io_context ctx;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hang = [released] {
    released.wait();
    return 0;
  };
  auto quick = [] { return 1; };
  int answer = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto call = heldOnCredentials ? offloadCredentialCheck(hang) : offload(hang);
          co_await std::move(call);
        },
        asio::detached);
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto call = heldOnCredentials ? offload(quick) : offloadCredentialCheck(quick);
        answer = co_await std::move(call);
        release.set_value();
      },
      asio::detached);
  ctx.run();
  return answer == 1;
}

// Each kind of blocking work has threads of its own: credential checks that hang (a directory
// server that does not answer) leave the store's work running, and store calls that fill their
// pool leave the credential checks running.
TEST(Offload, CredentialChecksAndStoreWorkCannotTakeEachOthersThreads) {
  EXPECT_TRUE(answersWhileTheOtherPoolHangs(true)) << "the store's call ran while every credential thread hung";
  EXPECT_TRUE(answersWhileTheOtherPoolHangs(false)) << "a credential check ran while every store thread waited";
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
