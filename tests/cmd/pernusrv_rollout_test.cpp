// Staged rollouts of a running server over simulated devices: a wave whose devices refuse their
// new configuration pauses the rollout before the next wave, a rollback takes the change back, and
// a server restarted in the middle of a rollout goes on with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;
using testing::RunningServer;
using testing::TempDir;

// Runs the server binary against simulated devices and drives rollouts through its HTTP API. A
// test starts the fleet first, since that writes the store the server reads, then a Console, which
// starts the server and logs in. relaysOff brings every device to false, and a rollout of true is
// then followed in two places: the rollout's own JSON and each device's polled configuration. Both
// structs hold a reference to the test's TempDir, so it is declared before them. The wave sizes
// expected below follow from kDevices.
constexpr int kDevices = 10;

// The deadline is looked at only between calls, so a slow `done` can overrun it. The check after
// the loop counts a condition that came true during the last sleep.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 90s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

// Whether nothing listens on 127.0.0.1 on any of the ports from `first` on.
bool portsFree(int first, int count) {
  for (int port = first; port < first + count; ++port) {
    // Binding is the probe, and the socket is closed at once, so the port is not reserved: another
    // process can still take it before the simulator does. A socket that could not be created
    // counts as a taken port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (!bound) return false;
  }
  return true;
}

// The fleet simulator's devices on 127.0.0.1, their store written to dir/home for the server, on
// ports below the ephemeral range (where the other tests' connections take theirs).
struct SimulatedFleet {
  explicit SimulatedFleet(const TempDir& dir) : dir(dir) {
    std::string tried;
    for (int attempt = 0; attempt < 20 && !process; ++attempt) {
      // The remainder is 0 to 1189, so blocks start between 20000 and 31890 and end at 31899 at
      // the latest. Process 1000 tries 30500, then 31810, then 21220. Steps of ten match kDevices,
      // so two different blocks never overlap.
      int firstPort = 20000 + int((getpid() * 7 + attempt * 131) % 1190) * 10;
      if (!portsFree(firstPort, kDevices)) continue;
      auto started = std::make_unique<testing::BackgroundProcess>(
          std::vector<std::string>{PERNU_BINARY_DIR "/bench/fleet_simulator", dir.path(), std::to_string(kDevices),
                                   std::to_string(firstPort), "1", PERNU_SOURCE_DIR "/bench/fleet/samples"},
          dir / "simulator.log");
      if (started->waitForOutput("fleet ready", 20s)) {
        process = std::move(started);
      } else {
        tried += " " + std::to_string(firstPort) + ": " + started->output();
      }
    }
    // An ASSERT cannot be used in a constructor, so the failure is thrown and GoogleTest reports
    // it. `tried` stays empty when no block of ports was free.
    if (!process) throw std::runtime_error("the fleet simulator did not start:" + tried);
  }
  // From now on these devices accept a posted configuration and keep the one they have.
  void refuseConfigurations(const std::vector<std::string>& deviceIDs) const {
    // Opening the file truncates it, so each call replaces the whole list, and an empty list ends
    // the refusals. The stream closes on return, with the list complete on disk.
    std::ofstream out(dir / "stubborn");
    for (const auto& id : deviceIDs) out << id << '\n';
  }
  const TempDir& dir;
  std::unique_ptr<testing::BackgroundProcess> process;
};

struct Console {
  Console(const TempDir& dir) : dir(dir) { start(); }
  // Also restarts the server on the same directory. The new process is created before the
  // assignment releases the old one, so a caller has to stop the old one first.
  void start() {
    server = std::make_unique<RunningServer>(dir, std::vector<std::string>{"--check-interval", "1s",
                                                                          "--rollout-interval", "1s"});
    bearer = testing::bearerHeader(dir, server->url(""), "admin", "admin-password");
  }
  // A wrong status is reported without ending the test. A 2xx body comes back parsed, or as a
  // discarded value if it is not JSON; anything else, such as the text of a 409, comes back as a
  // JSON string.
  json call(const std::string& method, const std::string& path, const std::string& body = "",
            int expected = 200) const {
    std::vector<std::string> args = {"-H", bearer, "-X", method};
    if (!body.empty()) args.insert(args.end(), {"-d", body});
    args.push_back(server->url(path));
    auto got = testing::curl(dir, args);
    EXPECT_EQ(got.status, expected) << method << " " << path << ": " << got.body;
    return got.status / 100 == 2 && !got.body.empty() ? json::parse(got.body, nullptr, false) : json(got.body);
  }
  std::vector<std::string> deviceIDs() const {
    std::vector<std::string> out;
    for (const auto& d : call("GET", "/api/v1/devices")) out.push_back(d["deviceID"]);
    return out;
  }
  // The device's relaysEnabled as last polled; null until polled.
  json relays(const std::string& deviceID) const {
    // Does not go through call(), which would report the non-200 answer expected before the first
    // poll. The configuration is JSON text inside JSON, hence two parses. Null equals neither true
    // nor false, so everyRelays keeps failing for a device not yet polled.
    std::vector<std::string> args = {"-H", bearer, server->url("/api/v1/devices/" + deviceID + "/config/polled")};
    auto got = testing::curl(dir, args);
    if (got.status != 200) return nullptr;
    return json::parse(json::parse(got.body)["configuration"].get<std::string>())["options"]["relaysEnabled"];
  }
  bool everyRelays(const std::vector<std::string>& ids, bool value) const {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return relays(id) == value; });
  }
  const TempDir& dir;
  std::unique_ptr<RunningServer> server;
  std::string bearer;
};

// Every device tagged "fleet" with a template turning relays off, applied everywhere.
int64_t relaysOff(const Console& c) {
  // The template acts through the tag the devices already carry, so tagging it comes last. Waiting
  // for false gives the tests a known start, from which a later true is a change.
  auto ids = c.deviceIDs();
  EXPECT_EQ(ids.size(), size_t(kDevices));
  for (const auto& id : ids) c.call("PUT", "/api/v1/devices/" + id + "/tags/fleet", "", 204);
  int64_t id =
      c.call("POST", "/api/v1/templates", R"({"label":"relays","priority":1,"key":"options.relaysEnabled","op":"set","template":"false"})")["id"];
  c.call("PUT", "/api/v1/templates/" + std::to_string(id) + "/tags/fleet");
  EXPECT_TRUE(waitFor([&] { return c.everyRelays(ids, false); }));
  return id;
}

std::vector<std::string> devicesOf(const json& wave) {
  std::vector<std::string> out;
  for (const auto& d : wave["devices"]) out.push_back(d["deviceID"]);
  return out;
}

TEST(Rollout, AWaveThatFailsItsGatePausesBeforeTheNextAndRollsBack) {
  TempDir dir;
  SimulatedFleet fleet(dir);
  Console c(dir);
  int64_t tmpl = relaysOff(c);

  // The percentages are cumulative: 10, 50 and 100 of ten devices reach 1, 5 and 10, so the waves
  // hold 1, 4 and 5.
  json started = c.call("POST", "/api/v1/templates/" + std::to_string(tmpl) + "/rollout",
                        R"({"label":"relays","priority":1,"key":"options.relaysEnabled","op":"set","template":"true",)"
                        R"("waves":[10,50,100],"soak":"2s"})");
  ASSERT_EQ(started["state"], "running");
  ASSERT_EQ(started["waves"].size(), 3u);
  auto first = devicesOf(started["waves"][0]), second = devicesOf(started["waves"][1]),
       third = devicesOf(started["waves"][2]);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(third.size(), 5u);
  // The members of the second wave are known only from the answer above, and the list has to be
  // written before that wave begins.
  fleet.refuseConfigurations(second);
  std::string path = "/api/v1/rollouts/" + std::to_string(started["id"].get<int64_t>());
  c.call("POST", "/api/v1/templates/" + std::to_string(tmpl) + "/rollout", started["template"].dump(), 409);
  c.call("PUT", "/api/v1/templates/" + std::to_string(tmpl),
         R"({"priority":1,"key":"options.relaysEnabled","op":"set","template":"true"})", 409);

  json paused;
  // Each answer is kept in `paused`, so the checks below read the very answer that ended the wait.
  // The reason counts waves from one, the array from zero.
  ASSERT_TRUE(waitFor([&] { return (paused = c.call("GET", path))["state"] == "paused"; })) << paused.dump();
  EXPECT_THAT(paused["reason"].get<std::string>(), HasSubstr("wave 2: 4 devices failed the health gate"));
  EXPECT_THAT(paused["reason"].get<std::string>(), HasSubstr("configuration not as generated"));
  EXPECT_EQ(paused["waves"][0]["gate"], "passed");
  EXPECT_EQ(paused["waves"][1]["gate"], "failed");
  EXPECT_FALSE(paused["waves"][2].contains("startedAt")) << "the third wave never began";
  EXPECT_EQ(paused["counts"]["failed"], 4);
  EXPECT_EQ(paused["counts"]["notStarted"], 5);
  EXPECT_TRUE(c.everyRelays(first, true));
  EXPECT_TRUE(c.everyRelays(second, false)) << "they refused it";
  EXPECT_TRUE(c.everyRelays(third, false));
  // Nothing moves while paused.
  std::this_thread::sleep_for(3s);
  // Three rollout intervals have passed, more than the soak of two seconds.
  EXPECT_FALSE(c.call("GET", path)["waves"][2].contains("startedAt"));

  json back = c.call("POST", path + "/rollback");
  EXPECT_EQ(back["state"], "rolledBack");
  c.call("POST", path + "/resume", "", 409);
  fleet.refuseConfigurations({});
  EXPECT_TRUE(waitFor([&] { return c.everyRelays(first, false); })) << "the device reached goes back";
  EXPECT_EQ(c.call("GET", "/api/v1/templates/" + std::to_string(tmpl))["template"], "false");
  std::vector<std::string> actions;
  // The trail lists the newest entry first. The exact match also shows that the refused second
  // rollout and the refused resume left no rollout entry.
  for (const auto& e : c.call("GET", "/api/v1/audit?limit=20")) {
    if (e["action"].get<std::string>().starts_with("rollout.")) actions.push_back(e["action"].get<std::string>() + " by " + e["actor"].get<std::string>());
  }
  EXPECT_THAT(actions, ::testing::ElementsAre("rollout.rolledBack by admin", "rollout.paused by rollout",
                                              "rollout.created by admin"));
  EXPECT_THAT(c.server->process().output(), HasSubstr("paused: wave 2: 4 devices failed the health gate"));
}

TEST(Rollout, ARestartInTheMiddleGoesOnWithIt) {
  TempDir dir;
  SimulatedFleet fleet(dir);
  Console c(dir);
  int64_t tmpl = relaysOff(c);
  auto ids = c.deviceIDs();
  json started = c.call("POST", "/api/v1/templates/" + std::to_string(tmpl) + "/rollout",
                        R"({"key":"options.relaysEnabled","op":"set","template":"true","waves":[20,60,100],"soak":"3s"})");
  std::string path = "/api/v1/rollouts/" + std::to_string(started["id"].get<int64_t>());
  auto first = devicesOf(started["waves"][0]);
  ASSERT_TRUE(waitFor([&] { return c.everyRelays(first, true); }));
  // Taken before the stop, to compare start times afterwards. The third wave must still be
  // waiting, or completion after the restart would prove nothing.
  json before = c.call("GET", path);
  ASSERT_EQ(before["state"], "running");
  ASSERT_FALSE(before["waves"][2].contains("startedAt"));
  ASSERT_EQ(c.server->stop(), 0);

  c.start();
  json done;
  ASSERT_TRUE(waitFor([&] { return (done = c.call("GET", path))["state"] == "completed"; })) << done.dump();
  EXPECT_EQ(done["waves"][0]["startedAt"], before["waves"][0]["startedAt"]) << "the first wave did not start again";
  EXPECT_EQ(done["counts"]["passed"], kDevices);
  EXPECT_EQ(c.call("GET", "/api/v1/templates/" + std::to_string(tmpl))["template"], "true");
  EXPECT_TRUE(waitFor([&] { return c.everyRelays(ids, true); }));
  // Newest first: the rollout wrote the new value as a version of its own, above the false one it
  // replaced.
  json versions = c.call("GET", "/api/v1/templates/" + std::to_string(tmpl) + "/versions");
  EXPECT_EQ(versions[0]["actor"], "rollout");
  EXPECT_EQ(versions[0]["template"]["template"], "true");
  EXPECT_EQ(versions[1]["template"]["template"], "false");
}

}  // namespace
}  // namespace pernu
