/*
 * Runs the session store against a real PostgreSQL server. A save writes a row to http_sessions
 * and a cookie to the response; the tests carry that cookie into a new request and read the
 * session back with get. Plain SQL counts and ages the rows past the store, so row and cookie can
 * be checked apart from each other. Each fixture test has a database of its own.
 */
#include "web/session/pg_sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pg_open_together.hpp"
#include "support/postgres.hpp"
#include "support/run_awaitable.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using pernu::testing::runAwaitable;
using pernu::testing::sharedPostgres;

// Tables made at once by two sessions fail on PostgreSQL's catalogue, IF NOT EXISTS or not.
TEST(PgSessionsOpen, ServersStartingTogetherOnANewDatabaseAllOpen) {
  // Eight openers share one new database. An entry that is not empty is the error of one that
  // failed.
  auto failures = pernu::testing::openTogether(
      sharedPostgres().createDatabase(), 8, [](std::shared_ptr<pg::Pool> pool, int) {
        return pgSessionStore::open(pool, TokenCodec(std::string(64, 'h'), std::string(32, 'b'))).error();
      });
  EXPECT_THAT(failures, ::testing::Each(::testing::IsEmpty()));
}

class PgSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& server = sharedPostgres();
    pool = std::make_shared<pg::Pool>(pg::ConnectionSettings{.host = server.hostPort(),
                                                             .database = database,
                                                             .user = "postgres",
                                                             .password = server.password,
                                                             .sslMode = "disable"},
                                      2);
    auto opened = pgSessionStore::open(pool, codec());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store = opened.value();
  }
  static TokenCodec codec() { return TokenCodec(std::string(64, 'h'), std::string(32, 'b')); }
  // A request carrying the cookie a save put in `res`.
  static Request withCookieOf(const Response& res) {
    Request req = pernu::testing::request("GET", "/");
    auto header = res.headers.get("Set-Cookie");
    // Only the name=value part goes back, as a browser would send it. If the save set no cookie,
    // the request goes without one.
    if (header) req.headers.set("Cookie", header->substr(0, header->find(';')));
    return req;
  }
  // Works on a copy, into which save puts the new key. A caller that needs the key has to take the
  // returned session.
  Session saved(Session session, Response& res) {
    Request req = pernu::testing::request("GET", "/");
    EXPECT_FALSE(runAwaitable(store->save(req, res, session)));
    return session;
  }
  std::string sql(const std::string& statement) { return sharedPostgres().psql(database, statement); }

  // Initialised before SetUp runs, which needs the name for the pool.
  std::string database = sharedPostgres().createDatabase();
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<pgSessionStore> store;
};

TEST_F(PgSessions, ValuesLiveInTheRowAndTheCookieCarriesTheKey) {
  Session session;
  session.name = "pernu-session";
  session.values = {{"user", "alice"}, {"isAdmin", true}, {"csrf", "c0ffee"}};
  Response first;
  session = saved(session, first);
  EXPECT_EQ(session.key.size(), 52u);
  EXPECT_EQ(sql("SELECT count(*) FROM http_sessions WHERE key = '" + session.key + "'"), "1");
  EXPECT_THAT(*first.headers.get("Set-Cookie"), ::testing::Not(::testing::HasSubstr("alice")));

  auto back = runAwaitable(store->get(withCookieOf(first), "pernu-session"));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_FALSE(back->isNew);
  EXPECT_EQ(back->text("user"), "alice");

  // A later save updates the same row.
  back->values["user"] = nullptr;
  Response second;
  saved(*back, second);
  EXPECT_EQ(sql("SELECT count(*) FROM http_sessions"), "1");
  // A value of JSON null is not text, so text() gives nullopt for it.
  EXPECT_EQ(runAwaitable(store->get(withCookieOf(second), "pernu-session"))->text("user"), std::nullopt);

  // A negative maximum age deletes it; its cookie then gives a new, empty session.
  Session gone = *back;
  gone.maxAge = -1;
  Response third;
  saved(gone, third);
  EXPECT_EQ(sql("SELECT count(*) FROM http_sessions"), "0");
  // The old cookie still decodes, but its row is gone, and that counts as having no session and
  // not as an error.
  auto fresh = runAwaitable(store->get(withCookieOf(first), "pernu-session"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->isNew);
  EXPECT_TRUE(fresh->values.empty());
}

TEST_F(PgSessions, ForeignOrExpiredCookiesGetNothing) {
  Session session;
  session.name = "pernu-session";
  session.values = {{"user", "alice"}};
  Response res;
  saved(session, res);
  // Signed under other keys: an error, as for a damaged cookie.
  auto other = pgSessionStore::open(pool, TokenCodec(std::string(64, 'x'), std::string(32, 'b')));
  // Pool and table are the same and the row still exists; only the first key differs, and that is
  // enough to refuse the cookie.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(runAwaitable(other.value()->get(withCookieOf(res), "pernu-session")).ok());
  // Under another name: the cookie is not the session's.
  Request renamed = pernu::testing::request("GET", "/");
  // "pernu-session=" is 14 characters long, so the genuine value is sent under the name other. It
  // is refused because the value is bound to the name it was encoded for.
  renamed.headers.set("Cookie", "other=" + res.headers.get("Set-Cookie")->substr(14));
  EXPECT_FALSE(runAwaitable(store->get(renamed, "other")).ok());
  // Expired: a new session.
  sql("UPDATE http_sessions SET expires_on = now() - interval '1 second'");
  // The cookie is unchanged and the row is one second past its date, so here the row decides.
  auto expired = runAwaitable(store->get(withCookieOf(res), "pernu-session"));
  ASSERT_TRUE(expired.ok());
  EXPECT_TRUE(expired->isNew);
}

}  // namespace
}  // namespace pernu::web
