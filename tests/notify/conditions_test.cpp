/*
 * Checks which subjects a notification rule's condition holds for at one moment. A fixed fleet of
 * six device states goes into holding together with a rule and a list of server problems, and the
 * IDs that come back are compared in order. No time passes here and nothing is remembered between
 * calls.
 */
#include "notify/conditions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pernu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Time at(int64_t s) { return Time::local(s); }

std::vector<DeviceState> fleet() {
  // Fields not named below keep their defaults, so each device stands out only by what is written
  // for it.
  std::vector<DeviceState> f(6);
  f[0] = {.deviceID = "A", .tags = {"hq"}, .polled = true, .online = true, .lastSeen = at(900), .folders = "in-sync",
          .configInSync = true, .version = "v1.27.2"};
  f[1] = {.deviceID = "B", .label = "nas", .tags = {"hq", "nas"}, .polled = true, .online = false,
          .lastSeen = at(500), .configInSync = true, .version = "v1.27.2", .error = "dial tcp: refused"};
  f[2] = {.deviceID = "C", .tags = {"nas"}, .polled = true, .online = true, .folders = "syncing", .needBytes = 7,
          .configInSync = false, .version = "v1.26.0"};
  f[3] = {.deviceID = "D", .polled = true, .online = true, .folders = "errored", .folderErrors = 2, .configInSync = true,
          .version = "v1.27.3-rc.1"};
  f[4] = {.deviceID = "E", .polled = false, .configInSync = true};  // not polled yet
  f[5] = {.deviceID = "F", .polled = true, .online = false, .configInSync = true};  // never reached
  return f;
}

std::vector<std::string> ids(const std::vector<Subject>& subjects) {
  std::vector<std::string> out;
  for (const auto& s : subjects) out.push_back(s.id);
  return out;
}

TEST(Conditions, EachConditionHoldsForTheDevicesInItsScope) {
  // A rule and the devices expected for it. E is in no list, since a device that was not polled
  // yet counts neither as offline nor as outdated. B runs v1.27.2 but is offline, so the version
  // conditions pass over it. Without a version of its own, a rule compares with the highest one
  // online in its scope: D's release candidate for the whole fleet, A's own version for "hq".
  struct Case {
    NotificationRule rule;
    std::vector<std::string> want;
  } cases[] = {
      {{.Condition = "offline"}, {"B", "F"}},
      {{.Condition = "offline", .Tags = {"nas"}}, {"B"}},
      {{.Condition = "offline", .Tags = {"hq", "nas"}}, {"B"}},
      {{.Condition = "offline", .Tags = {"nowhere"}}, {}},
      {{.Condition = "folder-not-in-sync"}, {"C"}},
      {{.Condition = "folder-errors"}, {"D"}},
      {{.Condition = "config-not-in-sync"}, {"C"}},
      {{.Condition = "version-below", .Version = "v1.27.0"}, {"C"}},
      {{.Condition = "version-below", .Version = "v1.27.3"}, {"A", "C", "D"}},  // a pre-release is below
      {{.Condition = "version-below"}, {"A", "C"}},                               // mixed: below v1.27.3-rc.1
      {{.Condition = "version-below", .Tags = {"hq"}}, {}},                        // A alone online there
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(holding(c.rule, fleet(), {})), c.want) << c.rule.Condition << " " << c.rule.Tags.size();
  }
}

TEST(Conditions, AnOfflineDeviceHoldsSinceItWasLastSeenAndTheServerRuleItsProblems) {
  auto offline = holding({.Condition = "offline"}, fleet(), {});
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_EQ(offline[0].label, "nas");
  // B was last seen at 500 and holds from then. F was never reached, so there is no such time and
  // since stays empty.
  ASSERT_TRUE(offline[0].since.has_value());
  EXPECT_TRUE(offline[0].since->sameInstant(at(500)));
  EXPECT_FALSE(offline[1].since.has_value());

  std::vector<Subject> problems{{"snapshot", "disk full", std::nullopt}};
  // A server rule takes its subjects from the problems passed in and ignores the fleet. With no
  // problems it holds for nothing, although B and F are offline.
  EXPECT_THAT(ids(holding({.Condition = "server"}, fleet(), problems)), ElementsAre("snapshot"));
  EXPECT_THAT(holding({.Condition = "server"}, fleet(), {}), IsEmpty());
}

}  // namespace
}  // namespace pernu
