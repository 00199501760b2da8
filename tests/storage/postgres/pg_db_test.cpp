#include "storage/postgres/pg_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/digest.hpp"
#include "core/http_url.hpp"
#include "storage/db_contract.hpp"
#include "metrics/catalogue.hpp"
#include "metrics/registry.hpp"
#include "storage/at_once.hpp"
#include "storage/postgres/pg_fleet.hpp"
#include "support/pg_open_together.hpp"
#include "support/postgres.hpp"
#include "support/run_awaitable.hpp"

namespace pernu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::sharedPostgres;

pgDB::Options optionsFor(const std::string& database, std::function<Time()> now = [] { return Time::now(); }) {
  const auto& server = sharedPostgres();
  pgDB::Options o;
  o.connection = {.host = server.hostPort(), .database = database, .user = "postgres", .password = server.password,
                  .sslMode = "disable"};
  o.maxConnections = 4;
  o.now = std::move(now);
  return o;
}

testing::StoreUnderTest openPgDb(const testing::StoreSetup& setup) {
  auto options = optionsFor(sharedPostgres().createDatabase(), setup.now);
  options.adminPassword = setup.adminPassword;
  auto store = pgDB::open(options);
  if (!store) throw std::runtime_error(store.error().text());
  return {store.value(), [] {}, testing::StoreKind::postgres};
}

using testing::DbContract;
INSTANTIATE_TEST_SUITE_P(PgDb, DbContract, ::testing::Values(testing::StoreFactory(openPgDb)),
                         [](const auto&) { return std::string("pgDB"); });

class PgDb : public ::testing::Test {
 protected:
  std::shared_ptr<pgDB> open(const std::string& adminPassword = "") {
    auto options = optionsFor(database);
    options.adminPassword = adminPassword;
    auto store = pgDB::open(options);
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.ok() ? store.value() : nullptr;
  }
  std::string sql(const std::string& statement) { return sharedPostgres().psql(database, statement); }

  std::string database = sharedPostgres().createDatabase();
};

TEST_F(PgDb, ASecondStartFindsItsSchemaAndKeepsTheAdministrator) {
  auto first = open("first-password");
  ASSERT_TRUE(first);
  std::string indexes =
      "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE indexname LIKE 'ix%' OR indexname "
      "LIKE 'uix%'";
  EXPECT_EQ(sql(indexes),
            "ix_audit_entries_at,ix_device_folder_summaries_folder,uix_device_config_stage,uix_device_folder_"
            "summaries,uix_device_tags,"
            "uix_rollouts_active_template,uix_template_tags");
  auto second = open("second-password");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Authenticate("admin", "first-password"));
  EXPECT_TRUE(second->Authenticate("admin", "second-password"));
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(sql("SELECT name || ' ' || admin FROM users"), "Admin Istrator true");
}

TEST_F(PgDb, TheSchemaHasTheSpecifiedColumns) {
  ASSERT_TRUE(open());
  EXPECT_EQ(sql("SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable, ',' ORDER BY "
                "ordinal_position) FROM information_schema.columns WHERE table_name='devices'"),
            "id:integer:NO,device:text:NO,api_key:text:NO,api_port:integer:NO,address:text:NO,label:text:NO,"
            "created_at:timestamp with time zone:NO,updated_at:timestamp with time zone:NO");
  EXPECT_EQ(sql("SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable, ',' ORDER BY "
                "ordinal_position) FROM information_schema.columns WHERE table_name='device_errors'"),
            "id:integer:NO,device_id:bigint:YES,error:text:YES,created_at:timestamp with time zone:NO,"
            "updated_at:timestamp with time zone:NO");
  EXPECT_EQ(sql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables WHERE "
                "table_schema='public'"),
            "audit_entries,device_configurations,device_errors,device_folder_summaries,device_status,device_"
            "tags,device_versions,"
            "devices,folder_errors,folder_labels,leases,notification_rules,notification_states,"
            "poll_targets_version,reset_tokens,rollouts,tags,template_tags,templates,users");
}

TEST_F(PgDb, DeletingADeviceCascadesAndItsIdIsLookedUpAgain) {
  auto store = open();
  Device d;
  d.DeviceID = "D1";
  store->SetDevice(d);
  store->SetDeviceTag("D1", "t");
  store->SetDeviceConfig("D1", "polled", "{}", false);
  store->SetDeviceError("D1", Error());
  store->SetDeviceFolderErrors({"D1", "f", {{"e", "p"}}});
  ASSERT_FALSE(store->DeleteDevice("D1"));
  for (const char* table : {"device_tags", "device_configurations", "device_errors", "folder_errors"}) {
    EXPECT_EQ(sql(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // The same device added again has a new row id; the cache must not hold the old one.
  store->SetDevice(d);
  DeviceStatus st;
  st.Device = "D1";
  EXPECT_FALSE(store->SetDeviceStatus(st));
  EXPECT_TRUE(store->GetDeviceStatus("D1").ok());
}

// Servers that start together on a new database each find the schema whole, and share one version
// of the devices to poll: a change made through one moves what the others read, and a restore
// moves it once however many devices it writes (its one transaction would otherwise pile up a row
// version per device on the version's row).
TEST_F(PgDb, ServersStartingTogetherShareOnePollTargetsVersion) {
  std::vector<std::shared_ptr<pgDB>> stores(3);
  {
    std::vector<std::thread> starting;
    for (auto& store : stores) starting.emplace_back([&] { store = open(); });
    for (auto& t : starting) t.join();
  }
  for (const auto& store : stores) ASSERT_TRUE(store);
  auto version = [&](size_t k) { return stores[k]->PollTargetsVersion().value(); };
  int64_t before = version(1);
  Device d;
  d.DeviceID = "D1";
  ASSERT_FALSE(stores[0]->SetDevice(d));
  EXPECT_NE(version(1), before);

  before = version(0);
  Backup backup;
  for (int i = 0; i < 2000; ++i) backup.Devices.push_back(Device{.DeviceID = "R" + std::to_string(i)});
  ASSERT_FALSE(stores[2]->Restore(backup));
  EXPECT_EQ(version(0), before + 1);
  EXPECT_EQ(sql("SELECT count(*) FROM devices"), "2001");
}

// The pollers' writes are queued and land in the order written, also past a full queue, where a
// writer waits for room instead of overtaking the writes queued before its own.
TEST_F(PgDb, QueuedWritesLandInTheirOrderAlsoPastAFullQueue) {
  auto store = open();
  Device d;
  d.DeviceID = "D1";
  ASSERT_FALSE(store->SetDevice(d));
  constexpr int kWrites = 5000;  // more than the queue holds: the database is slower than the loop
  std::atomic<int> outOfOrder{0};
  auto task = [&]() -> asio::awaitable<void> {
    for (int n = 1; n <= kWrites; ++n) {
      auto write = [store, n, &outOfOrder] {
        auto before = store->GetDeviceStatus("D1");
        if (n > 1 && (!before.ok() || before->Uptime != n - 1)) ++outOfOrder;
        DeviceStatus st;
        st.Device = "D1";
        st.Uptime = n;
        store->SetDeviceStatus(st);
      };
      co_await queueWrite(store, std::move(write));
    }
  };
  testing::runAwaitable(task());
  store->flushWrites();
  EXPECT_EQ(outOfOrder, 0);
  auto st = store->GetDeviceStatus("D1");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->Uptime, kWrites);
}

// The queued writes go to the database in batches; a write the database refuses is logged and
// loses none of the writes around it.
TEST_F(PgDb, AQueuedWriteRefusedIsLoggedAndLosesNoOther) {
  auto store = open();
  Device d;
  d.DeviceID = "D1";
  ASSERT_FALSE(store->SetDevice(d));
  auto status = [store](int64_t uptime) {
    return [store, uptime] {
      DeviceStatus st;
      st.Device = "D1";
      st.Uptime = uptime;
      store->SetDeviceStatus(st);
    };
  };
  DeviceFolderSummary refused;
  refused.Device = "D1";
  refused.Folder = std::string("bad\0", 4);  // PostgreSQL takes no NUL in a text
  ::testing::internal::CaptureStdout();
  auto task = [&]() -> asio::awaitable<void> {
    // Named, not built inside the awaited expressions (g++ 12 mishandles such temporaries).
    auto first = status(1);
    auto summary = [store, refused] { store->SetDeviceFolderSummary(refused); };
    auto last = status(2);
    co_await queueWrite(store, std::move(first));
    co_await queueWrite(store, std::move(summary));
    co_await queueWrite(store, std::move(last));
  };
  testing::runAwaitable(task());
  store->flushWrites();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("Queued store writes failed: 1, the first: SetDeviceFolderSummary: invalid byte sequence"));
  auto st = store->GetDeviceStatus("D1");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->Uptime, 2);
  EXPECT_EQ(sql("SELECT count(*) FROM device_folder_summaries"), "0");
}

TEST_F(PgDb, QueuedWritesLandBeforeTheirDeviceIsDeleted) {
  auto store = open();
  Device d;
  d.DeviceID = "D1";
  ASSERT_FALSE(store->SetDevice(d));
  auto task = [&]() -> asio::awaitable<void> {
    for (int n = 0; n < 500; ++n) {
      auto write = [store, n] { store->SetDeviceFolderErrors({"D1", "f" + std::to_string(n), {{"e", "p"}}}); };
      co_await queueWrite(store, std::move(write));
    }
  };
  testing::runAwaitable(task());
  ASSERT_FALSE(store->DeleteDevice("D1"));
  EXPECT_EQ(sql("SELECT count(*) FROM folder_errors"), "0");
}

TEST_F(PgDb, FolderErrorsAreReplacedInOneTransaction) {
  auto store = open();
  ASSERT_FALSE(store->SetDeviceFolderErrors({"D", "f", {{"old", "p"}}}));
  // A text PostgreSQL refuses (a NUL byte) in the middle of the list: nothing changes.
  Error failed = store->SetDeviceFolderErrors({"D", "f", {{"new", "p"}, {std::string("bad\0", 4), "p"}}});
  EXPECT_THAT(failed.text(), HasSubstr("invalid byte sequence"));
  EXPECT_EQ(sql("SELECT string_agg(error, ',') FROM folder_errors"), "old");
  ASSERT_FALSE(store->SetDeviceFolderErrors({"D", "f", {}}));
  EXPECT_EQ(sql("SELECT count(*) FROM folder_errors"), "0");
  // The connection is usable after the rollback.
  EXPECT_FALSE(store->SetDeviceFolderErrors({"D", "f", {{"a", "1"}, {"b", "2"}}}));
  auto counts = store->CountDeviceFolderErrors();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.value()["D"]["f"], 2);
}

TEST_F(PgDb, AResetTokenLogsInOnceUnderConcurrentUse) {
  auto store = open();
  for (int round = 0; round < 10; ++round) {
    std::string token = *store->NewResetToken("alice");
    std::atomic<int> passed{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&] {
        if (store->CheckResetToken(token).ok()) ++passed;
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(passed.load(), 1) << "round " << round;
  }
}

TEST_F(PgDb, AnExpiredTokenIsRemovedWhenAnyTokenIsCheckedOrMade) {
  auto store = open();
  std::string token = *store->NewResetToken("bob");
  sql("UPDATE reset_tokens SET created_at = created_at - interval '25 hours'");
  auto r = store->CheckResetToken(token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CheckResetToken: sql: no rows in result set");
  EXPECT_EQ(sql("SELECT count(*) FROM reset_tokens"), "0");

  // A stream of requests keeps only the day's tokens.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->NewResetToken("bob").ok());
  sql("UPDATE reset_tokens SET created_at = created_at - interval '25 hours'");
  ASSERT_TRUE(store->NewResetToken("bob").ok());
  EXPECT_EQ(sql("SELECT count(*) FROM reset_tokens"), "1");
}

// The table holds digests: its rows open no account. A token an earlier server kept as text still
// works once, after the schema turned it into its digest.
TEST_F(PgDb, ResetTokensAreKeptAsDigests) {
  {
    auto store = open();
    std::string token = *store->NewResetToken("alice");
    EXPECT_EQ(sql("SELECT token FROM reset_tokens"), sha256Hex(token));
    EXPECT_FALSE(store->CheckResetToken(sha256Hex(token)).ok());
    EXPECT_EQ(*store->CheckResetToken(token), "alice");
  }
  std::string earlier = tokenString();
  sql("INSERT INTO reset_tokens (username, token) VALUES ('carol', '" + earlier + "')");
  auto store = open();
  EXPECT_EQ(sql("SELECT token FROM reset_tokens"), sha256Hex(earlier));
  EXPECT_EQ(*store->CheckResetToken(earlier), "carol");
  EXPECT_FALSE(store->CheckResetToken(earlier).ok());
}

TEST_F(PgDb, OperationsAreCountedUnderTheirLabels) {
  auto store = open();
  auto& ops = metrics::catalogue().dbOperations;
  double before = ops.with({"GetDevice"}).value();
  double tagsBefore = ops.with({"ListDeviceTags"}).value();
  store->GetDevice("nope");
  Device d;
  d.DeviceID = "D";
  store->SetDevice(d);
  store->GetDevice("D");
  EXPECT_EQ(ops.with({"GetDevice"}).value(), before + 2);
  EXPECT_EQ(ops.with({"ListDeviceTags"}).value(), tagsBefore + 1);  // only for a device found
  double lookups = ops.with({"getDeviceID"}).value();
  store->SetDeviceError("D", Error::make("a"));
  store->SetDeviceError("D", Error::make("b"));
  EXPECT_EQ(ops.with({"getDeviceID"}).value(), lookups + 1);  // misses only
}

// A queued write is timed until it is committed: here a table lock holds it up for a second.
TEST_F(PgDb, AQueuedWriteIsTimedUntilCommitted) {
  auto store = open();
  Device d;
  d.DeviceID = "D";
  ASSERT_FALSE(store->SetDevice(d));
  DeviceStatus status;
  status.Device = "D";
  // Prepared on the connection beforehand: preparing would wait for the lock itself.
  store->WriteWaiting([store, status] { store->SetDeviceStatus(status); });
  store->flushWrites();
  auto& durations = metrics::catalogue().dbOperationDuration.with({"SetDeviceStatus"});
  auto before = durations.snapshot();
  std::thread locker([&] {
    sql("BEGIN; LOCK TABLE device_status IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(1); COMMIT");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lock is taken
  store->WriteWaiting([store, status] { store->SetDeviceStatus(status); });
  store->flushWrites();
  locker.join();
  auto after = durations.snapshot();
  ASSERT_EQ(after.count, before.count + 1);
  EXPECT_GT(after.sum - before.sum, 0.4) << "timed until the lock let it commit";
}

// While the database refuses connections, queued writes are dropped and counted, a batch at a time
// and without a connection attempt each (a batch may still find a connection that outlived the
// refusal): every write either lands or is counted. Once the database takes connections again,
// the writes go through.
TEST_F(PgDb, QueuedWritesDuringAnOutageAreCountedAndTheNextOnesLand) {
  auto store = open();
  ASSERT_TRUE(store);
  Device d;
  d.DeviceID = "D";
  ASSERT_FALSE(store->SetDevice(d));
  const auto& failures = metrics::catalogue().dbWriteFailures.get();
  double before = failures.value();

  auto admin = [&](const std::string& statement) { sharedPostgres().psql("postgres", statement); };
  admin("ALTER DATABASE \"" + database + "\" ALLOW_CONNECTIONS false");
  admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database + "'");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kWrites = 300;
  for (int i = 0; i < kWrites; ++i) {
    DeviceFolderSummary x;
    x.Device = "D";
    x.Folder = "f" + std::to_string(i);
    store->WriteWaiting([store, x] { store->SetDeviceFolderSummary(x); });
  }
  store->flushWrites();
  admin("ALTER DATABASE \"" + database + "\" ALLOW_CONNECTIONS true");
  int landed = std::stoi(sql("SELECT count(*) FROM device_folder_summaries"));
  EXPECT_GT(failures.value() - before, 0);
  EXPECT_EQ(failures.value() - before + landed, kWrites) << "every write landed or was counted, none lost silently";

  std::this_thread::sleep_for(std::chrono::seconds(6));  // the next attempt is due
  DeviceStatus last;
  last.Device = "D";
  last.Uptime = 4242;
  store->WriteWaiting([store, last] { store->SetDeviceStatus(last); });
  store->flushWrites();
  auto status = store->GetDeviceStatus("D");
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->Uptime, 4242);
}

// Two servers on one database: one deletes a device and it is added again; the other, which knew
// the device's old row, still writes what it polls (queued and at once) and tags it.
TEST_F(PgDb, AServerWritesForADeviceAnotherDeletedAndAddedAgain) {
  auto writer = open();
  auto other = open();
  ASSERT_TRUE(writer && other);
  Device d;
  d.DeviceID = "D";
  ASSERT_FALSE(writer->SetDevice(d));
  DeviceStatus status;
  status.Device = "D";
  status.Uptime = 1;
  ASSERT_FALSE(writer->SetDeviceStatus(status));  // the writer now knows D's row

  ASSERT_FALSE(other->DeleteDevice("D"));
  ASSERT_FALSE(other->SetDevice(d));
  const auto& failures = metrics::catalogue().dbWriteFailures.get();
  double before = failures.value();

  status.Uptime = 2;
  writer->WriteWaiting([writer, status] { writer->SetDeviceStatus(status); });
  DeviceVersion version;
  version.Device = "D";
  version.Version = "v2";
  writer->WriteWaiting([writer, version] { writer->SetDeviceVersion(version); });
  writer->flushWrites();
  EXPECT_EQ(failures.value(), before) << "the queued writes landed";
  EXPECT_EQ(other->GetDeviceStatus("D")->Uptime, 2);
  EXPECT_EQ(other->GetDeviceVersion("D")->Version, "v2");

  ASSERT_FALSE(other->DeleteDevice("D"));
  ASSERT_FALSE(other->SetDevice(d));
  EXPECT_FALSE(writer->SetDeviceError("D", Error::make("refused")));
  ASSERT_EQ(other->ListDeviceErrors()->size(), 1u);
  EXPECT_EQ(other->ListDeviceErrors()->front().Error, "refused");
  EXPECT_FALSE(writer->SetDeviceTag("D", "t"));
  EXPECT_EQ(*other->ListDeviceTags("D"), std::vector<std::string>{"t"});

  // A device that is gone for good is still a failure.
  ASSERT_FALSE(other->DeleteDevice("D"));
  EXPECT_TRUE(writer->SetDeviceStatus(status));
}

TEST_F(PgDb, StoppedServerFailsOperationsWithTheirContext) {
  auto options = optionsFor(database);
  options.connection.host = "127.0.0.1:1";  // nothing listens there
  auto store = pgDB::open(options);
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().text(), ::testing::StartsWith("Device schema: "));
  EXPECT_THAT(store.error().text(), HasSubstr("127.0.0.1"));
}

TEST_F(PgDb, ConnectionValuesAreNeverReadAsPartOfAnother) {
  // A role and database whose password and name hold the characters of a URL's structure.
  std::string password = "p@ss/w:rd?#%20 'x'";
  sql("CREATE ROLE \"odd@user\" LOGIN PASSWORD 'p@ss/w:rd?#%20 ''x'''");
  sql("CREATE DATABASE \"db/with?odd#name\" OWNER \"odd@user\"");
  pgDB::Options options = optionsFor("db/with?odd#name");
  options.connection.user = "odd@user";
  options.connection.password = password;
  auto store = pgDB::open(options);
  ASSERT_TRUE(store.ok()) << store.error().text();
  options.connection.password = "p@ss";
  EXPECT_FALSE(pgDB::open(options).ok());
}

TEST(PgHostPort, SplitsTheFormsOfTheHostOption) {
  struct Case {
    std::string input, host, port;
  } cases[] = {
      {"localhost", "localhost", ""},       {"db.example.org:6543", "db.example.org", "6543"},
      {"[::1]:5433", "::1", "5433"},        {"[::1]", "::1", ""},
      {"::1", "::1", ""},                   {"/run/postgresql", "/run/postgresql", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    splitHostPort(c.input, host, port);
    EXPECT_EQ(host, c.host) << c.input;
    EXPECT_EQ(port, c.port) << c.input;
  }
}

}  // namespace
}  // namespace pernu

namespace pernu {
namespace {

// Servers sharing a database find each other by their heartbeats, and lose each other when one
// leaves or stops beating.
// Tables made at once by two sessions fail on PostgreSQL's catalogue, IF NOT EXISTS or not.
TEST(PgFleet, ServersStartingTogetherOnANewDatabaseAllJoin) {
  using namespace std::chrono_literals;
  auto failures =
      testing::openTogether(sharedPostgres().createDatabase(), 8, [](std::shared_ptr<pg::Pool> pool, int i) {
        return pgFleet::open(pool, pgFleet::Options{"s" + std::to_string(i), "127.0.0.1:2525", 100ms, 2s})
            .error();
      });
  EXPECT_THAT(failures, ::testing::Each(::testing::IsEmpty()));
}

TEST(PgFleet, ServersAreLiveWhileTheyBeatAndGoneWhenTheyLeaveOrStop) {
  std::string database = sharedPostgres().createDatabase();
  auto store = pgDB::open(optionsFor(database));  // makes the schema
  ASSERT_TRUE(store) << store.error().text();
  auto pool = store.value()->pool();
  using namespace std::chrono_literals;
  auto fleet = [&](const std::string& name) {
    auto opened = pgFleet::open(pool, pgFleet::Options{name, "127.0.0.1:2525", 100ms, 2s});
    if (!opened) throw std::runtime_error(opened.error().text());
    return opened.value();
  };
  auto a = fleet("a"), b = fleet("b");
  asio::io_context context;
  asio::co_spawn(context, a->serve(), asio::detached);
  asio::co_spawn(context, b->serve(), asio::detached);
  std::thread running([&] { context.run(); });
  auto names = [&] {
    std::vector<std::string> out;
    auto live = a->live();
    EXPECT_TRUE(live) << live.error().text();
    if (live) {
      for (const auto& s : *live) out.push_back(s.name);
    }
    return out;
  };
  for (int i = 0; i < 50 && names().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(names(), ElementsAre("a", "b"));
  auto live = a->live();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)[0].address, "127.0.0.1:2525");

  b->stop();  // leaves: gone at once
  for (int i = 0; i < 50 && names().size() > 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(names(), ElementsAre("a"));
  EXPECT_EQ(sharedPostgres().psql(database, "SELECT count(*) FROM servers WHERE name='b'"), "0");

  // A server that stops beating without leaving (killed) ages out after its live time.
  sharedPostgres().psql(database, "INSERT INTO servers VALUES ('c', 'x', now(), now())");
  EXPECT_THAT(names(), ElementsAre("a", "c"));
  std::this_thread::sleep_for(2300ms);
  EXPECT_THAT(names(), ElementsAre("a"));

  // A server whose row went (an operator deleted it) registers again at its next beat.
  sharedPostgres().psql(database, "DELETE FROM servers WHERE name='a'");
  for (int i = 0; i < 50 && names().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(names(), ElementsAre("a"));
  a->stop();
  running.join();
}

}  // namespace
}  // namespace pernu
