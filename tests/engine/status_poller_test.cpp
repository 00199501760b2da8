/*
 * Runs a poller against a scripted device on the loopback address and checks what reaches its
 * hooks, its log, the store and the gauges. The device is shared by the suite, while each call of
 * poll() builds its own io_context, addresser and poller. The poller runs on the test's thread
 * while a second thread watches the test's condition and then stops it, which lets the io_context
 * run out of work. Conditions are therefore evaluated beside running hooks and must lock whatever
 * the hooks write.
 */
#include "engine/status_poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "metrics/catalogue.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/fixed_addresser.hpp"
#include "support/process.hpp"
#include "support/scripted_device.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes down every call, in order.
class RecordingHook : public statusHook {
 public:
  // Guards calls while a poll runs: hooks append on the io_context's thread and the condition
  // reads on the stopper thread. Once poll() has returned both are done, so the tests read calls
  // without it.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  asio::awaitable<void> config(std::string id, std::string text) override {
    // Only the length of the text is kept, so a test matches this entry by its prefix.
    add("config " + id + " " + std::to_string(text.size()));
    co_return;
  }
  asio::awaitable<void> connections(std::string id, DeviceConnections c) override {
    add("connections " + id + " " + std::to_string(c.Connections.size()));
    co_return;
  }
  asio::awaitable<void> error(std::string id, Error e) override {
    // An Error that tests false stands for a poll without error and is written as "none".
    add("error " + id + " " + (e ? e.text() : "none"));
    co_return;
  }
  asio::awaitable<void> status(std::string id, DeviceStatus s) override {
    add("status " + id + " " + s.Device);
    co_return;
  }
  asio::awaitable<void> version(std::string, DeviceVersion v) override {
    // The name comes from the document, not from the first argument, so the entry shows that the
    // version itself carries its device.
    add("version " + v.Device + " " + v.Version);
    co_return;
  }
};

using testing::FixedAddresser;

class StatusPollerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    // The device is built on the directory's path, so the directory has to exist first; teardown
    // goes the other way round.
    device = new testing::ScriptedDevice(dir->path());
    port = device->port();
  }
  static void TearDownTestSuite() {
    delete device;
    delete dir;
  }

  // Runs a poller of device "DEV-1" with a 100 ms interval until `done` says so (10 s at most);
  // returns its log.
  std::string poll(std::shared_ptr<statusHook> hooks, const std::string& key, std::function<bool()> done) {
    asio::io_context ctx;
    auto where = std::make_shared<FixedAddresser>();
    where->device.DeviceID = "DEV-1";
    where->device.APIAddress = "127.0.0.1";
    where->device.APIPort = port;
    where->device.APIKey = key;
    auto poller = std::make_shared<statusPoller>("DEV-1", 100ms, where,
                                                 newReadallHTTPClient(5s), hooks);
    ::testing::internal::CaptureStdout();
    // This only queues the coroutine; nothing of it runs before ctx.run() below.
    asio::co_spawn(ctx, poller->serve(), asio::detached);
    std::thread stopper([&] {
      // 1000 rounds of 10 ms make up the 10 s. A condition that never holds still ends in stop(),
      // so the test fails on its own checks instead of hanging.
      for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
      poller->stop();
    });
    ctx.run();
    // The stopper refers to done and poller by reference, so it must end before this function
    // returns.
    stopper.join();
    return ::testing::internal::GetCapturedStdout();
  }

  static testing::TempDir* dir;
  static testing::ScriptedDevice* device;
  static int port;
};

// Static members declared in the class still need one definition outside it; SetUpTestSuite fills
// them in.
testing::TempDir* StatusPollerTest::dir;
testing::ScriptedDevice* StatusPollerTest::device;
int StatusPollerTest::port;

TEST_F(StatusPollerTest, APollHandsEveryDocumentToTheHooksAndClearsStartingUp) {
  auto hooks = std::make_shared<RecordingHook>();
  std::string log = poll(hooks, "the-key", [&] {
    std::lock_guard lock(hooks->mu);
    return hooks->calls.size() >= 5;
  });
  // Stops the test here when there are fewer calls, as begin() + 5 would then lie past the end.
  // More than five are fine: further polls may have run before the stop.
  ASSERT_GE(hooks->calls.size(), 5u) << log;
  EXPECT_THAT(std::vector<std::string>(hooks->calls.begin(), hooks->calls.begin() + 5),
              ElementsAre("status DEV-1 DEV-1", "connections DEV-1 2", "version DEV-1 v1.19.2-ds1",
                          ::testing::StartsWith("config DEV-1 "), "error DEV-1 none"));
  // A new poller counts as being in the error "starting up", so its first good poll logs that
  // error as cleared.
  EXPECT_THAT(log, HasSubstr(" Error cleared for DEV-1 (prevously starting up)\n"));
}

TEST_F(StatusPollerTest, ARepeatedErrorIsLoggedOnceAndReportedEachTime) {
  auto hooks = std::make_shared<RecordingHook>();
  std::string log = poll(hooks, "wrong-key", [&] {
    std::lock_guard lock(hooks->mu);
    return hooks->calls.size() >= 3;
  });
  size_t reports = std::count(hooks->calls.begin(), hooks->calls.end(),
                              "error DEV-1 performing request: 403 Forbidden");
  EXPECT_GE(reports, 3u) << log;
  // The refused request is the only thing reported: no status, connections, version or config call
  // slips in between.
  EXPECT_EQ(hooks->calls.size(), reports);
  size_t lines = 0;
  // The first search wants the full message, the later ones just its beginning, so a second "New
  // error" line with any other text would be counted too.
  for (size_t at = log.find("New error for DEV-1 (in getStatus): performing request: 403 Forbidden");
       at != std::string::npos; at = log.find("New error for DEV-1", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(StatusPollerTest, TheStoreAndTheGaugesLearnWhatThePollerSaw) {
  auto store = ramDB::open({});
  // The store is served by this thread until Stop(), which therefore has to come before the join
  // at the end.
  std::thread loop([store] { store->serveOnThisThread(); });
  Device d;
  d.DeviceID = "DEV-1";
  store->SetDevice(d);
  auto hooks = std::make_shared<statusHookList>(
      std::vector<std::shared_ptr<statusHook>>{std::make_shared<dbStatusHook>(store),
                                               std::make_shared<prometheusStatusHook>()});
  // A good poll reports its error state last, after the four documents, so an entry in the error
  // list together with a stored config means that the values checked below have arrived.
  poll(hooks, "the-key", [&] {
    auto errors = store->ListDeviceErrors();
    return errors.ok() && !errors->empty() && store->GetDeviceConfig("DEV-1", "polled").ok();
  });
  EXPECT_EQ(store->GetDeviceStatus("DEV-1")->GoRoutines, 12);
  EXPECT_EQ(store->GetDeviceStatus("DEV-1")->Alloc, 5000000000);  // beyond 32 bits
  EXPECT_EQ(store->GetDeviceVersion("DEV-1")->Version, "v1.19.2-ds1");
  auto config = store->GetDeviceConfig("DEV-1", "polled");
  ASSERT_TRUE(config.ok());
  // The stored text is JSON with the angle brackets escaped, while the label below holds the same
  // name decoded. The device was added without a label, so the label can only come from the poll.
  EXPECT_THAT(config->Configuration, HasSubstr("\"name\": \"fake \\u003cone\\u003e\""));
  EXPECT_EQ(store->GetDevice("DEV-1")->Label, "fake <one>");
  auto errors = store->ListDeviceErrors();
  ASSERT_EQ(errors->size(), 1u);
  // A device without error still has its one entry, with empty text.
  EXPECT_EQ((*errors)[0].Error, "");
  // One of the two configured devices is connected.
  EXPECT_EQ(metrics::catalogue().syncthingConnectedDevices.with({"DEV-1"}).value(), 1);
  EXPECT_EQ(metrics::catalogue().syncthingConfiguredDevices.with({"DEV-1"}).value(), 2);
  EXPECT_EQ(metrics::catalogue().syncthingOutBytesTotal.with({"DEV-1"}).value(), 2000);
  EXPECT_EQ(metrics::catalogue().syncthingAllocBytes.with({"DEV-1"}).value(), 5000000000);
  store->Stop();
  loop.join();
}

}  // namespace
}  // namespace pernu
