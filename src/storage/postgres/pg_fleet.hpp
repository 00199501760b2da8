#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/result.hpp"
#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "core/time.hpp"
#include "storage/postgres/pg_client.hpp"

namespace pernu {

// One server of a fleet shared on one database, as the others see it.
struct FleetServer {
  std::string name;
  std::string address;  // where its API listens, for operators
  Time startedAt, heartbeatAt;
};

// The servers sharing one PostgreSQL database. Each registers under its name in the table
// "servers" (made by the first server that shares, so a database without sharing keeps its usual
// tables) and beats its heartbeat there; a server is live while its heartbeat is younger than
// `liveFor`. Times are the database's, so the servers' clocks do not matter. Stopping removes the
// server's row, so that the others take its devices at once instead of after `liveFor`.
class pgFleet : public Service {
 public:
  struct Options {
    std::string name;
    std::string address;
    Duration heartbeatEvery;
    Duration liveFor;
  };
  // Makes the table when it is missing.
  static Result<std::shared_ptr<pgFleet>> open(std::shared_ptr<pg::Pool> pool, Options options);
  // The system key of the servers sharing the database: the first server to ask stores `own`
  // there (table "fleet_key", under the schema lock); every later one gets that key back.
  static Result<std::string> sharedSystemKey(pg::Pool& pool, const std::string& own);

  // The live servers, by name. Blocks: run it on the blocking pool.
  Result<std::vector<FleetServer>> live();
  const std::string& serverName() const { return options_.name; }

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "fleet"; }

 private:
  pgFleet(std::shared_ptr<pg::Pool> pool, Options options) : pool_(std::move(pool)), options_(std::move(options)) {}
  Error beat();
  Error leave();

  std::shared_ptr<pg::Pool> pool_;
  Options options_;
  StopSignal stop_;
};

}  // namespace pernu
