/*
 * Keeps a PostgreSQL table of running servers, in which a server counts as live while its last
 * heartbeat is recent, and one system key for the servers on that database. After open has created
 * the table, serve beats until its sleep reports a stop, then deletes the server's row. Heartbeats
 * are stamped and compared with the database's now(), so the servers' own clocks need not agree.
 */
#include "storage/postgres/pg_fleet.hpp"

#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/pem.hpp"
#include "core/quote.hpp"
#include "storage/postgres/pg_schema.hpp"

namespace pernu {
namespace {

using pg::Params;
using pg::Statement;

// A restart under the same name takes over the old row and resets started_at. Two running servers
// must not share a name, or they would overwrite each other's row.
const Statement kRegister{"FleetRegister",
                          "INSERT INTO servers (name, address, started_at, heartbeat_at) VALUES ($1, $2, now(), now()) "
                          "ON CONFLICT (name) DO UPDATE SET address=$2, started_at=now(), heartbeat_at=now()"};
// Matches no row when the name is missing, which beat takes as its cue to register.
const Statement kBeat{"FleetBeat", "UPDATE servers SET heartbeat_at=now(), address=$2 WHERE name=$1"};
const Statement kLive{"FleetLive",
                      "SELECT name, address, started_at, heartbeat_at FROM servers "
                      "WHERE heartbeat_at > now() - make_interval(secs => $1) ORDER BY name"};
const Statement kLeave{"FleetLeave", "DELETE FROM servers WHERE name=$1"};
// The id is fixed at 1, so a later offer conflicts and leaves the first key in place.
const Statement kOfferKey{"FleetOfferKey",
                          "INSERT INTO fleet_key (id, key) VALUES (1, $1) ON CONFLICT DO NOTHING"};
const Statement kSharedKey{"FleetSharedKey", "SELECT key FROM fleet_key WHERE id = 1"};

}  // namespace

Result<std::shared_ptr<pgFleet>> pgFleet::open(std::shared_ptr<pg::Pool> pool, Options options) {
  auto conn = pool->acquire();
  if (!conn) return conn.error();
  auto create = [&] {
    return (*conn)->run(
        "CREATE TABLE IF NOT EXISTS servers (name text primary key, address text not null, "
        "started_at TIMESTAMPTZ NOT NULL, heartbeat_at TIMESTAMPTZ NOT NULL)");
  };
  // IF NOT EXISTS alone can still fail when two sessions create the table at once; the lock makes
  // servers that start together take turns.
  if (Error e = pg::withAdvisoryLock(**conn, pg::kSchemaLock, create)) return Error::wrap(e, "Server schema");
  return std::shared_ptr<pgFleet>(new pgFleet(std::move(pool), std::move(options)));
}

Result<std::string> pgFleet::sharedSystemKey(pg::Pool& pool, const std::string& own) {
  auto conn = pool.acquire();
  if (!conn) return conn.error();
  std::string pem;
  Error failed = pg::withAdvisoryLock(**conn, pg::kSchemaLock, [&]() -> Error {
    if (Error e = (*conn)->run(
            "CREATE TABLE IF NOT EXISTS fleet_key (id int primary key CHECK (id = 1), key text not null)")) {
      return e;
    }
    if (auto offered = (*conn)->exec(kOfferKey, Params().text(encodePem({"SYSTEM ID", "", own}))); !offered) {
      return offered.error();
    }
    // Read back because the insert may have been skipped: if A offers first, B gets A's key here,
    // not its own.
    auto rows = (*conn)->exec(kSharedKey);
    if (!rows) return rows.error();
    if (rows->size() != 1) return Error::make("no key stored");
    pem = rows->text(0, 0);
    return Error();
  });
  if (failed) return failed;
  auto blocks = decodePem(pem);
  // Only the length is compared with own: for a 32-byte own, a stored 16-byte key is refused.
  if (!blocks || blocks->empty() || blocks->front().bytes.size() != own.size()) {
    return Error::make("the stored key is not a system key");
  }
  return blocks->front().bytes;
}

Error pgFleet::beat() {
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  auto beaten = (*conn)->exec(kBeat, Params().text(options_.name).text(options_.address));
  if (!beaten) return beaten.error();
  if (beaten->affected() == 1) return Error();
  // Not registered yet, or removed meanwhile (by an operator): register again.
  auto registered = (*conn)->exec(kRegister, Params().text(options_.name).text(options_.address));
  return registered ? Error() : registered.error();
}

Error pgFleet::leave() {
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  auto left = (*conn)->exec(kLeave, Params().text(options_.name));
  return left ? Error() : left.error();
}

Result<std::vector<FleetServer>> pgFleet::live() {
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  // Fractions survive: a liveFor of 1500 ms becomes 1.5.
  double seconds = std::chrono::duration<double>(options_.liveFor).count();
  auto rows = (*conn)->exec(kLive, Params().real(seconds));
  if (!rows) return rows.error();
  std::vector<FleetServer> servers;
  for (int r = 0; r < rows->size(); ++r) {
    auto started = rows->time(r, 2);
    auto beaten = rows->time(r, 3);
    if (!started) return started.error();
    if (!beaten) return beaten.error();
    servers.push_back({std::string(rows->text(r, 0)), std::string(rows->text(r, 1)), *started, *beaten});
  }
  return servers;
}

// The first pass beats before any sleep, which registers a new server at once. liveFor must exceed
// heartbeatEvery, or a healthy server drops out of live between beats.
asio::awaitable<void> pgFleet::serve() {
  // The previous beat's outcome: results A, A, B, success log A, B and the recovery.
  Error last;
  do {
    auto beating = [this] { return beat(); };
    Error failed = co_await offload(std::move(beating));
    // Logged when it starts failing and when it recovers, not at every beat.
    if (failed && (!last || last.text() != failed.text())) logLine("Fleet heartbeat: " + failed.text());
    if (!failed && last) logLine("Fleet heartbeat: working again");
    last = failed;
  } while (co_await stop_.sleep(options_.heartbeatEvery));
  // Runs after the last beat has finished, so that beat cannot register the row again.
  auto leaving = [this] { return leave(); };
  if (Error e = co_await offload(std::move(leaving))) logLine("Fleet: leaving: " + e.text());
}

}  // namespace pernu
