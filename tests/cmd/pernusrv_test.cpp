// The server program as an operator meets it: exit statuses, the lines it prints, the files it
// leaves in its home directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "storage/memory/ram_db.hpp"
#include "support/process.hpp"
#include "support/scripted_device.hpp"
#include "support/store_snapshot.hpp"

namespace pernu {
namespace {

using testing::BackgroundProcess;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::readText;
using testing::runProcess;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeText;

const std::string kServer = PERNU_BINARY_DIR "/cmd/pernusrv/pernusrv";

// Every server these tests start (they inherit the environment) listens on a port of its own on
// loopback, so that tests run side by side.
const bool kApiOnLoopback = setenv("PERNU_LISTEN_ADDRESS", "127.0.0.1:0", 0) == 0;

TEST(Pernusrv, CommandLineErrorsExitOneWithAHint) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"--no-such-flag"}, {}, "pernusrv: error: "},
      {{"--check-interval", "10"},
       {},
       "pernusrv: error: --check-interval: time: missing unit in duration \"10\""},
      {{},
       {"PERNU_CHECK_INTERVAL=often"},
       "pernusrv: error: --check-interval: time: invalid duration \"often\""},
      {{"--concurrency", "1e99"}, {}, "pernusrv: error: --concurrency: invalid integer: \"1e99\""},
      {{"--postgres-max-connections", "-99999999999999999999"},
       {},
       "pernusrv: error: --postgres-max-connections"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(c.error));
    EXPECT_THAT(r.err, EndsWith(", try --help\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(Pernusrv, HelpGoesToStandardErrorAndExitsZero) {
  auto r = runProcess({kServer, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err,
              StartsWith("Pernu 1.0.2\n\n\tAll options can be set as flags or environment variables."));
  EXPECT_THAT(r.err, HasSubstr("--listen-address"));
  EXPECT_EQ(r.out, "");
}

TEST(Pernusrv, UncreatableHomeEndsTheStartBeforeAnyFile) {
  TempDir dir;
  writeText(dir / "file", "x");
  auto r = runProcess({kServer, "--home", dir / "file/home"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(" Pernu version 1.0.2 (2019-12-23) starting\n"));
  EXPECT_THAT(r.out, HasSubstr(" Home directory ($PERNU_HOME) inaccessible: mkdir " + (dir / "file") +
                               ": not a directory\n"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Pernusrv, BadKeyMaterialIsFatalAndLeftAlone) {
  TempDir home;
  writeText(home / "system-id.pem", "-----BEGIN SYSTEM ID-----\nAAAA\n-----END SYSTEM ID-----\n");
  auto r = runProcess({kServer, "--use-ram-db", "--home", home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(" System ID length mismatch\n"));

  TempDir home2;
  // A garbage certificate next to a real key: fatal, and the file stays as it was.
  BackgroundProcess first({kServer, "--use-ram-db", "--home", home2.path()}, home2 / "first.log");
  ASSERT_TRUE(first.waitForOutput("Creating a new HTTPS certificate"));
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(), 0);
  writeText(home2 / "https-cert.pem", "garbage\n");
  auto bad = runProcess({kServer, "--use-ram-db", "--home", home2.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, HasSubstr(" Loading HTTPS certificate: failed to find any CERTIFICATE PEM block"));
  EXPECT_EQ(readText(home2 / "https-cert.pem"), "garbage\n");
}

// The server raises its soft limit of open files to the hard one, and says once when the stored
// fleet needs more than that.
TEST(Pernusrv, RaisesItsOpenFileLimitAndWarnsWhenTheFleetNeedsMore) {
  TempDir dir;
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  std::vector<Device> fleet;
  for (int i = 0; i < 300; ++i) {
    Device d;
    d.DeviceID = "D" + std::to_string(i);
    d.APIAddress = "127.0.0.1";
    d.APIPort = 1;  // nothing listens: each poll fails at once
    fleet.push_back(d);
  }
  testing::writeStoreWithDevices(home + "/pernu.db", fleet);
  // A soft limit of 400 under a hard one of 500: raised to 500, which 300 devices (556 files) exceed.
  BackgroundProcess server({"/bin/bash", "-c", "ulimit -Sn 400 && ulimit -Hn 500 && exec \"$0\" \"$@\"", kServer,
                            "--use-ram-db", "--home", home, "--listen-insecure", "--listen-address", "127.0.0.1:0",
                            "--disable-v4-disco", "--disable-v6-disco"},
                           dir / "server.log");
  ASSERT_TRUE(server.waitForOutput("devices need about", std::chrono::seconds(40))) << server.output();
  EXPECT_THAT(server.output(), HasSubstr("Warning: 300 devices need about 556 open files, but the limit is 500"));
  auto limits = readText("/proc/" + std::to_string(server.pid()) + "/limits");
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +500 +500"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  std::string out = server.output();
  size_t first = out.find("devices need about");
  EXPECT_EQ(out.find("devices need about", first + 1), std::string::npos) << "warned more than once";
}

TEST(Pernusrv, StartsMakesItsFilesAndStopsOnSignal) {
  TempDir dir;
  std::string home = dir / "a/b/home";
  BackgroundProcess server({kServer, "--use-ram-db", "--home", home, "--listen-insecure"}, dir / "server.log",
                           {"PERNU_ADMIN_PASSWORD=first-password"});
  ASSERT_TRUE(server.waitForOutput("Serving GUI/API over plain HTTP")) << server.output();

  struct stat st;
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"system-id.pem", "https-cert.pem", "https-key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(home + "/" + f)) << f;
  }
  std::string key = readText(home + "/system-id.pem");

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_THAT(server.output(), HasSubstr("Received signal 15, stopping"));
  // The store saved itself on the way out: the seeded administrator is in the snapshot.
  auto snapshot = runProcess({"gzip", "-dc", home + "/pernu.db"});
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_THAT(snapshot.out, HasSubstr("\"users\":{\"admin\":{\"username\":\"admin\""));

  // A second start reuses the key and certificate.
  std::string cert = readText(home + "/https-cert.pem");
  BackgroundProcess again({kServer, "--use-ram-db", "--home", home}, dir / "again.log");
  // Not "starting": a signal before the server handles signals would end it with the default action.
  ASSERT_TRUE(again.waitForOutput("API listening on ")) << again.output();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_THAT(again.output(), ::testing::Not(HasSubstr("Creating a new HTTPS certificate")));
  EXPECT_EQ(readText(home + "/system-id.pem"), key);
  EXPECT_EQ(readText(home + "/https-cert.pem"), cert);
}

TEST(Pernusrv, WithoutTheInMemoryStoreTheDatabaseIsRequired) {
  TempDir home;
  auto r = runProcess({kServer, "--home", home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(" Database: "));
}

// An Elasticsearch URL that cannot be used ends the start, with the reason.
TEST(Pernusrv, AnElasticsearchThatCannotBeUsedEndsTheStart) {
  TempDir home;
  struct Case {
    std::string url, reason;
  } cases[] = {{"http://127.0.0.1:9", "dial tcp 127.0.0.1:9"}, {"elastic:9200", "unsupported URL \"elastic:9200\": http:// or https:// expected"}};
  for (const auto& c : cases) {
    auto r = runProcess({kServer, "--home", home.path(), "--use-ram-db", "--listen-address", "127.0.0.1:0",
                         "--elastic-url", c.url});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr(" Initializing ElasticSearch client: " + c.reason));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("API listening")));
  }
}

// A home directory whose store holds two devices and one template.
void fillStore(const std::string& home) {
  auto store = ramDB::open({.snapshotPath = home + "/pernu.db", .adminPassword = "pw"});
  std::thread loop([store] { store->serveOnThisThread(); });
  for (const char* id : {"DEV-B", "DEV-A"}) {
    Device d;
    d.DeviceID = id;
    d.APIKey = "k";
    d.APIPort = 8384;
    store->SetDevice(d);
  }
  store->SetDeviceTag("DEV-A", "office");
  store->SetTemplate(Template{0, "base", 1, "options.globalAnnounceEnabled", "set", "false", {}, {}, {}});
  store->Stop();
  loop.join();
}

TEST(Pernusrv, BackupWritesDevicesTemplatesAndTheAdministrator) {
  TempDir home;
  fillStore(home.path());
  std::string target = home / "backup.bin";
  auto r = runProcess({kServer, "--use-ram-db", "--home", home.path(), "--backup-to", target});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, EndsWith("Created backup in \"" + target + "\"\n"));

  auto raw = runProcess({"gzip", "-dc", target});
  ASSERT_EQ(raw.status, 0);
  auto decoded = runProcess(
      {"protoc", "-I" PERNU_SOURCE_DIR "/src/storage", "-I/usr/include", "--decode=Backup", "db.proto"}, {},
      raw.out);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string& text = decoded.out;
  EXPECT_THAT(text, StartsWith("version: \"1.0.2\"\ncreated {\n"));
  auto a = text.find("device_id: \"DEV-A\"");
  auto b = text.find("device_id: \"DEV-B\"");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_THAT(text, HasSubstr("tags: \"office\""));
  EXPECT_THAT(text, HasSubstr("templates {\n  id: 1\n  label: \"base\"\n  priority: 1\n"));
  EXPECT_THAT(text, HasSubstr("users {\n  username: \"admin\"\n  hash: \"$2b$10$"));
  // Nothing else ran: no API, no pollers.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Serving")));
}

// Taking a backup changes nothing: both snapshot generations stay as they were, also when the
// administrator option would seed an account.
TEST(Pernusrv, BackupLeavesTheSnapshotFilesAlone) {
  TempDir home;
  fillStore(home.path());
  writeText(home / "pernu.db.0", "the older generation");
  std::string current = readText(home / "pernu.db");
  auto r = runProcess({kServer, "--use-ram-db", "--home", home.path(), "--admin-password", "other-password",
                       "--backup-to", home / "backup.bin"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readText(home / "pernu.db"), current);
  EXPECT_EQ(readText(home / "pernu.db.0"), "the older generation");
  EXPECT_FALSE(std::filesystem::exists(home / "pernu.db.tmp"));
}

TEST(Pernusrv, BackupIntoAMissingDirectoryFails) {
  TempDir home;
  std::string target = home / "missing/backup.bin";
  auto r = runProcess({kServer, "--use-ram-db", "--home", home.path(), "--backup-to", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, EndsWith("\nCreate backup: open " + target + ": no such file or directory\n"));
}

TEST(Pernusrv, PollsTheDevicesOfItsStore) {
  TempDir dir;
  testing::ScriptedDevice device(dir.path());
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  Device d;
  d.DeviceID = "DEV-1";
  d.APIAddress = "127.0.0.1";
  d.APIPort = device.port();
  d.APIKey = "the-key";
  testing::writeStoreWithDevices(home + "/pernu.db", {d});
  // The controller looks at the store every 15 s; the first poll follows within the interval.
  BackgroundProcess server({kServer, "--use-ram-db", "--home", home, "--check-interval", "1s",
                            "--disable-v4-disco", "--disable-v6-disco"},
                           dir / "server.log");
  ASSERT_TRUE(
      server.waitForOutput("Error cleared for DEV-1 (prevously starting up)", std::chrono::seconds(40)))
      << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
  auto snapshot = runProcess({"gzip", "-dc", home + "/pernu.db"});
  SCOPED_TRACE(server.output());
  EXPECT_THAT(snapshot.out,
              HasSubstr("\"deviceStatus\":{\"DEV-1\":{\"myID\":\"DEV-1\",\"alloc\":5000000000"));
  EXPECT_THAT(snapshot.out, HasSubstr("\"label\":\"fake \\u003cone\\u003e\""));
}

}  // namespace
}  // namespace pernu
