// The configuration pusher in the running engine, against real Syncthing instances on loopback.
#include "engine/config_poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/config_text.hpp"
#include "engine/device_poller_service.hpp"
#include "engine/semaphore.hpp"
#include "support/curl.hpp"
#include "support/fixed_addresser.hpp"
#include "support/scripted_device.hpp"
#include "support/served_store.hpp"
#include "support/syncthing.hpp"
#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::SyncthingInstance;
using testing::TempDir;

// The device controller with all its per-device services, polling every second, on a thread of its
// own until the value goes.
class RunningEngine {
 public:
  RunningEngine(std::shared_ptr<db> store, bool dryRun, std::shared_ptr<configHook> hooks,
                std::shared_ptr<const templateSubstitutes> substitutes = nullptr) {
    auto sessions = newTlsSessions();
    auto client = newLimitedHTTPClient(deviceRequestLimit(), newReadallHTTPClient(10s, sessions));
    service_ = devicePollerService(ctx_.get_executor(), store, setupAddresser(store, client, {}), client, sessions,
                                   {.checkInterval = 1s,
                                    .disableConfigurator = dryRun,
                                    .listInterval = 100ms,
                                    .substitutes = std::move(substitutes)},
                                   std::move(hooks));
    asio::co_spawn(ctx_, service_->serve(), [this](std::exception_ptr) { ctx_.stop(); });
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~RunningEngine() {
    service_->stop();
    thread_.join();
  }

 private:
  asio::io_context ctx_;
  std::shared_ptr<Service> service_;
  std::thread thread_;
};

// Two instances for the whole suite; each test has a store and an engine of its own.
class ConfigPusher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    std::filesystem::create_directories(*dir / "a");
    std::filesystem::create_directories(*dir / "b");
    a = new SyncthingInstance(*dir / "a", "key-of-a");
    b = new SyncthingInstance(*dir / "b", "key-of-b");
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete dir;
  }

  void registerDevice(const SyncthingInstance& s, const std::vector<std::string>& tags) {
    Device d;
    d.DeviceID = s.deviceID();
    d.APIAddress = "127.0.0.1";
    d.APIPort = s.apiPort();
    d.APIKey = s.apiKey();
    ASSERT_FALSE(served.store->SetDevice(d));
    for (const auto& t : tags) ASSERT_FALSE(served.store->SetDeviceTag(d.DeviceID, t));
  }

  int64_t addTemplate(int64_t priority, const std::string& op, const std::string& key, const std::string& text,
                      const std::string& tag, int64_t id = 0) {
    Template t;
    t.ID = id;
    t.Priority = priority;
    t.Op = op;
    t.Key = key;
    t.Template = text;
    auto stored = served.store->SetTemplate(t);
    EXPECT_TRUE(stored) << stored.error().text();
    if (id == 0) {
      EXPECT_FALSE(served.store->SetTemplateTag(*stored, tag));
    }
    return stored ? *stored : 0;
  }

  // The configuration the instance reports through its own REST API.
  static json reported(const SyncthingInstance& s) {
    TempDir scratch;
    auto got = testing::curl(scratch, {"-H", "X-API-Key: " + s.apiKey(),
                                       "https://127.0.0.1:" + std::to_string(s.apiPort()) + "/rest/system/config"});
    return got.status == 200 ? json::parse(got.body) : json();
  }

  // Waits (60 s at most) until the check holds.
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 240; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return check();
  }

  testing::ServedStore served;
  std::shared_ptr<configStatusRegistry> status = std::make_shared<configStatusRegistry>();
  static TempDir* dir;
  static SyncthingInstance* a;
  static SyncthingInstance* b;
};

TempDir* ConfigPusher::dir;
SyncthingInstance* ConfigPusher::a;
SyncthingInstance* ConfigPusher::b;

TEST_F(ConfigPusher, TheHigherPriorityWinsAndAnEditedTemplateIsPushedAgain) {
  registerDevice(*a, {"web"});
  addTemplate(2, "set", "options.maxRecvKbps", "200", "web");
  int64_t low = addTemplate(1, "set", "options.maxRecvKbps", "100", "web");
  RunningEngine engine(served.store, false, status);

  ASSERT_TRUE(eventually([] { return reported(*a)["options"]["maxRecvKbps"] == 200; }))
      << reported(*a)["options"].dump();
  // The stages are stored after the pusher has read the configuration back.
  ASSERT_TRUE(eventually([this] { return bool(served.store->GetDeviceConfig(a->deviceID(), "pushed")); }));
  EXPECT_FALSE(status->Status(a->deviceID()));
  auto generated = served.store->GetDeviceConfig(a->deviceID(), "generated");
  auto pushed = served.store->GetDeviceConfig(a->deviceID(), "pushed");
  ASSERT_TRUE(generated);
  ASSERT_TRUE(pushed);
  EXPECT_THAT(generated->Configuration, ::testing::HasSubstr("\"maxRecvKbps\": 200"));
  EXPECT_THAT(pushed->Configuration, ::testing::HasSubstr("\"maxRecvKbps\": 200"));

  // Raising the other template above it: the device follows at its next generation.
  addTemplate(3, "set", "options.maxRecvKbps", "300", "web", low);
  EXPECT_TRUE(eventually([] { return reported(*a)["options"]["maxRecvKbps"] == 300; }));
}

// Puts one text in place of every template of one device while `text` is set.
class OneSubstitute : public templateSubstitutes {
 public:
  std::string deviceID;
  Substituted forDevice(const std::string& id, const std::vector<std::string>&,
                        std::vector<Template> templates) const override {
    std::lock_guard hold(mu_);
    if (id != deviceID || text.empty()) return {std::move(templates), ""};
    for (auto& t : templates) t.Template = text;
    return {std::move(templates), "one"};
  }
  void set(std::string t) {
    std::lock_guard hold(mu_);
    text = std::move(t);
  }

 private:
  mutable std::mutex mu_;
  std::string text;
};

TEST_F(ConfigPusher, WhatIsPutInPlaceOfATemplateIsPushedAndTakenBackThoughNoTemplateChanged) {
  registerDevice(*a, {"web"});
  addTemplate(1, "set", "options.maxSendKbps", "100", "web");
  auto substitute = std::make_shared<OneSubstitute>();
  substitute->deviceID = a->deviceID();
  RunningEngine engine(served.store, false, status, substitute);
  ASSERT_TRUE(eventually([] { return reported(*a)["options"]["maxSendKbps"] == 100; }));
  substitute->set("555");
  ASSERT_TRUE(eventually([] { return reported(*a)["options"]["maxSendKbps"] == 555; }))
      << reported(*a)["options"].dump();
  substitute->set("");
  EXPECT_TRUE(eventually([] { return reported(*a)["options"]["maxSendKbps"] == 100; }))
      << reported(*a)["options"].dump();
}

TEST_F(ConfigPusher, TemplatesMakeTwoDevicesShareAFolderAndARemoveTakesItOut) {
  registerDevice(*a, {"share", "a"});
  registerDevice(*b, {"share", "b"});
  // Each learns where the other is; both get the folder, shared with every registered device.
  for (auto [self, other, tag] : {std::tuple{a, b, "a"}, std::tuple{b, a, "b"}}) {
    addTemplate(1, "set", "devices." + other->deviceID(),
                "{deviceID: \"" + other->deviceID() + "\", addresses: [\"tcp://127.0.0.1:" +
                    std::to_string(other->bepPort()) + "\"]}",
                tag);
  }
  const std::string root = *dir / "data";
  addTemplate(2, "set", "folders.shared",
              "{\n  id: shared\n  path: " + root + "/{{MyID}}\n  type: sendreceive\n  devices: [\n"
              "{{range AllDevices}}    {deviceID: \"{{.DeviceID}}\"}\n{{end}}  ]\n}",
              "share");
  RunningEngine engine(served.store, false, status);

  auto hasFolder = [](const SyncthingInstance& s) {
    json config = reported(s);
    for (const auto& f : config["folders"]) {
      if (f["id"] == "shared") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return hasFolder(*a) && hasFolder(*b); }));
  const std::string atA = root + "/" + a->deviceID() + "/hello.txt";
  const std::string atB = root + "/" + b->deviceID() + "/hello.txt";
  testing::writeText(atA, "hello from a\n");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(atB); })) << "the file did not sync";
  // The event pollers saw the folder's summaries.
  EXPECT_TRUE(eventually([&] {
    auto summaries = served.store->ListDeviceFolderSummaries("shared");
    return summaries && summaries->size() == 2;
  }));

  addTemplate(9, "remove", "folders.shared", "", "a");
  EXPECT_TRUE(eventually([&] { return !hasFolder(*a); })) << reported(*a)["folders"].dump();
  EXPECT_TRUE(hasFolder(*b));
}

TEST_F(ConfigPusher, ADryRunStoresTheStagesWithoutPosting) {
  registerDevice(*a, {"dry"});
  addTemplate(1, "set", "options.maxSendKbps", "777", "dry");
  RunningEngine engine(served.store, true, status);
  ASSERT_TRUE(eventually([&] { return served.store->GetDeviceConfig(a->deviceID(), "pushed").ok(); }));
  EXPECT_THAT(served.store->GetDeviceConfig(a->deviceID(), "generated")->Configuration,
              ::testing::HasSubstr("\"maxSendKbps\": 777"));
  EXPECT_THAT(served.store->GetDeviceConfig(a->deviceID(), "pushed")->Configuration,
              ::testing::Not(::testing::HasSubstr("\"maxSendKbps\": 777")));
  EXPECT_NE(reported(*a)["options"]["maxSendKbps"], 777);
  EXPECT_FALSE(status->Status(a->deviceID()));
}

TEST_F(ConfigPusher, ATemplateThatDoesNotParseLeavesTheStagesAlone) {
  registerDevice(*a, {"broken"});
  addTemplate(1, "set", "options.maxSendKbps", "{{nope}}", "broken");
  RunningEngine engine(served.store, false, status);
  // Until the status poller has stored the polled configuration, the pusher reports that instead.
  const std::string parseError =
      "render template: parse template: template: template:1: function \"nope\" not defined";
  EXPECT_TRUE(eventually([&] { return status->Status(a->deviceID()).text() == parseError; }))
      << status->Status(a->deviceID()).text();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(served.store->GetDeviceConfig(a->deviceID(), "generated"));
  EXPECT_FALSE(served.store->GetDeviceConfig(a->deviceID(), "pushed"));
}

TEST_F(ConfigPusher, ADeviceWithoutTemplatesIsInOrderAndLeftAlone) {
  registerDevice(*b, {"nothing-selects-this"});
  status->Set(b->deviceID(), Error::make("stale"));
  RunningEngine engine(served.store, false, status);
  ASSERT_TRUE(eventually([&] { return !status->Status(b->deviceID()); }));
  EXPECT_FALSE(served.store->GetDeviceConfig(b->deviceID(), "generated"));
}

// One pusher against the scripted device, which counts the configurations posted to it.
TEST(ConfigPusherPosts, AConfigurationTheDeviceAlreadyHasIsNotPostedAgain) {
  TempDir scratch;
  testing::ScriptedDevice device(scratch.path());
  testing::ServedStore served;
  Device d;
  d.DeviceID = "DEV-1";
  ASSERT_FALSE(served.store->SetDevice(d));
  ASSERT_FALSE(served.store->SetDeviceTag("DEV-1", "t"));
  // What the status poller would have stored: the device's configuration in the stored form.
  json polled = json::parse(R"({"version": 36, "folders": [{"id": "f1", "path": "/f1"}],
                                "devices": [{"deviceID": "DEV-1", "name": "fake <one>"}]})");
  ASSERT_FALSE(served.store->SetDeviceConfig("DEV-1", "polled", configurationText(polled), false));
  Template same;
  same.Op = "set";
  same.Key = "version";
  same.Template = "36";
  auto id = served.store->SetTemplate(same);
  ASSERT_TRUE(id);
  ASSERT_FALSE(served.store->SetTemplateTag(*id, "t"));

  auto posts = [&] {
    auto got = testing::curl(scratch, {"-H", "X-API-Key: the-key", "https://" + device.address() + "/debug/posts"});
    return got.status == 200 ? json::parse(got.body).size() : size_t(99);
  };
  auto where = std::make_shared<testing::FixedAddresser>();
  where->device.DeviceID = "DEV-1";
  where->device.APIAddress = "127.0.0.1";
  where->device.APIPort = device.port();
  where->device.APIKey = "the-key";
  auto status = std::make_shared<configStatusRegistry>();
  // Runs the pusher until done says so (5 s at most).
  auto runUntil = [&](const std::function<bool()>& done) {
    asio::io_context ctx;
    auto poller = std::make_shared<configPoller>("DEV-1", served.store, where,
                                                 newReadallHTTPClient(5s),
                                                 configPoller::Settings{100ms, false}, status);
    asio::co_spawn(ctx, poller->serve(), [&](std::exception_ptr) { ctx.stop(); });
    std::thread stopper([&] {
      for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(50ms);
      poller->stop();
    });
    ctx.run();
    stopper.join();
  };

  runUntil([&] { return served.store->GetDeviceConfig("DEV-1", "pushed").ok(); });
  ASSERT_TRUE(served.store->GetDeviceConfig("DEV-1", "pushed").ok());
  EXPECT_EQ(posts(), 0u) << "the generated configuration is the polled one";
  EXPECT_FALSE(status->Status("DEV-1"));

  same.ID = *id;
  same.Template = "37";
  ASSERT_TRUE(served.store->SetTemplate(same));
  runUntil([&] { return posts() > 0; });
  EXPECT_EQ(posts(), 1u) << "a changed template is posted, once";
}

// Counts the calls going on at once and the most seen, each call taking a while.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  void during(const std::function<void()>& call) {
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    ++calls;
    call();
    std::this_thread::sleep_for(20ms);
    --now;
  }
};

// A store that answers no read at once, so every pusher's reads wait on the blocking pool (as on
// PostgreSQL), each taking a while. Every device has a polled configuration and a tag, and the
// templates cannot be read.
class SlowReadsDb : public testing::UnreachableDb {
 public:
  std::vector<DeviceConfigTimeAndTags> GetDeviceConfigTimesAndTags(const std::vector<std::string>& deviceIDs,
                                                                   const std::string&) override {
    first.during([&] {
      std::lock_guard lock(mu);
      for (const auto& id : deviceIDs) firstReadFor.insert(id);
    });
    return std::vector<DeviceConfigTimeAndTags>(deviceIDs.size(), {Time(), std::vector<std::string>{"t"}});
  }
  Result<std::vector<Template>> ListTemplatesWithTag(const std::string&) override {
    later.during([] {});
    return down();
  }
  size_t devicesRead() {
    std::lock_guard lock(mu);
    return firstReadFor.size();
  }

  Overlap first;  // the first reads, of the polled configuration's time and the tags
  Overlap later;  // those of a device with tags
  std::mutex mu;
  std::set<std::string> firstReadFor;  // under mu
};

// Every pusher of a fleet ticks at the same moment: their first reads are gathered into few store
// calls, two at most at once, and the reads of devices with tags wait on the pool two at a time, so
// that they do not fill it (nor the database) ahead of everything else; every one is made.
TEST(ConfigPusherReads, PushersTickingTogetherReadInBatchesAndTwoAtATime) {
  constexpr int kPushers = 12;
  auto store = std::make_shared<SlowReadsDb>();
  auto status = std::make_shared<configStatusRegistry>();
  auto firstReads = std::make_shared<pusherReads>(store);
  asio::io_context ctx;
  std::vector<std::shared_ptr<configPoller>> pushers;
  for (int i = 0; i < kPushers; ++i) {
    pushers.push_back(std::make_shared<configPoller>(
        "DEV-" + std::to_string(i), store, std::make_shared<testing::FixedAddresser>(),
        newReadallHTTPClient(1s), configPoller::Settings{200ms, false}, status, firstReads));
  }
  int running = kPushers;
  for (auto& p : pushers) asio::co_spawn(ctx, p->serve(), [&](std::exception_ptr) { --running; });
  std::thread stopper([&] {
    for (int i = 0; i < 200 && store->later.calls < kPushers; ++i) std::this_thread::sleep_for(50ms);
    for (auto& p : pushers) p->stop();
  });
  ctx.run();
  stopper.join();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(store->devicesRead(), size_t(kPushers));
  EXPECT_LT(store->first.calls, kPushers);
  EXPECT_LE(store->first.most, 2);
  EXPECT_GE(store->later.calls, kPushers);
  EXPECT_EQ(store->later.most, 2);
  EXPECT_THAT(status->Status("DEV-3").text(), ::testing::HasSubstr("store unreachable"));
}

TEST(TemplateSelection, SortedByPriorityWithRepeatsDropped) {
  auto t = [](int64_t id, int64_t priority) {
    Template x;
    x.ID = id;
    x.Priority = priority;
    return x;
  };
  auto got = uniqueSortedTemplates({t(1, 5), t(2, 1), t(1, 5), t(3, 3), t(2, 1)});
  std::vector<int64_t> ids;
  for (const auto& x : got) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 1}));
}

}  // namespace
}  // namespace pernu
