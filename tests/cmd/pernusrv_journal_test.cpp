// The in-memory store under a server that is killed: what the API acknowledged is there after a
// restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "client/client.hpp"
#include "support/running_server.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using testing::curl;
using testing::RunningServer;
using testing::TempDir;

// Logs in through a client without a token, then returns a second client that carries the token. A
// failed login is only recorded, because a fatal assertion cannot be used in a function that
// returns a value. The caller then gets a client with an empty token.
api::Client clientOf(const RunningServer& server) {
  auto anonymous = api::NewClient(server.url("", false));
  auto token = anonymous.Login("admin", "admin-password");
  EXPECT_TRUE(token.ok()) << token.error().text();
  return api::NewClient(server.url("", false), {api::WithToken(token.ok() ? token.value() : "")});
}

// Rounds of kill -9 in the middle of a stream of writes from several clients: every device and tag
// whose write was acknowledged is there after the restart.
TEST(PernusrvJournal, AKilledServerKeepsEveryAcknowledgedChange) {
  // Outlives the rounds, so each server starts on what the killed one left behind.
  TempDir dir;
  std::mutex mu;
  std::set<std::string> devices;  // acknowledged
  std::set<std::pair<std::string, std::string>> tags;
  std::mt19937 random(42);
  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<RunningServer>(dir, std::vector<std::string>{"--listen-insecure"});
    api::Client client = clientOf(*server);
    auto listed = client.ListDevices();
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::set<std::string> found;
    for (const auto& d : listed.value().value_or(std::vector<api::Device>{})) found.insert(d.deviceID);
    // Read without the lock because no writer runs here: the last round's threads were joined. The
    // check goes one way only, since a kill can fall between keeping a write and answering it, so
    // an extra device is no error.
    for (const auto& id : devices) EXPECT_TRUE(found.contains(id)) << "lost " << id << " in round " << round;
    for (const auto& [id, tag] : tags) {
      auto t = client.ListDeviceTags(id);
      ASSERT_TRUE(t.ok());
      EXPECT_THAT(t.value().value_or(std::vector<std::string>{}), ::testing::Contains(tag)) << id;
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      // The writer number is captured by value, as the loop changes it while the threads run. The
      // rest may be references because the threads are joined before the round ends.
      writers.emplace_back([&, w] {
        for (int i = 0;; ++i) {
          api::Device d;
          // Round, writer and counter make each id unique, such as R1-2-5, so a device is created
          // once. The audit count at the end relies on that.
          d.deviceID = "R" + std::to_string(round) + "-" + std::to_string(w) + "-" + std::to_string(i);
          d.apiPort = 8384;
          if (client.SetDevice(d)) return;  // the server is gone
          {
            // Recorded only after the answer, and locked only for the insertion, so that the
            // writers' requests can overlap.
            std::lock_guard lock(mu);
            devices.insert(d.deviceID);
          }
          if (i % 3 == 0) {
            if (client.SetDeviceTag(d.deviceID, "t" + std::to_string(w))) return;
            std::lock_guard lock(mu);
            tags.insert({d.deviceID, "t" + std::to_string(w)});
          }
        }
      });
    }
    // Between 200 and 799 ms. The fixed seed repeats the delays from run to run, not the
    // interleaving of the writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 600));
    server->process().signal(SIGKILL);
    // The writers have no exit but a failed call, so this ends only because the server was killed
    // first.
    for (auto& t : writers) t.join();
    server.reset();
    std::lock_guard lock(mu);
    // The set grows over the rounds, so the floor is on the total: 1 after round 0, 3 after round
    // 2.
    EXPECT_GT(devices.size(), size_t(round)) << "writes were acknowledged in round " << round;
  }
  // A round checks what earlier rounds wrote, so the last kill is checked by this extra start.
  RunningServer last(dir, {"--listen-insecure"});
  api::Client client = clientOf(last);
  auto listed = client.ListDevices();
  ASSERT_TRUE(listed.ok());
  std::set<std::string> found;
  for (const auto& d : listed.value().value_or(std::vector<api::Device>{})) found.insert(d.deviceID);
  for (const auto& id : devices) EXPECT_TRUE(found.contains(id)) << "lost " << id;
  // Each change kept has its audit entry and each entry its change, exactly once: the entries of
  // the creations, paged through.
  std::multiset<std::string> created;
  // Empty for the first page, then the id of the last entry read. An empty page ends the loop.
  std::string before;
  for (;;) {
    auto page = client.ListAudit({{"action", "device.created"}, {"before", before}, {"limit", "1000"}});
    ASSERT_TRUE(page.ok()) << page.error().text();
    if (page->empty()) break;
    for (const auto& entry : *page) created.insert(entry["target"].get<std::string>());
    before = std::to_string(page->back()["id"].get<int64_t>());
  }
  // A multiset keeps duplicates, so an entry written twice counts 2 and fails here.
  for (const auto& id : devices) EXPECT_EQ(created.count(id), 1u) << "entry of " << id;
  // Compared with the devices found, not the acknowledged ones: a creation cut off before its
  // answer may be kept, but then with its entry.
  for (const auto& id : created) EXPECT_TRUE(found.contains(id)) << "entry without its device: " << id;
}

// A cookie copied before logout stays refused after the server is killed and started again.
TEST(PernusrvJournal, AnEndedSessionStaysEndedAfterACrash) {
  TempDir dir;
  std::string jar = dir / "jar", csrf;
  {
    RunningServer server(dir, {"--listen-insecure"});
    auto login = curl(dir, {"-c", jar, "-d", R"({"username":"admin","password":"admin-password"})",
                            server.url("/api/v1/login", false)});
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(login.headers, m, std::regex("pernu-csrf-token=([0-9a-f]{64})")));
    csrf = "X-CSRF-Token: " + std::string(m[1]);
    // Copied now because the logout below makes curl rewrite the jar.
    std::filesystem::copy_file(jar, jar + ".before");
    // Shows that cookie and header are accepted before the logout, so that the 401s below come
    // from the ended session.
    ASSERT_EQ(curl(dir, {"-b", jar, "-H", csrf, server.url("/api/v1/user", false)}).status, 200);
    ASSERT_EQ(curl(dir, {"-b", jar, "-c", jar, "-H", csrf, "-X", "POST", server.url("/api/v1/logout", false)}).status,
              200);
    EXPECT_EQ(curl(dir, {"-b", jar + ".before", "-H", csrf, server.url("/api/v1/user", false)}).status, 401);
    server.process().signal(SIGKILL);
    // The process must be gone before another one starts on the same directory.
    server.process().wait();
  }
  RunningServer again(dir, {"--listen-insecure"});
  EXPECT_EQ(curl(dir, {"-b", jar + ".before", "-H", csrf, again.url("/api/v1/user", false)}).status, 401);
}

}  // namespace
}  // namespace pernu
