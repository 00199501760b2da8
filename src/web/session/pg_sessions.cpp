/*
 * Keeps each session as an encoded row in PostgreSQL and hands the browser only the row's encoded
 * key. get() decodes the cookie to a key and loads the row; save() writes the row through store()
 * and then sets the cookie; end() is a save with a negative age, which deletes the row. Database
 * work goes through offload, as the pool and the queries are called synchronously. Saves also
 * trigger the removal of expired rows, with lastRemoval_ shared between them to space the removals
 * out.
 */
#include "web/session/pg_sessions.hpp"

#include <openssl/rand.h>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/offload.hpp"
#include "storage/postgres/pg_schema.hpp"

namespace pernu::web {

namespace {

using pg::Params;
using pg::Statement;

constexpr int64_t kRemovalInterval = 3600;

const Statement kLoad{"LoadSession", "SELECT data FROM http_sessions WHERE key=$1 AND expires_on > $2"};
const Statement kInsert{"InsertSession",
                        "INSERT INTO http_sessions (key, data, created_on, modified_on, expires_on)"
                        " VALUES ($1, $2, $3, $3, $4)"};
const Statement kUpdate{"UpdateSession",
                        "UPDATE http_sessions SET data=$2, modified_on=$3, expires_on=$4 WHERE key=$1"};
const Statement kDelete{"DeleteSession", "DELETE FROM http_sessions WHERE key=$1"};
const Statement kRemoveExpired{"RemoveExpiredSessions", "DELETE FROM http_sessions WHERE expires_on < $1"};

// The key alone finds a session's row, so it has to be unguessable; a failing random source ends
// the process rather than yield a weak key.
std::string newSessionKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("randomness disaster");
  return base32NoPadding(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

}  // namespace

Result<std::shared_ptr<pgSessionStore>> pgSessionStore::open(std::shared_ptr<pg::Pool> pool, TokenCodec codec) {
  std::shared_ptr<pgSessionStore> store(new pgSessionStore(std::move(pool), std::move(codec)));
  auto conn = store->pool_->acquire();
  if (!conn) return Error::wrap(conn.error(), "Unable to create http_sessions table in the database");
  // Runs under an advisory lock because processes starting together could otherwise collide, even
  // with IF NOT EXISTS.
  auto create = [&] {
    Error failed;
    // The key is what every request looks up, the expiry what the clean-up scans.
    for (const char* sql :
         {"CREATE TABLE IF NOT EXISTS http_sessions (id BIGSERIAL PRIMARY KEY, key BYTEA,"
          " data BYTEA, created_on TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP, modified_on TIMESTAMPTZ,"
          " expires_on TIMESTAMPTZ)",
          "CREATE INDEX IF NOT EXISTS http_sessions_key_idx ON http_sessions (key)",
          "CREATE INDEX IF NOT EXISTS http_sessions_expiry_idx ON http_sessions (expires_on)"}) {
      // After a first failure the remaining statements are skipped, and that first error is the
      // one returned.
      if (!failed) failed = (*conn)->run(sql);
    }
    return failed;
  };
  if (Error failed = pg::withAdvisoryLock(**conn, pg::kSchemaLock, create)) {
    return Error::wrap(failed, "Unable to create http_sessions table in the database");
  }
  // lastRemoval_ is still 0 here, so the interval check passes and the removal runs at every
  // start.
  store->removeExpired(**conn, Time::now());
  return store;
}

void pgSessionStore::removeExpired(pg::Connection& conn, const Time& now) {
  int64_t last = lastRemoval_.load();
  if (now.unixSeconds - last < kRemovalInterval) return;
  // Of several saves that read the same last time, one wins the exchange and removes the rows. The
  // time moves forward before the DELETE runs, so a failed removal waits for the next interval
  // instead of being repeated by every save.
  if (!lastRemoval_.compare_exchange_strong(last, now.unixSeconds)) return;  // another save does it
  auto removed = conn.exec(kRemoveExpired, Params().time(now));
  if (!removed) logLine("Removing expired sessions: " + removed.error().text());  // tried again in an hour
}

Result<Session> pgSessionStore::load(const std::string& name, const std::string& key) const {
  Session session;
  session.name = name;
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  auto rows = (*conn)->exec(kLoad, Params().text(key).time(Time::now()));
  if (!rows) return rows.error();
  if (rows->size() == 0) return session;  // gone or expired: a new session
  if (Error e = readSessionValues(codec_, rows->text(0, 0), session)) return e;
  // Carrying the key along makes a later save update this row instead of inserting another.
  session.key = key;
  return session;
}

asio::awaitable<Result<Session>> pgSessionStore::get(const Request& req, const std::string& name) {
  auto cookie = req.cookie(name);
  if (!cookie) {
    Session session;
    session.name = name;
    co_return session;
  }
  auto key = codec_.decode(name, *cookie);
  if (!key) co_return key.error();
  // The lambda owns copies of the name and the key, so it doesn't depend on this coroutine's
  // locals while it runs elsewhere.
  auto read = [this, name, key = std::move(key).value()] { return load(name, key); };
  co_return co_await offload(std::move(read));
}

// Writes the session's row: deletes it when maxAge is negative, updates it when the session has a
// key, and otherwise inserts one. May change session.key, which the caller must then put in the
// cookie.
Error pgSessionStore::store(Session& session) {
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  Time now = Time::now();
  removeExpired(**conn, now);
  if (session.maxAge < 0) {
    // A session without a key was never stored, so there is no row to delete.
    if (!session.key.empty()) {
      if (auto r = (*conn)->exec(kDelete, Params().text(session.key)); !r) return r.error();
    }
    return Error();
  }
  // The values are encoded under the session's name, and load() must decode them under the same
  // name or the MAC will not match.
  auto data = codec_.encode(session.name, session.values.dump());
  if (!data) return data.error();
  Time expires = now.addSeconds(session.maxAge);
  if (!session.key.empty()) {
    auto updated = (*conn)->exec(kUpdate, Params().text(session.key).text(*data).time(now).time(expires));
    if (!updated) return updated.error();
    // No affected row means the key no longer exists in the table, for instance because the
    // clean-up took it; the session is then inserted below under a fresh key.
    if (updated->affected() > 0) return Error();
  }
  // A new session, or one whose row has gone meanwhile.
  session.key = newSessionKey();
  return (*conn)->exec(kInsert, Params().text(session.key).text(*data).time(now).time(expires)).error();
}

asio::awaitable<Error> pgSessionStore::save(const Request& req, Response& res, Session& session) {
  // Works on a copy, so the caller's session stays unchanged when the write fails. The copy comes
  // back because store() may have given it a new key, which the cookie below needs.
  auto write = [this, session]() mutable -> Result<Session> {
    if (Error e = store(session)) return e;
    return session;
  };
  auto saved = co_await offload(std::move(write));
  if (!saved) co_return saved.error();
  session = std::move(saved).value();
  std::string cookie;
  // When the session is being deleted the cookie value stays empty, and cookieHeader() gives it an
  // expiry in the past.
  if (session.maxAge >= 0) {
    auto token = codec_.encode(session.name, session.key);
    if (!token) co_return token.error();
    cookie = std::move(token).value();
  }
  res.headers.add("Set-Cookie", cookieHeader(session.name, cookie, session.maxAge, req.tls, false));
  session.isNew = false;
  co_return Error();
}

asio::awaitable<Error> pgSessionStore::end(const Request& req, Response& res, Session& session) {
  session.values["user"] = nullptr;
  session.values["csrf"] = nullptr;
  // A negative age makes store() delete the row and cookieHeader() expire the cookie. A copy of
  // the old cookie still decodes, but load() finds no row and gives a new, empty session.
  session.maxAge = -1;
  co_return co_await save(req, res, session);
}

}  // namespace pernu::web
