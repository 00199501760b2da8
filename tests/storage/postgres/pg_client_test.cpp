#include "storage/postgres/pg_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/postgres.hpp"
#include "support/tcp_proxy.hpp"

namespace pernu::pg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pernu::testing::sharedPostgres;

const Statement kInsert{"Insert", "INSERT INTO t (k, v) VALUES ($1, $2)"};
const Statement kUpdate{"Update", "UPDATE t SET v=$2 WHERE k=$1"};
const Statement kRows{"Rows", "SELECT string_agg(k || '=' || v, ',' ORDER BY k) FROM t"};

class PgConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    sharedPostgres().psql(database, "CREATE TABLE t (k int PRIMARY KEY, v text NOT NULL)");
    auto opened = Connection::open(settings());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    conn = std::move(opened).value();
  }
  ConnectionSettings settings() const {
    const auto& server = sharedPostgres();
    return {.host = server.hostPort(), .database = database, .user = "postgres", .password = server.password,
            .sslMode = "disable"};
  }
  std::string rows() {
    auto r = conn->exec(kRows);
    return r.ok() ? std::string(r->text(0, 0)) : "error: " + r.error().text();
  }
  static std::vector<std::string> texts(const std::vector<Error>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.text());
    return out;
  }

  std::string database = sharedPostgres().createDatabase();
  std::unique_ptr<Connection> conn;
};

// A batch keeps the order of its writes, also around a read in its middle, and a failing write
// loses none of the others: each is a transaction of its own. The statements are prepared inside
// the batch, on their first use.
TEST_F(PgConnection, ABatchWritesInOrderAndAFailureLosesNoOtherWrite) {
  conn->beginWrites();
  EXPECT_FALSE(conn->write(kInsert, Params().integer(1).text("a"), "first"));
  EXPECT_FALSE(conn->write(kInsert, Params().integer(1).text("again"), "duplicate"));  // reported at the end
  EXPECT_FALSE(conn->write(kInsert, Params().integer(2).text("b"), "second"));
  EXPECT_FALSE(conn->write(kUpdate, Params().integer(1).text("c"), "update"));
  EXPECT_EQ(rows(), "1=c,2=b");  // the read waits for the writes before it
  EXPECT_FALSE(conn->write(kInsert, Params().integer(3).text("d"), "third"));
  EXPECT_FALSE(conn->write(kUpdate, Params().integer(2).text(std::string("bad\0", 4)), "bad text"));
  auto failures = texts(conn->endWrites());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], ::testing::StartsWith("duplicate: duplicate key value"));
  EXPECT_THAT(failures[1], ::testing::StartsWith("bad text: invalid byte sequence"));
  EXPECT_EQ(rows(), "1=c,2=b,3=d");

  // Reported once; outside a batch a write fails at once, with its context.
  EXPECT_THAT(texts(conn->endWrites()), ElementsAre());
  EXPECT_THAT(conn->write(kInsert, Params().integer(3).text("x"), "outside").text(),
              ::testing::StartsWith("outside: duplicate key value"));
  EXPECT_TRUE(conn->healthy());
}

// A connection lost in the middle of a batch fails the writes whose answers never came, each once,
// without waiting for answers that cannot come; the pool then drops the connection.
TEST_F(PgConnection, ALostConnectionFailsTheBatchsUnansweredWrites) {
  auto pid = conn->exec({"Pid", "SELECT pg_backend_pid()"});
  ASSERT_TRUE(pid.ok());
  conn->beginWrites();
  EXPECT_FALSE(conn->write(kInsert, Params().integer(1).text("a"), "before"));
  EXPECT_EQ(rows(), "1=a");
  sharedPostgres().psql(database, "SELECT pg_terminate_backend(" + std::to_string(*pid->integer(0, 0)) + ", 5000)");
  conn->write(kInsert, Params().integer(2).text("b"), "lost 1");
  conn->write(kInsert, Params().integer(3).text("c"), "lost 2");
  auto failures = texts(conn->endWrites());
  ASSERT_FALSE(failures.empty());
  EXPECT_LE(failures.size(), 2u) << ::testing::PrintToString(failures);
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::StartsWith("lost ")) << ::testing::PrintToString(failures);
  EXPECT_FALSE(conn->healthy());
  EXPECT_EQ(sharedPostgres().psql(database, "SELECT count(*) FROM t"), "1");
}

// A backend ended while a statement runs: a read outside a transaction is made again on a new
// connection and answers; a write is not repeated (it may have happened) and fails.
TEST_F(PgConnection, AReadWhoseBackendEndsWhileItRunsIsMadeAgain) {
  auto pid = conn->exec({"Pid", "SELECT pg_backend_pid()"});
  ASSERT_TRUE(pid.ok());
  auto endBackendSoon = [&](int64_t backend) {
    return std::thread([this, backend] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sharedPostgres().psql(database, "SELECT pg_terminate_backend(" + std::to_string(backend) + ")");
    });
  };
  std::thread ender = endBackendSoon(*pid->integer(0, 0));
  auto read = conn->exec({"SlowRead", "SELECT pg_backend_pid(), pg_sleep(1.5)"});
  ender.join();
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_NE(*read->integer(0, 0), *pid->integer(0, 0)) << "answered by a new backend";

  ender = endBackendSoon(*read->integer(0, 0));
  auto write = conn->exec({"SlowWrite", "INSERT INTO t (k, v) SELECT 9, 'z' FROM pg_sleep(1.5)"});
  ender.join();
  ASSERT_FALSE(write.ok());
  EXPECT_THAT(write.error().text(), ::testing::HasSubstr("terminat")) << "ended, not refused";
  EXPECT_EQ(sharedPostgres().psql(database, "SELECT count(*) FROM t"), "0");
  EXPECT_FALSE(conn->healthy()) << "the pool drops it rather than lend it again";
}

// A database that stops answering without closing the connection (here a paused proxy) costs a
// statement, a batch of writes and a pooled connection the answer limit (the statement time-out
// and 5 s) at most; the pool then makes a new connection, which works once the database answers.
TEST_F(PgConnection, ADatabaseThatStopsAnsweringIsGivenUpAfterTheAnswerLimit) {
  pernu::testing::TcpProxy proxy(sharedPostgres().port);
  ConnectionSettings through = settings();
  through.host = "127.0.0.1:" + std::to_string(proxy.port());
  through.statementTimeout = std::chrono::milliseconds(500);
  Pool pool(through, 2);
  {
    auto first = pool.acquire(), second = pool.acquire();  // two connections made before the pause
    ASSERT_TRUE(first.ok() && second.ok());
    auto inserted = (*first)->exec(kInsert, Params().integer(1).text("a"));
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
  }

  proxy.pause();
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok());
    auto read = (*lease)->exec(kRows);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "no answer from the database within 6 s");
    EXPECT_FALSE((*lease)->healthy());
  }
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok());
    (*lease)->beginWrites();
    EXPECT_FALSE((*lease)->write(kInsert, Params().integer(2).text("b"), "insert 2"));
    EXPECT_THAT(texts((*lease)->endWrites()), ElementsAre("insert 2: no answer from the database within 6 s"));
  }
  proxy.resume();
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  auto read = (*lease)->exec(kRows);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->text(0, 0), "1=a");
}

// While a pin lives, its thread leases the pinned connection again; other threads get others.
TEST_F(PgConnection, APinnedConnectionIsLentAgainOnItsThreadOnly) {
  Pool pool(settings(), 2);
  auto held = pool.acquire();
  ASSERT_TRUE(held.ok());
  Connection* pinnedConn = &**held;
  {
    Pool::Pin pin(pool, **held);
    auto again = pool.acquire();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(&**again, pinnedConn);
    Connection* elsewhere = nullptr;
    std::thread other([&] {
      auto lease = pool.acquire();
      if (lease.ok()) elsewhere = &**lease;
    });
    other.join();
    EXPECT_NE(elsewhere, nullptr);
    EXPECT_NE(elsewhere, pinnedConn);
  }
  // The lent lease gave nothing back: the held one is still out, so only one other is free.
  auto after = pool.acquire();
  ASSERT_TRUE(after.ok());
  EXPECT_NE(&**after, pinnedConn);
}

// A backend ended while its connection was idle (a restart, an administrator) costs no statement:
// the next one goes over a new connection, and so does the next batch.
TEST_F(PgConnection, AnEndedBackendCostsNoStatement) {
  const Statement pid{"Pid", "SELECT pg_backend_pid()::text"};
  auto endBackend = [&] {
    auto before = conn->exec(pid);
    EXPECT_TRUE(before.ok());
    sharedPostgres().psql(database, "SELECT pg_terminate_backend(" + std::string(before->text(0, 0)) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its farewell reaches the socket
    return std::string(before->text(0, 0));
  };
  std::string first = endBackend();
  ASSERT_TRUE(conn->exec(kInsert, Params().integer(1).text("a")).ok());
  EXPECT_EQ(rows(), "1=a");
  auto after = conn->exec(pid);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->text(0, 0), first) << "a new backend";

  endBackend();
  conn->beginWrites();
  EXPECT_FALSE(conn->write(kInsert, Params().integer(2).text("b"), "insert 2"));
  EXPECT_TRUE(conn->endWrites().empty());
  EXPECT_EQ(rows(), "1=a,2=b");
}

// A statement that runs too long is cancelled by the server; the connection goes on.
TEST_F(PgConnection, AStatementOverItsTimeLimitIsCancelled) {
  ConnectionSettings limited = settings();
  limited.statementTimeout = std::chrono::milliseconds(300);
  auto opened = Connection::open(limited);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const Statement sleep{"Sleep", "SELECT pg_sleep(3)"};
  auto slow = (*opened)->exec(sleep);
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().text(), HasSubstr("statement timeout"));
  const Statement show{"Show", "SHOW statement_timeout"};
  auto shown = (*opened)->exec(show);
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  EXPECT_EQ(shown->text(0, 0), "300ms");
}

// Waiting for a free connection has a limit and a clear error.
TEST_F(PgConnection, AFullPoolFailsAfterItsWait) {
  ConnectionSettings waiting = settings();
  waiting.poolWait = std::chrono::milliseconds(200);
  Pool pool(waiting, 1);
  auto held = pool.acquire();
  ASSERT_TRUE(held.ok());
  std::string refused;
  std::thread other([&] {
    auto second = pool.acquire();
    refused = second.ok() ? "lent" : second.error().text();
  });
  other.join();
  EXPECT_EQ(refused, "no free database connection within 200 ms (all 1 in use)");
}

}  // namespace
}  // namespace pernu::pg
