/*
 * Checks how a fleet of devices is divided among servers without any coordination beyond the list
 * of live ones. The owner of a device follows from that list and the device's id alone, so servers
 * that see the same list agree. The first test looks at the spread and at what moves when servers
 * come and go, the second at the part one server takes for itself.
 */
#include "engine/fleet_share.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pernu {
namespace {

std::vector<std::string> deviceIDs(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("DEVICE-" + std::to_string(i));
  return ids;
}

std::map<std::string, std::string> owners(const std::vector<std::string>& servers, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : ids) out[id] = rendezvousOwner(servers, id);
  return out;
}

TEST(FleetShare, RendezvousSpreadsTheDevicesAndMovesOnlyTheShareThatMustMove) {
  auto ids = deviceIDs(3000);
  std::vector<std::string> three = {"s1", "s2", "s3"};
  auto before = owners(three, ids);
  std::map<std::string, int> counts;
  for (const auto& [id, owner] : before) ++counts[owner];
  // Exactly three owners also means that no device was left without one.
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [server, n] : counts) EXPECT_NEAR(n, 1000, 100) << server;
  // The order the servers are listed in does not matter.
  EXPECT_EQ(owners({"s3", "s1", "s2"}, ids), before);

  // s2 leaves: only its devices move, and they spread over the others.
  auto without = owners({"s1", "s3"}, ids);
  int moved = 0;
  for (const auto& id : ids) {
    // Each server is scored per device and the highest score wins, so taking s2 away cannot change
    // a device that another server had won.
    if (before[id] != "s2") {
      EXPECT_EQ(without[id], before[id]) << id;
    } else {
      ++moved;
      EXPECT_NE(without[id], "s2");
    }
  }
  EXPECT_EQ(moved, counts["s2"]);

  // s4 joins: devices move only to it, about a quarter of them.
  auto with = owners({"s1", "s2", "s3", "s4"}, ids);
  int taken = 0;
  for (const auto& id : ids) {
    if (with[id] == "s4") {
      ++taken;
    } else {
      EXPECT_EQ(with[id], before[id]) << id;
    }
  }
  // A fourth server should win 3000 / 4 = 750 devices; 650 to 850 are accepted.
  EXPECT_NEAR(taken, 750, 100);
  EXPECT_EQ(rendezvousOwner({}, "DEVICE-1"), "");
}

TEST(FleetShare, AServerPollsItsShareAndNothingWhenItIsNotLive) {
  std::vector<Device> devices;
  for (const auto& id : deviceIDs(50)) devices.push_back(Device{.DeviceID = id});
  struct Case {
    const char* name;
    Result<std::vector<std::string>> live;
    size_t expected;  // SIZE_MAX: the rendezvous share
    bool fails;
  } cases[] = {
      {"alone", std::vector<std::string>{"me"}, 50, false},
      {"with two more", std::vector<std::string>{"me", "other-1", "other-2"}, SIZE_MAX, false},
      {"not live itself", std::vector<std::string>{"other-1", "other-2"}, 0, false},
      {"the database unreachable", Error::make("connection refused"), 0, true},
  };
  for (const auto& c : cases) {
    fleetShare share("me", [&] { return c.live; });
    auto servers = share.live();
    ASSERT_EQ(!servers, c.fails) << c.name;
    // After a failure there is no list of servers to read, so the case ends here.
    if (c.fails) continue;
    auto mine = share.mine(devices, *servers);
    if (c.expected != SIZE_MAX) {
      EXPECT_EQ(mine.size(), c.expected) << c.name;
      continue;
    }
    size_t expected = 0;
    for (const auto& d : devices) expected += rendezvousOwner(*c.live, d.DeviceID) == "me";
    EXPECT_EQ(mine.size(), expected) << c.name;
    // Without this an empty share would pass both the size check and the loop below.
    EXPECT_GT(expected, 0u);
    for (const auto& d : mine) EXPECT_EQ(rendezvousOwner(*c.live, d.DeviceID), "me");
  }
}

}  // namespace
}  // namespace pernu
