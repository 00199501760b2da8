/*
 * Finds or starts a PostgreSQL cluster and runs SQL on it through the psql program.
 * sharedPostgres() settles once per process which cluster is used and reads its port and password
 * from files in the cluster's folder. createDatabase() goes through psql() like any other
 * statement.
 */
#include "support/postgres.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/process.hpp"

namespace pernu::testing {

namespace {

const std::string kScript = std::string(PERNU_SOURCE_DIR) + "/tests/support/postgres_cluster";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

PostgresServer readServer(const std::string& dir) {
  PostgresServer server;
  server.port = std::stoi(readText(dir + "/port"));
  server.password = trimmed(readText(dir + "/password"));
  server.socketDir = dir + "/sock";
  return server;
}

// A cluster of this process's own, stopped when the process ends.
struct OwnCluster {
  OwnCluster() {
    auto started = runProcess({kScript, "start", dir.path()});
    if (started.status != 0) throw std::runtime_error("starting PostgreSQL: " + started.out + started.err);
  }
  // The body runs before the member dir is destroyed, so the cluster is stopped while its folder
  // still exists.
  ~OwnCluster() { runProcess({kScript, "stop", dir.path()}); }
  TempDir dir;
};

}  // namespace

std::string PostgresServer::psql(const std::string& database, const std::string& sql) const {
  // -t and -A leave bare values without headers or padding, and -X ignores a personal psqlrc that
  // could change the output.
  auto r = runProcess({"psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", socketDir, "-p",
                       std::to_string(port), "-U", "postgres", "-d", database, "-c", sql});
  if (r.status != 0) throw std::runtime_error("psql: " + sql + ": " + r.err);
  return trimmed(r.out);
}

std::string PostgresServer::createDatabase() const {
  static std::atomic<int> made{0};
  // The process id separates test binaries sharing one cluster, the counter separates calls within
  // one: process 4711 gets pernu_test_4711_0, then pernu_test_4711_1.
  std::string name = "pernu_test_" + std::to_string(getpid()) + "_" + std::to_string(made++);
  psql("postgres", "CREATE DATABASE " + name);
  return name;
}

const PostgresServer& sharedPostgres() {
  static const PostgresServer server = [] {
    if (const char* dir = std::getenv("PERNU_TEST_POSTGRES")) return readServer(dir);
    static OwnCluster own;
    return readServer(own.dir.path());
  }();
  return server;
}

}  // namespace pernu::testing
