#pragma once

#include <string>

namespace pernu::testing {

// The PostgreSQL cluster of this test run: the one ctest started for every test (its folder in
// PERNU_TEST_POSTGRES), or, when a test binary runs alone, one of its own, stopped at exit.
struct PostgresServer {
  int port = 0;
  std::string password;   // of the superuser "postgres"
  std::string socketDir;  // where psql reaches it without a password

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }
  // Runs SQL as the superuser in the database; ends the test binary on failure. Its output.
  std::string psql(const std::string& database, const std::string& sql) const;
  // A new, empty database with a name of its own.
  std::string createDatabase() const;
};

const PostgresServer& sharedPostgres();

}  // namespace pernu::testing
