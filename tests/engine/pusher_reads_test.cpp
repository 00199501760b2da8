#include "engine/pusher_reads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;

// Answers each device with its own ID as its only tag, and an error for its time when the ID says
// so; records the size of every call.
class EchoingDb : public testing::UnreachableDb {
 public:
  std::vector<DeviceConfigTimeAndTags> GetDeviceConfigTimesAndTags(const std::vector<std::string>& deviceIDs,
                                                                   const std::string& stage) override {
    EXPECT_EQ(stage, "polled");
    largest = std::max<size_t>(largest, deviceIDs.size());
    ++calls;
    std::this_thread::sleep_for(5ms);
    std::vector<DeviceConfigTimeAndTags> out;
    for (const auto& id : deviceIDs) {
      Result<Time> time =
          id.ends_with("7") ? Result<Time>(Error::make("none for " + id)) : Result<Time>(Time());
      out.push_back({time, std::vector<std::string>{id}});
    }
    return out;
  }
  std::atomic<size_t> largest{0};
  std::atomic<int> calls{0};
};

// Counts the reader whose answer is its device's own.
asio::awaitable<void> readOwn(std::shared_ptr<pusherReads> reads, std::string id, std::atomic<int>& right) {
  DeviceConfigTimeAndTags got = co_await reads->read(id);
  bool timeRight =
      id.ends_with("7") ? got.configTime.error().text() == "none for " + id : got.configTime.ok();
  if (timeRight && got.tags.ok() && *got.tags == std::vector<std::string>{id}) ++right;
}

TEST(PusherReads, EveryReaderGetsItsOwnDevicesAnswerFromBatchesOfAtMost128) {
  constexpr int kReaders = 300;
  auto store = std::make_shared<EchoingDb>();
  auto reads = std::make_shared<pusherReads>(store);
  asio::io_context ctx;
  std::atomic<int> right{0};
  for (int i = 0; i < kReaders; ++i)
    asio::co_spawn(ctx, readOwn(reads, "DEV-" + std::to_string(i), right), asio::detached);
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  EXPECT_EQ(right, kReaders);
  EXPECT_LE(store->largest, pusherReads::kBatch);
  EXPECT_GE(store->calls, 3);
  EXPECT_LT(store->calls, kReaders / 10);
}

}  // namespace
}  // namespace pernu
