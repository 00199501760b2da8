#include "core/offload.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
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
