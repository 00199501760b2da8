#include "engine/device_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/stop_signal.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/journal.hpp"
#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testing::Journal;

// A service that does nothing but wait for its stop signal, so its "end" line can appear only
// after someone has called stop().
class FakeService : public Service {
 public:
  FakeService(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  asio::awaitable<void> serve() override {
    j_.add("start " + name_);
    co_await stop_.wait();
    j_.add("end " + name_);
  }
  void stop() override {
    // Written before the signal is raised, so that "stop" comes ahead of "end" in the journal
    // however soon serve() resumes.
    j_.add("stop " + name_);
    stop_.request();
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  Journal& j_;
  StopSignal stop_;
};

// Joins kind and device id into the service's name: kind "eventPoller" and device "D1" give the
// journal line "start eventPoller D1".
class FakeFactory : public serviceFactory {
 public:
  FakeFactory(std::string kind, Journal& j) : kind_(std::move(kind)), j_(j) {}
  std::shared_ptr<Service> NewService(const std::string& deviceID) const override {
    return std::make_shared<FakeService>(kind_ + " " + deviceID, j_);
  }

 private:
  std::string kind_;
  Journal& j_;
};

// Journals the records the controller hands over.
class RecordingAddresser : public addresser {
 public:
  explicit RecordingAddresser(Journal& j) : j_(j) {}
  // The fake services never ask for an address, so a fixed error is enough here.
  asio::awaitable<Result<Device>> Resolve(std::string) override { co_return Error::make("not here"); }
  void Known(const Device& device) override { j_.add("known " + device.DeviceID + " " + device.Label); }
  void Forget(const std::string& deviceID) override { j_.add("forget " + deviceID); }

 private:
  Journal& j_;
};

// Tries for about 3 s (300 waits of 10 ms) and returns as soon as the condition holds. The
// condition runs on the test thread while the controller works on another, so it may read shared
// state only through locked copies.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 300 && !f(); ++i) std::this_thread::sleep_for(10ms);
  return f();
}

TEST(DeviceController, RunsTheServicesOfEveryStoredDeviceInFactoryOrder) {
  auto store = ramDB::open({});
  std::thread loop([store] { store->serveOnThisThread(); });
  asio::io_context ctx;
  Journal j;
  auto controller = std::make_shared<deviceController>(ctx.get_executor(), store, 30ms);
  for (const char* kind : {"statusPoller", "eventPoller", "configPoller"}) {
    controller->Add(std::make_shared<FakeFactory>(kind, j));
  }
  controller->TellAddresser(std::make_shared<RecordingAddresser>(j));
  Device d;
  d.DeviceID = "D1";
  d.Label = "first";
  store->SetDevice(d);
  bool ended = false;
  asio::co_spawn(ctx, controller->serve(), [&](std::exception_ptr) { ended = true; });
  std::thread runner([&] { ctx.run(); });

  // The addresser learns the listed record before the device's services start.
  ASSERT_TRUE(eventually([&] { return j.copy().size() >= 4; }));
  EXPECT_THAT(j.copy(),
              ElementsAre("known D1 first", "start statusPoller D1", "start eventPoller D1", "start configPoller D1"));

  // The same record is used again, so D2 is also labelled "first".
  d.DeviceID = "D2";
  store->SetDevice(d);
  store->DeleteDevice("D1");
  // Fifteen lines: the 4 from before, 4 for D2 (known and three starts) and 7 for D1 (three stops,
  // three ends and forget).
  ASSERT_TRUE(eventually([&] { return j.copy().size() >= 15; }));
  auto lines = j.copy();
  // Only presence is checked, because the start of D2 and the end of D1 may interleave.
  for (const char* line :
       {"known D2 first", "start statusPoller D2", "end statusPoller D1", "end eventPoller D1",
        "end configPoller D1", "stop configPoller D1", "forget D1"}) {
    EXPECT_THAT(lines, ::testing::Contains(line));
  }
  // Changing a device's fields starts and stops nothing; the addresser forgets what it kept of the
  // device and learns the new record, once.
  d.Label = "renamed";
  d.APIAddress = "192.0.2.9";
  store->SetDevice(d);
  ASSERT_TRUE(eventually([&] { return j.copy().size() >= 17; }));
  // Time for about three more passes, so that a record handed over twice would show up as an
  // eighteenth line.
  std::this_thread::sleep_for(100ms);
  lines = j.copy();
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[15], "forget D2");
  EXPECT_EQ(lines[16], "known D2 renamed");

  controller->stop();
  // The join also makes it sound to read `ended`, which the runner thread writes.
  runner.join();
  EXPECT_TRUE(ended);
  // The services of all devices are told to stop together, not each after the last has ended.
  lines = j.copy();
  // The 17 lines so far, then three stops and three ends.
  ASSERT_EQ(lines.size(), 23u);
  // Stops come in the reverse of the order in which the factories were added. The ends follow in
  // no fixed order, as each service finishes by itself.
  EXPECT_THAT(std::vector(lines.begin() + 17, lines.begin() + 20),
              ElementsAre("stop configPoller D2", "stop eventPoller D2", "stop statusPoller D2"));
  EXPECT_THAT(std::vector(lines.begin() + 20, lines.end()),
              UnorderedElementsAre("end configPoller D2", "end eventPoller D2", "end statusPoller D2"));
  store->Stop();
  loop.join();
}

// Counts its listings; its listing version moves only when a test moves it.
class CountingStore : public testing::UnreachableDb {
 public:
  Result<std::vector<Device>> ListDevices() override {
    std::lock_guard lock(mu_);
    ++listings_;
    return listed_;
  }
  Result<int64_t> PollTargetsVersion() override {
    std::lock_guard lock(mu_);
    return version_;
  }
  // The list and the version change under one lock, so whoever reads the new version can no longer
  // get the old list.
  void setDevices(const std::vector<std::string>& ids, bool moveVersion) {
    std::lock_guard lock(mu_);
    listed_.clear();
    for (const auto& id : ids) listed_.push_back(Device{.DeviceID = id});
    if (moveVersion) ++version_;
  }
  int listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }

 private:
  std::mutex mu_;
  std::vector<Device> listed_;
  int64_t version_ = 0;
  int listings_ = 0;
};

TEST(DeviceController, ListsAgainOnlyWhenTheStoreOrTheLiveServersMoved) {
  auto store = std::make_shared<CountingStore>();
  store->setDevices({"D1", "D2", "D3", "D4", "D5", "D6"}, true);
  std::mutex liveMu;
  std::vector<std::string> live{"me"};
  // Called from the controller's thread while the test changes `live`, hence the mutex. Both are
  // captured by reference and must outlive the run, which the join at the end ensures.
  auto share = std::make_shared<const fleetShare>("me", [&]() -> Result<std::vector<std::string>> {
    std::lock_guard lock(liveMu);
    return live;
  });
  asio::io_context ctx;
  Journal j;
  auto controller = std::make_shared<deviceController>(ctx.get_executor(), store, 10ms);
  controller->Add(std::make_shared<FakeFactory>("poller", j));
  controller->ShareFleet(share);
  asio::co_spawn(ctx, controller->serve(), asio::detached);
  std::thread runner([&] { ctx.run(); });
  // Replays the journal to find the services running now. The offsets 13 and 11 are the lengths of
  // "start poller " and "end poller "; "stop" lines are passed over, so a device counts until its
  // service has really ended.
  auto running = [&] {
    std::set<std::string> ids;
    for (const auto& line : j.copy()) {
      if (line.starts_with("start poller ")) ids.insert(line.substr(13));
      if (line.starts_with("end poller ")) ids.erase(line.substr(11));
    }
    return ids;
  };

  ASSERT_TRUE(eventually([&] { return running().size() == 6; }));
  std::this_thread::sleep_for(150ms);  // some fifteen passes
  EXPECT_EQ(store->listings(), 1);

  // A device added without moving the version stays unseen; moving it brings the new listing.
  store->setDevices({"D1", "D2", "D3", "D4", "D5", "D6", "D7"}, false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running().size(), 6u);
  store->setDevices({"D1", "D2", "D3", "D4", "D5", "D6", "D7"}, true);
  ASSERT_TRUE(eventually([&] { return running().size() == 7; }));
  EXPECT_EQ(store->listings(), 2);

  // Another server goes live: the same version is listed again, and this server keeps its share.
  std::vector<std::string> both{"me", "other"};
  std::set<std::string> mine;
  for (const char* id : {"D1", "D2", "D3", "D4", "D5", "D6", "D7"}) {
    if (rendezvousOwner(both, id) == "me") mine.insert(id);
  }
  // With a share of all seven the wait below would succeed before anything had changed, and with
  // none it could not show that this server keeps some devices.
  ASSERT_GT(mine.size(), 0u);
  ASSERT_LT(mine.size(), 7u);
  {
    // The lock has to be released before the wait, or the controller could not read the new list
    // of servers.
    std::lock_guard lock(liveMu);
    live = both;
  }
  ASSERT_TRUE(eventually([&] { return running() == mine; }));
  EXPECT_EQ(store->listings(), 3);

  controller->stop();
  runner.join();
}

TEST(DeviceController, AFailedListingEndsTheRun) {
  asio::io_context ctx;
  auto controller = std::make_shared<deviceController>(ctx.get_executor(), std::make_shared<testing::UnreachableDb>(), 10ms);
  ::testing::internal::CaptureStdout();
  bool ended = false;
  asio::co_spawn(ctx, controller->serve(), [&](std::exception_ptr) { ended = true; });
  // Nobody calls stop() here, so run() returns only because the failed listing ends serve(); a
  // controller that kept trying would hang the test.
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(" Poller: store unreachable\n"));
}

}  // namespace
}  // namespace pernu
