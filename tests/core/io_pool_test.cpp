#include "core/io_pool.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace pernu {
namespace {

// Spread tasks land on the pool's contexts in turn, each context on a thread of its own, and a
// task's steps stay on its thread.
TEST(IoPool, SpreadsTasksOverItsContextsAndKeepsEachOnItsThread) {
  IoPool pool(3);
  std::mutex mu;
  std::set<std::thread::id> threads;
  int done = 0;
  bool stayed = true;
  auto task = [&]() -> asio::awaitable<void> {
    auto first = std::this_thread::get_id();
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    std::lock_guard lock(mu);
    stayed = stayed && std::this_thread::get_id() == first;
    threads.insert(first);
    if (++done == 6) pool.stop();
  };
  asio::co_spawn(
      pool.executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) asio::co_spawn(spreadExecutor(pool.executor()), task(), asio::detached);
        co_return;
      },
      asio::detached);
  pool.run();
  EXPECT_EQ(done, 6);
  EXPECT_TRUE(stayed);
  EXPECT_EQ(threads.size(), 3u);
}

TEST(IoPool, WithoutARunningPoolTasksStayOnTheGivenExecutor) {
  asio::io_context ctx;
  asio::any_io_executor given = ctx.get_executor();
  EXPECT_TRUE(spreadExecutor(given) == given);
  IoPool idle(2);  // made, not running
  EXPECT_TRUE(spreadExecutor(given) == given);
}

}  // namespace
}  // namespace pernu
