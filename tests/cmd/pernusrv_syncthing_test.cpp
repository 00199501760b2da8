// The server against a real Syncthing instance on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "storage/ram_db.hpp"
#include "support/process.hpp"
#include "support/syncthing.hpp"

namespace pernu {
namespace {

using testing::BackgroundProcess;
using testing::runProcess;
using testing::SyncthingInstance;
using testing::TempDir;
using ::testing::HasSubstr;

const std::string kServer = PERNU_BINARY_DIR "/cmd/pernusrv/pernusrv";

TEST(PernusrvWithSyncthing, PollsAnInstanceReportsAWrongKeyAndNoticesItGoing) {
  TempDir dir;
  SyncthingInstance syncthing(dir.path(), "key-of-a");
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  {
    auto store = ramDB::open({.snapshotPath = home + "/pernu.db"});
    std::thread loop([store] { store->serveOnThisThread(); });
    Device d;
    d.DeviceID = syncthing.deviceID();
    d.APIAddress = "127.0.0.1";
    d.APIPort = syncthing.apiPort();
    d.APIKey = syncthing.apiKey();
    store->SetDevice(d);
    d.DeviceID = "WRONG-KEY";
    d.APIKey = "not-the-key";
    store->SetDevice(d);
    store->Stop();
    loop.join();
  }

  BackgroundProcess server({kServer, "--use-ram-db", "--home", home, "--check-interval", "1s", "--disable-v4-disco",
                            "--disable-v6-disco"},
                           dir / "server.log");
  ASSERT_TRUE(server.waitForOutput("Error cleared for " + syncthing.deviceID() + " (prevously starting up)",
                                   std::chrono::seconds(60)))
      << server.output();
  ASSERT_TRUE(server.waitForOutput("New error for WRONG-KEY (in getStatus): performing request: 403 Forbidden",
                                   std::chrono::seconds(30)))
      << server.output();

  syncthing.stop();
  ASSERT_TRUE(server.waitForOutput("New error for " + syncthing.deviceID() + " (in getStatus): performing request: ",
                                   std::chrono::seconds(30)))
      << server.output();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  auto snapshot = runProcess({"gzip", "-dc", home + "/pernu.db"});
  ASSERT_EQ(snapshot.status, 0);
  EXPECT_THAT(snapshot.out, HasSubstr("\"myID\":\"" + syncthing.deviceID() + "\""));
  EXPECT_THAT(snapshot.out, HasSubstr("\"version\":\"v1.19.2"));
  EXPECT_THAT(snapshot.out, HasSubstr("\"stage\":\"polled\""));
  // The device names itself in its configuration: that became its label.
  EXPECT_THAT(snapshot.out, ::testing::ContainsRegex("\"apiKey\":\"key-of-a\",\"apiPort\":[0-9]+,"
                                                     "\"apiAddress\":\"127.0.0.1\",\"label\":\"[^\"]+\""));
}

}  // namespace
}  // namespace pernu
