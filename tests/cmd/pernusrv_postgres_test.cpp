// The server on PostgreSQL as an operator runs it: sessions and tokens across restarts, the start-up
// failures, a database that stops answering or ends its backends, a fleet moved between stores by
// backup and restore, and several servers sharing a fleet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "engine/fleet_share.hpp"
#include "support/curl.hpp"
#include "support/postgres.hpp"
#include "support/running_server.hpp"
#include "support/scripted_device.hpp"
#include "support/tcp_proxy.hpp"

namespace pernu {
namespace {

using testing::curl;
using ::testing::HasSubstr;
using testing::postgresStore;
using testing::RunningServer;
using testing::runProcess;
using testing::sharedPostgres;
using testing::TempDir;

std::string sql(const std::string& database, const std::string& statement) {
  return sharedPostgres().psql(database, statement);
}

TEST(PernusrvPostgres, SessionsAndTokensSurviveARestart) {
  TempDir dir;
  std::string database = sharedPostgres().createDatabase();
  std::string jar = dir / "jar", csrf, bearer;
  {
    RunningServer server(dir, {}, {}, postgresStore(database));
    auto login = curl(dir, {"-c", jar, "-d", R"({"username":"admin","password":"admin-password"})",
                            server.url("/api/v1/login")});
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\"")));
    bearer = "Authorization: Bearer " + std::string(m[1]);
    ASSERT_TRUE(std::regex_search(login.headers, m, std::regex("pernu-csrf-token=([0-9a-f]{64})")));
    csrf = "X-CSRF-Token: " + std::string(m[1]);
    // The row holds the values; the cookie only the key, so it does not carry the CSRF token.
    EXPECT_EQ(sql(database, "SELECT count(*) FROM http_sessions WHERE expires_on > now() + interval '29 days'"), "1");
    ASSERT_TRUE(std::regex_search(login.headers, m, std::regex("pernu-session=([^;]+);")));
    EXPECT_THAT(std::string(m[1]), ::testing::Not(HasSubstr(csrf.substr(14))));
    EXPECT_EQ(server.stop(), 0);
  }
  // An expired row is removed when the server starts.
  sql(database, "INSERT INTO http_sessions (key, data, modified_on, expires_on) VALUES ('old', 'x', now(), now() - "
                "interval '1 second')");

  RunningServer again(dir, {}, {}, postgresStore(database));
  EXPECT_EQ(sql(database, "SELECT count(*) FROM http_sessions"), "1");
  auto user = curl(dir, {"-b", jar, "-H", csrf, again.url("/api/v1/user")});
  EXPECT_EQ(user.status, 200) << user.body;
  EXPECT_THAT(user.body, HasSubstr("\"username\": \"admin\""));
  EXPECT_EQ(curl(dir, {"-b", jar, again.url("/api/v1/user")}).status, 401);
  EXPECT_EQ(curl(dir, {"-H", bearer, again.url("/api/v1/user")}).status, 200);

  std::filesystem::copy_file(jar, jar + ".before");
  EXPECT_EQ(curl(dir, {"-b", jar, "-c", jar, "-H", csrf, "-X", "POST", again.url("/api/v1/logout")}).status, 200);
  EXPECT_EQ(curl(dir, {"-b", jar, "-H", csrf, again.url("/api/v1/user")}).status, 401);
  EXPECT_EQ(curl(dir, {"-b", jar + ".before", "-H", csrf, again.url("/api/v1/user")}).status, 401);
  EXPECT_EQ(sql(database, "SELECT count(*) FROM http_sessions"), "0");  // logout deleted the row
  EXPECT_EQ(again.stop(), 0);
}

// Behind a load balancer the servers of a shared fleet take turns answering one operator: a login
// on one is good on every other, which adopted the key the first stored in the database.
TEST(PernusrvPostgres, ALoginOnOneServerOfASharedFleetIsGoodOnTheOthers) {
  TempDir dir, homeA, homeB;
  std::string database = sharedPostgres().createDatabase();
  auto shared = [](const std::string& name) {
    return std::vector<std::string>{"--fleet-share", "--fleet-server-name", name};
  };
  RunningServer a(homeA, shared("a"), {}, postgresStore(database));
  RunningServer b(homeB, shared("b"), {}, postgresStore(database));
  std::string jar = dir / "jar";
  auto login = curl(dir, {"-c", jar, "-d", R"({"username":"admin","password":"admin-password"})",
                          a.url("/api/v1/login")});
  ASSERT_EQ(login.status, 200) << login.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\"")));
  std::string bearer = "Authorization: Bearer " + std::string(m[1]);
  ASSERT_TRUE(std::regex_search(login.headers, m, std::regex("pernu-csrf-token=([0-9a-f]{64})")));
  std::string csrf = "X-CSRF-Token: " + std::string(m[1]);

  for (RunningServer* server : {&a, &b}) {
    EXPECT_EQ(curl(dir, {"-b", jar, "-H", csrf, server->url("/api/v1/user")}).status, 200);
    EXPECT_EQ(curl(dir, {"-H", bearer, server->url("/api/v1/user")}).status, 200);
  }
  EXPECT_THAT(b.process().output(), HasSubstr("Using the fleet's system key from the database"));
  EXPECT_THAT(a.process().output(), ::testing::Not(HasSubstr("Using the fleet's system key")));
  // A server outside the sharing keeps its own key, and with it its own sessions.
  EXPECT_EQ(b.stop(), 0);
  RunningServer alone(homeB, {}, {}, postgresStore(database));
  EXPECT_EQ(curl(dir, {"-H", bearer, alone.url("/api/v1/user")}).status, 401);
  EXPECT_EQ(alone.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

// The database stops answering without closing its connections (a paused proxy between them):
// requests fail within the time-outs instead of hanging, and the API and the pollers' writes work
// again once it answers. Stopping while it does not answer, a second signal ends the server.
TEST(PernusrvPostgres, ADatabaseThatStopsAnsweringIsSurvived) {
  TempDir dir;
  std::string database = sharedPostgres().createDatabase();
  testing::ScriptedDevice device(dir.path());
  testing::TcpProxy proxy(sharedPostgres().port);
  std::vector<std::string> store = postgresStore(database);
  store[1] = "127.0.0.1:" + std::to_string(proxy.port());
  RunningServer server(dir, {"--check-interval", "1s", "--postgres-statement-timeout", "10s"}, {}, store);
  std::string bearer = testing::bearerHeader(dir, server.url(""), "admin", "admin-password");
  ASSERT_FALSE(bearer.empty());
  ASSERT_EQ(curl(dir, {"-H", bearer, "-X", "PUT", "-d",
                       R"({"apiAddress":"127.0.0.1","apiPort":)" + std::to_string(device.port()) +
                           R"(,"apiKey":"the-key"})",
                       server.url("/api/v1/devices/DEV-1")})
                .status,
            200);
  auto writtenAfter = [&](const std::string& since) {
    return sql(database, "SELECT count(*) FROM device_status WHERE updated_at > '" + since + "'") != "0";
  };
  auto waitForWriteAfter = [&](const std::string& since) {
    for (int i = 0; i < 300 && !writtenAfter(since); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return writtenAfter(since);
  };
  ASSERT_TRUE(waitForWriteAfter("-infinity")) << "polled and written";

  using Clock = std::chrono::steady_clock;
  proxy.pause();
  auto asked = Clock::now();
  auto during = curl(dir, {"--max-time", "60", "-H", bearer, server.url("/api/v1/devices")});
  double failedAfter = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_EQ(during.status, 500) << "an answer, not a hang: " << during.body;
  std::printf("request while the database did not answer: %d after %.1f s\n", during.status, failedAfter);

  std::string resumedAt = sql(database, "SELECT now()");
  proxy.resume();
  auto resumed = Clock::now();
  while (curl(dir, {"--max-time", "60", "-H", bearer, server.url("/api/v1/devices")}).status != 200 &&
         Clock::now() - resumed < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double apiBack = std::chrono::duration<double>(Clock::now() - resumed).count();
  EXPECT_TRUE(waitForWriteAfter(resumedAt)) << "the pollers write again";
  double writesBack = std::chrono::duration<double>(Clock::now() - resumed).count();
  std::printf("after the database answered again: first API success %.1f s, first poll write %.1f s\n",
              apiBack, writesBack);


  // Stopping while the database does not answer: the queued writes wait for it, up to their limit,
  // and a second signal ends the server at once.
  proxy.pause();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // polls queue writes that cannot land
  server.process().signal(SIGTERM);
  ASSERT_TRUE(server.process().waitForOutput("Received signal 15, stopping"));
  EXPECT_EQ(server.process().wait(std::chrono::seconds(3)), -2) << "waits for its writes";
  server.process().signal(SIGTERM);
  int status = server.process().wait(std::chrono::seconds(5));
  EXPECT_TRUE(status == 1 || status == 128 + SIGTERM) << status;
}

// The database's backends are ended again and again under a stream of API requests (an operator's
// pg_terminate_backend, a restart's): none of the requests fails.
TEST(PernusrvPostgres, EndedBackendsCostNoRequest) {
  TempDir dir;
  std::string database = sharedPostgres().createDatabase();
  RunningServer server(dir, {}, {}, postgresStore(database));
  std::string bearer = testing::bearerHeader(dir, server.url(""), "admin", "admin-password");
  ASSERT_EQ(
      curl(dir, {"-H", bearer, "-X", "PUT", "-d", R"({"apiKey":"k"})", server.url("/api/v1/devices/DEV-1")})
          .status,
      200);
  std::atomic<bool> ending{true};
  std::thread ender([&] {
    while (ending) {
      sql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
                          "' AND application_name = 'pernusrv'");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::vector<int> statuses;
  for (int i = 0; i < 40; ++i) {
    auto got = curl(dir, {"-H", bearer, server.url("/api/v1/devices/DEV-1")});
    statuses.push_back(got.status);
    if (got.status != 200) ADD_FAILURE() << got.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ending = false;
  ender.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 40) << ::testing::PrintToString(statuses);
  EXPECT_EQ(server.stop(), 0);
}

TEST(PernusrvPostgres, ADatabaseThatCannotServeEndsTheStart) {
  TempDir dir;
  auto unreachable = runProcess({testing::kServerBinary, "--home", dir / "home", "--postgres-host", "127.0.0.1:1",
                                 "--postgres-password", "x"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(unreachable.out, ::testing::ContainsRegex(" Database: Device schema: [^\n]*127\\.0\\.0\\.1"));

  // Something else under the session table's name.
  std::string database = sharedPostgres().createDatabase();
  sql(database, "CREATE VIEW http_sessions AS SELECT 1 AS x");
  std::vector<std::string> argv = {testing::kServerBinary, "--home", dir / "home"};
  for (const auto& a : postgresStore(database)) argv.push_back(a);
  auto sessions = runProcess(argv);
  EXPECT_EQ(sessions.status, 1);
  EXPECT_THAT(sessions.out,
              HasSubstr(" Database session store: Unable to create http_sessions table in the database: "));
}

// A fleet written on one database, backed up, and restored into a fresh database and into the
// in-memory store: every store answers the device and template lists alike.
TEST(PernusrvPostgres, BackupAndRestoreMoveAFleetBetweenStores) {
  TempDir dir;
  std::string source = sharedPostgres().createDatabase(), target = sharedPostgres().createDatabase();
  std::string devices, templates;
  {
    RunningServer server(dir, {}, {}, postgresStore(source));
    std::string bearer = testing::bearerHeader(dir, server.url(""), "admin", "admin-password");
    auto put = [&](const std::string& path, const std::string& body, const char* method = "PUT") {
      auto r = curl(dir, {"-H", bearer, "-X", method, "-d", body, server.url(path)});
      EXPECT_LT(r.status, 300) << path << ": " << r.body;
    };
    put("/api/v1/devices/DEVICE-B", R"({"apiKey":"kb","apiPort":8384,"apiAddress":"10.0.0.2","label":"b"})");
    put("/api/v1/devices/DEVICE-A", R"({"apiKey":"ka","apiPort":8385})");
    put("/api/v1/devices/DEVICE-A/tags/zeta", "");
    put("/api/v1/devices/DEVICE-A/tags/alpha", "");
    put("/api/v1/templates", R"({"label":"gone","priority":1,"key":"options","op":"remove"})", "POST");
    put("/api/v1/templates/1", "", "DELETE");
    put("/api/v1/templates", R"({"label":"kept","priority":5,"key":"options.x","op":"set","template":"1"})", "POST");
    put("/api/v1/templates/2/tags/alpha", "");
    devices = curl(dir, {"-H", bearer, server.url("/api/v1/devices")}).body;
    templates = curl(dir, {"-H", bearer, server.url("/api/v1/templates")}).body;
    EXPECT_THAT(devices, HasSubstr("\"tags\": [\n            \"alpha\",\n            \"zeta\"\n        ]"));
    EXPECT_THAT(templates, HasSubstr("\"id\": 2"));
    // Each change has its entry in the database's audit trail, newest first.
    auto audit =
        nlohmann::json::parse(curl(dir, {"-H", bearer, server.url("/api/v1/audit?actor=admin")}).body);
    std::vector<std::string> changes;
    for (const auto& e : audit) {
      if (e["action"] != "login.succeeded")
        changes.push_back(e["action"].get<std::string>() + " " + e["target"].get<std::string>());
    }
    EXPECT_THAT(changes, ::testing::ElementsAre("template.tagged 2", "template.created 2",
                                                "template.deleted 1", "template.created 1",
                                                "device.tagged DEVICE-A", "device.tagged DEVICE-A",
                                                "device.created DEVICE-A", "device.created DEVICE-B"));
    EXPECT_EQ(server.stop(), 0);
  }
  std::string file = dir / "fleet.backup";
  auto run = [&](const std::vector<std::string>& store, std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::kServerBinary, "--home", dir / "home"};
    argv.insert(argv.end(), store.begin(), store.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  };
  auto backup = run(postgresStore(source), {"--backup-to", file});
  ASSERT_EQ(backup.status, 0) << backup.out;
  EXPECT_THAT(backup.out, HasSubstr("Created backup in \"" + file + "\"\n"));

  auto restored = run(postgresStore(target), {"--restore-from", file});
  ASSERT_EQ(restored.status, 0) << restored.out;
  EXPECT_THAT(restored.out, HasSubstr("Restored 2 devices, 1 templates and 1 users from \"" + file + "\"\n"));
  auto refused = run(postgresStore(target), {"--restore-from", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("Restore backup: the store already holds 2 devices and 1 templates; "
                                     "--restore-force writes the backup over them\n"));
  EXPECT_EQ(run(postgresStore(target), {"--restore-from", file, "--restore-force"}).status, 0);
  auto damaged = run(postgresStore(target), {"--restore-from", dir / "home/system-id.pem", "--restore-force"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_THAT(damaged.out, HasSubstr("Restore backup: reading "));

  std::string ramHome = dir / "ram";
  auto intoRam = runProcess({testing::kServerBinary, "--home", ramHome, "--use-ram-db", "--restore-from", file});
  ASSERT_EQ(intoRam.status, 0) << intoRam.out;

  struct Target {
    std::string name;
    std::string home;
    std::vector<std::string> store;
  } targets[] = {{"PostgreSQL", "restored", postgresStore(target)}, {"in memory", "ram", testing::ramStore()}};
  for (const auto& t : targets) {
    std::filesystem::create_directories(dir / t.home);
    TempDir scratch;
    std::filesystem::rename(dir / t.home, scratch / "home");
    RunningServer server(scratch, {}, {}, t.store);
    std::string bearer = testing::bearerHeader(scratch, server.url(""), "admin", "admin-password");
    EXPECT_EQ(curl(scratch, {"-H", bearer, server.url("/api/v1/devices")}).body, devices) << t.name;
    EXPECT_EQ(curl(scratch, {"-H", bearer, server.url("/api/v1/templates")}).body, templates) << t.name;
    // New templates are numbered after the restored ones.
    auto created = curl(scratch, {"-H", bearer, "-X", "POST", "-d", R"({"label":"new","op":"remove"})",
                                  server.url("/api/v1/templates")});
    EXPECT_THAT(created.body, HasSubstr("\"id\": 3")) << t.name;
    // The restore is recorded in the store it wrote, with the backup's counts.
    auto restores =
        nlohmann::json::parse(curl(scratch, {"-H", bearer, server.url("/api/v1/audit?actor=restore")}).body);
    ASSERT_FALSE(restores.empty()) << t.name;
    EXPECT_EQ(restores.back()["action"], "backup.restored") << t.name;
    EXPECT_EQ(restores.back()["target"], file) << t.name;
    EXPECT_EQ(restores.back()["details"]["devices"], 2) << t.name;
    EXPECT_EQ(server.stop(), 0);
  }
}

// Three servers on one database split the fleet by rendezvous hashing; a killed server's devices
// go to the others once its heartbeat ages out, a new server takes its share, and a server that
// stops leaves at once.
TEST(PernusrvPostgres, ServersOnOneDatabaseShareTheFleet) {
  TempDir dir;
  std::string database = sharedPostgres().createDatabase();
  {
    RunningServer first(dir, {}, {}, postgresStore(database));  // makes the schema
    EXPECT_EQ(first.stop(), 0);
  }
  // Devices that answer nothing: each server's share shows in its count of polled devices.
  std::vector<std::string> ids;
  std::string values;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("DEVICE-" + std::to_string(i));
    values += std::string(values.empty() ? "" : ",") + "('" + ids.back() + "', 'k', 1, '127.0.0.1', now(), now())";
  }
  sql(database, "INSERT INTO devices (device, api_key, api_port, address, created_at, updated_at) VALUES " + values);

  std::map<std::string, std::unique_ptr<TempDir>> homes;
  std::map<std::string, std::unique_ptr<RunningServer>> servers;
  auto start = [&](const std::string& name) {
    homes[name] = std::make_unique<TempDir>();
    servers[name] = std::make_unique<RunningServer>(
        *homes[name], std::vector<std::string>{"--fleet-share", "--fleet-server-name", name, "--check-interval", "1s"},
        std::vector<std::string>{}, postgresStore(database));
  };
  auto polled = [&](const std::string& name) {
    auto metrics = curl(*homes[name], {servers[name]->url("/metrics")}).body;
    std::smatch m;
    return std::regex_search(metrics, m, std::regex("\npernu_poller_num_devices ([0-9]+)")) ? std::stoi(m[1]) : -1;
  };
  // Waits (up to 40 s: a listing every 15 s) until every live server polls its rendezvous share.
  auto waitForShares = [&](const std::vector<std::string>& live) {
    std::map<std::string, int> expected, seen;
    for (const auto& id : ids) ++expected[rendezvousOwner(live, id)];
    for (int i = 0; i < 80; ++i) {
      seen.clear();
      for (const auto& name : live) seen[name] = polled(name);
      if (seen == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(seen, expected);
    for (const auto& name : live) EXPECT_GT(expected[name], 0) << name;
  };
  for (const char* name : {"s1", "s2", "s3"}) start(name);
  waitForShares({"s1", "s2", "s3"});
  EXPECT_EQ(sql(database, "SELECT string_agg(name, ',' ORDER BY name) FROM servers"), "s1,s2,s3");

  kill(servers["s2"]->process().pid(), SIGKILL);  // no goodbye: its heartbeat ages out
  waitForShares({"s1", "s3"});

  start("s4");
  waitForShares({"s1", "s3", "s4"});
  // The diagnostics page lists the live servers.
  std::string bearer = testing::bearerHeader(*homes["s3"], servers["s3"]->url(""), "admin", "admin-password");
  auto page = curl(*homes["s3"], {"-H", bearer, servers["s3"]->url("/debug/pprof/")}).body;
  EXPECT_THAT(page, HasSubstr("Fleet servers (this one is s3)\n  s1\t"));
  EXPECT_THAT(page, HasSubstr("\n  s4\t"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("\n  s2\t")));

  EXPECT_EQ(servers["s1"]->stop(), 0);  // leaves the table
  EXPECT_EQ(sql(database, "SELECT string_agg(name, ',' ORDER BY name) FROM servers"), "s2,s3,s4");
  waitForShares({"s3", "s4"});
  EXPECT_THAT(servers["s3"]->process().output(), HasSubstr("Sharing the fleet as \"s3\""));
}

}  // namespace
}  // namespace pernu
