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

}  // namespace
}  // namespace pernu
