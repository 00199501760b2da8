/*
 * Checks on which thread store operations run when coroutines issue them through pointRead and
 * queueWrite. The closures note the id of the thread that executes them: the caller's own for an
 * in-memory store that can answer at once, another one for a store that would wait. The helpers
 * wrap one operation in a coroutine and run it with runAwaitable, so the tests themselves stay
 * synchronous.
 */
#include "storage/at_once.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/run_awaitable.hpp"
#include "support/served_store.hpp"
#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

// Where a point read ran and what it answered.
struct Answer {
  // A default id matches no running thread, so the retry loop of the idle store's test runs at
  // least once.
  std::thread::id thread;
  Result<Device> device = Error::make("unset");
};

template <class Store>
Answer readDevice(std::shared_ptr<Store> store) {
  auto task = [store]() -> asio::awaitable<Answer> {
    auto read = [store] { return Answer{std::this_thread::get_id(), store->GetDevice("D1")}; };
    co_return co_await pointRead(store, std::move(read));
  };
  return testing::runAwaitable(task());
}

TEST(PointRead, AnIdleInMemoryStoreAnswersOnTheCallersThread) {
  testing::ServedStore served;
  Device d;
  d.DeviceID = "D1";
  served.store->SetDevice(d);
  ASSERT_TRUE(served.store->GetDevice("D1").ok());
  Answer answer;
  // The loop may still be finishing the write a moment after answering it.
  for (int i = 0; i < 200 && answer.thread != std::this_thread::get_id(); ++i) {
    answer = readDevice(served.store);
  }
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  ASSERT_TRUE(answer.device.ok());
  EXPECT_EQ(answer.device->DeviceID, "D1");
}

TEST(PointRead, AStoreThatWouldWaitIsReadOnTheBlockingPool) {
  auto store = std::make_shared<testing::UnreachableDb>();
  Answer answer = readDevice(store);
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  ASSERT_FALSE(answer.device.ok());
  EXPECT_EQ(answer.device.error().text(), "store unreachable");
}

// Where a queued write ran (the last try, when the first one was refused).
template <class Store>
std::thread::id setStatus(std::shared_ptr<Store> store, const std::string& id) {
  std::thread::id where;
  // The coroutine refers to locals of setStatus, so this relies on runAwaitable returning only
  // when the coroutine is done.
  auto task = [&]() -> asio::awaitable<void> {
    auto write = [&] {
      where = std::this_thread::get_id();
      DeviceStatus st;
      st.Device = id;
      store->SetDeviceStatus(st);
    };
    co_await queueWrite(store, write);
  };
  testing::runAwaitable(task());
  return where;
}

TEST(QueueWrite, AnInMemoryStoreWithRoomTakesTheChangeOnTheCallersThread) {
  testing::ServedStore served;
  EXPECT_EQ(setStatus(served.store, "D1"), std::this_thread::get_id());
  EXPECT_TRUE(served.store->GetDeviceStatus("D1").ok());
}

TEST(QueueWrite, AStoreThatWouldWaitIsWrittenOnTheBlockingPool) {
  EXPECT_NE(setStatus(std::make_shared<testing::UnreachableDb>(), "D1"), std::this_thread::get_id());
}

}  // namespace
}  // namespace pernu
