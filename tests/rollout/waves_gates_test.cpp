#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rollout/gates.hpp"
#include "rollout/waves.hpp"

namespace pernu::rollout {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

Time at(int64_t s) { return Time::local(1'800'000'000 + s); }

std::vector<std::string> devices(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("DEVICE-" + std::to_string(i));
  return out;
}

TEST(Waves, RefusesSharesThatAreNotAscendingPercentagesEndingAtAHundred) {
  struct Case {
    std::vector<int> waves;
    const char* error;  // "" when accepted
  } cases[] = {
      {{1, 10, 50, 100}, ""},
      {{100}, ""},
      {{}, "waves: at least one"},
      {{0, 100}, "waves: 0 is not a percentage from 1 to 100"},
      {{50, 101}, "waves: 101 is not a percentage from 1 to 100"},
      {{50, 50, 100}, "waves: each wave's share must be larger than the one before"},
      {{60, 10, 100}, "waves: each wave's share must be larger than the one before"},
      {{10, 50}, "waves: the last wave must be 100"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkWaves(c.waves).text(), c.error) << ::testing::PrintToString(c.waves);
}

TEST(Waves, OrderDependsOnTheDevicesAloneNotOnTheOrderTheyCameIn) {
  auto ids = devices(50);
  auto reversed = ids;
  std::reverse(reversed.begin(), reversed.end());
  auto order = waveOrder(ids);
  EXPECT_EQ(order, waveOrder(reversed));
  EXPECT_NE(order, ids);  // not the order given
  // A device added later does not move the others' relative order.
  auto more = ids;
  more.push_back("DEVICE-NEW");
  auto grown = waveOrder(more);
  std::erase(grown, "DEVICE-NEW");
  EXPECT_EQ(grown, order);
}

TEST(Waves, EachWaveTakesItsShareRoundedUp) {
  struct Case {
    int devices;
    std::vector<int> waves;
    std::vector<size_t> sizes;
  } cases[] = {
      {10, {10, 50, 100}, {1, 4, 5}},
      {1000, {1, 10, 50, 100}, {10, 90, 400, 500}},
      {3, {1, 10, 50, 100}, {1, 0, 1, 1}},  // a wave may be empty
      {0, {50, 100}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto order = waveOrder(devices(c.devices));
    auto waves = splitIntoWaves(order, c.waves);
    std::vector<size_t> sizes;
    std::vector<std::string> all;
    for (const auto& w : waves) {
      sizes.push_back(w.devices.size());
      for (const auto& d : w.devices) all.push_back(d.deviceID);
    }
    EXPECT_EQ(sizes, c.sizes) << c.devices << " devices";
    EXPECT_EQ(all, order) << "every device once, in wave order";
  }
}

// A device of a wave begun at 0 with a 60 s soak and 30 s of grace, found online then.
struct Judged {
  std::string status, reason;
};

Judged judged(DeviceFacts f, int64_t now, DeviceOutcome before = {}, bool inSync = true) {
  DeviceOutcome d = before;
  d.deviceID = "D";
  d.since = at(0);
  judge(d, f, at(0), at(now), GateTiming{60s, 30s}, [&] { return inSync; });
  return {d.status, d.reason};
}

DeviceFacts healthy() {
  DeviceFacts f;
  f.online = true;
  f.pushedAt = at(5);
  f.polledAt = at(10);
  f.folders = "in-sync";
  return f;
}

TEST(Gates, JudgeADeviceByWhatItsWaveChanged) {
  DeviceOutcome wasInSync{.foldersBefore = "in-sync"};
  DeviceOutcome hadErrors{.folderErrorsBefore = 2, .foldersBefore = "errored"};
  auto with = [](auto change) {
    DeviceFacts f = healthy();
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    DeviceFacts facts;
    int64_t now;
    DeviceOutcome before;
    bool inSync;
    const char* status;
    const char* reason;
  } cases[] = {
      {"healthy after its soak", healthy(), 61, wasInSync, true, "passed", ""},
      {"healthy while soaking", healthy(), 30, wasInSync, true, "waiting", ""},
      {"gone", with([](auto& f) { f.registered = false; }), 61, {}, true, "gone", "no longer registered"},
      {"offline", with([](auto& f) { f.online = false, f.error = "connection refused"; }), 61, {}, true, "pending",
       "offline: connection refused"},
      {"new folder errors fail at once", with([](auto& f) { f.folderErrors = 1; }), 5, wasInSync, true, "failed",
       "folder errors: 1 (0 before)"},
      {"errors it had are no worse", with([](auto& f) { f.folderErrors = 2; }), 61, hadErrors, true, "passed", ""},
      {"not pushed yet", with([](auto& f) { f.pushedAt.reset(); }), 30, {}, true, "waiting", "not pushed yet"},
      {"pushed before the wave only", with([](auto& f) { f.pushedAt = at(-5); }), 90, {}, true, "failed",
       "not pushed since the wave began"},
      {"not pushed past soak and grace", with([](auto& f) { f.pushedAt.reset(); }), 90, {}, true, "failed",
       "not pushed since the wave began"},
      {"polled only before the push", with([](auto& f) { f.polledAt = at(3); }), 40, {}, true, "waiting",
       "not polled since the push yet"},
      {"never polled after the push", with([](auto& f) { f.polledAt = at(3); }), 95, {}, true, "failed",
       "not polled since the push"},
      {"newly out of sync past the soak", with([](auto& f) { f.folders = "syncing"; }), 61, wasInSync, true,
       "failed", "folders out of sync since the wave began"},
      {"syncing as before", with([](auto& f) { f.folders = "syncing"; }), 61, {.foldersBefore = "syncing"}, true,
       "passed", ""},
      {"configuration not as generated", healthy(), 61, wasInSync, false, "failed", "configuration not as generated"},
  };
  for (const auto& c : cases) {
    auto j = judged(c.facts, c.now, c.before, c.inSync);
    EXPECT_EQ(j.status, c.status) << c.name;
    if (std::string(c.status) != "waiting" || std::string(c.reason) != "") EXPECT_EQ(j.reason, c.reason) << c.name;
  }
}

TEST(Gates, ASoakCountsFromWhenAnOfflineDeviceCameBack) {
  DeviceOutcome d{.deviceID = "D", .foldersBefore = "in-sync"};
  GateTiming timing{60s, 30s};
  DeviceFacts offline;
  judge(d, offline, at(0), at(50), timing, [] { return true; });
  EXPECT_EQ(d.status, "pending");
  // Back at 200: long past the wave's deadline, yet it has its own time to be pushed.
  DeviceFacts back;
  back.online = true;
  judge(d, back, at(0), at(200), timing, [] { return true; });
  EXPECT_EQ(d.status, "waiting");
  EXPECT_EQ(d.since, at(200));
  back.pushedAt = at(210);
  back.polledAt = at(220);
  back.folders = "in-sync";
  judge(d, back, at(0), at(230), timing, [] { return true; });
  EXPECT_EQ(d.status, "waiting") << "soaking until 260";
  judge(d, back, at(0), at(261), timing, [] { return true; });
  EXPECT_EQ(d.status, "passed");
  // Settled: nothing moves it until the rollout resumes.
  back.folderErrors = 5;
  judge(d, back, at(0), at(300), timing, [] { return true; });
  EXPECT_EQ(d.status, "passed");
}

TEST(Gates, AServerDownPastTheDeadlineGivesItsDevicesTheirGraceAgain) {
  DeviceFacts f;
  f.online = true;
  f.pushedAt = at(5);
  f.polledAt = at(3);  // the push came just before the server stopped
  DeviceOutcome d{.deviceID = "D", .since = at(0)};
  judge(d, f, at(0), at(200), GateTiming{60s, 30s, at(190)}, [] { return true; });
  EXPECT_EQ(d.status, "waiting") << "back at 190: its grace runs until 220";
  judge(d, f, at(0), at(221), GateTiming{60s, 30s, at(190)}, [] { return true; });
  EXPECT_EQ(d.status, "failed");
}

TEST(Gates, AWavePassesWhenNoneWaitsOrFailedAndOnePassed) {
  auto wave = [](std::initializer_list<const char*> statuses) {
    Wave w;
    for (const char* s : statuses) w.devices.push_back({.deviceID = "D", .status = s});
    return waveGate(w);
  };
  EXPECT_EQ(wave({}), "passed");
  EXPECT_EQ(wave({"passed", "passed"}), "passed");
  EXPECT_EQ(wave({"passed", "pending", "gone"}), "passed");
  EXPECT_EQ(wave({"gone"}), "passed");
  EXPECT_EQ(wave({"pending", "pending"}), "waiting") << "a wave of offline devices proves nothing";
  EXPECT_EQ(wave({"passed", "waiting"}), "waiting");
  EXPECT_EQ(wave({"waiting", "failed"}), "failed");
}

}  // namespace
}  // namespace pernu::rollout
