#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/postgres/pg_client.hpp"
#include "support/postgres.hpp"

namespace pernu::testing {

// Runs `open` for `n` servers on one database of the shared server at the same moment, each with a
// pool (and so a database session) of its own, connected before; returns each one's failure, empty
// when it opened.
inline std::vector<std::string> openTogether(
    const std::string& database, int n, const std::function<Error(std::shared_ptr<pg::Pool>, int)>& open) {
  const auto& server = sharedPostgres();
  std::latch ready(n);
  std::vector<std::string> failures(n);
  std::vector<std::thread> servers;
  for (int i = 0; i < n; ++i) {
    servers.emplace_back([&, i] {
      auto pool = std::make_shared<pg::Pool>(pg::ConnectionSettings{.host = server.hostPort(),
                                                                    .database = database,
                                                                    .user = "postgres",
                                                                    .password = server.password,
                                                                    .sslMode = "disable"},
                                             1);
      if (auto connected = pool->acquire(); !connected) failures[i] = connected.error().text();
      ready.arrive_and_wait();
      if (!failures[i].empty()) return;
      if (Error e = open(pool, i)) failures[i] = e.text();
    });
  }
  for (auto& s : servers) s.join();
  return failures;
}

}  // namespace pernu::testing
