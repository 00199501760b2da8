#include "engine/device_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/stop_signal.hpp"
#include "storage/ram_db.hpp"
#include "support/journal.hpp"
#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::Journal;

class FakeService : public Service {
 public:
  FakeService(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  asio::awaitable<void> serve() override {
    j_.add("start " + name_);
    co_await stop_.wait();
    j_.add("end " + name_);
  }
  void stop() override { stop_.request(); }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  Journal& j_;
  StopSignal stop_;
};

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
  asio::awaitable<Result<Device>> Resolve(std::string) override { co_return Error::make("not here"); }
  void Known(const Device& device) override { j_.add("known " + device.DeviceID + " " + device.Label); }
  void Forget(const std::string& deviceID) override { j_.add("forget " + deviceID); }

 private:
  Journal& j_;
};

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

  d.DeviceID = "D2";
  store->SetDevice(d);
  store->DeleteDevice("D1");
  ASSERT_TRUE(eventually([&] { return j.copy().size() >= 12; }));
  auto lines = j.copy();
  for (const char* line : {"known D2 first", "start statusPoller D2", "end statusPoller D1", "end eventPoller D1",
                           "end configPoller D1", "forget D1"}) {
    EXPECT_THAT(lines, ::testing::Contains(line));
  }
  // Changing a device's fields starts and stops nothing; the addresser forgets what it kept of the
  // device and learns the new record, once.
  d.Label = "renamed";
  d.APIAddress = "192.0.2.9";
  store->SetDevice(d);
  ASSERT_TRUE(eventually([&] { return j.copy().size() >= 14; }));
  std::this_thread::sleep_for(100ms);
  lines = j.copy();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[12], "forget D2");
  EXPECT_EQ(lines[13], "known D2 renamed");

  controller->stop();
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_THAT(j.copy(), ::testing::Contains("end configPoller D2"));
  store->Stop();
  loop.join();
}

TEST(DeviceController, AFailedListingEndsTheRun) {
  asio::io_context ctx;
  auto controller = std::make_shared<deviceController>(ctx.get_executor(), std::make_shared<testing::UnreachableDb>(), 10ms);
  ::testing::internal::CaptureStdout();
  bool ended = false;
  asio::co_spawn(ctx, controller->serve(), [&](std::exception_ptr) { ended = true; });
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(" Poller: store unreachable\n"));
}

}  // namespace
}  // namespace pernu
