#pragma once

#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/postgres.hpp"

namespace pernu::testing {

inline const std::string kServerBinary = PERNU_BINARY_DIR "/cmd/pernusrv/pernusrv";

// The options that put a server on the in-memory store, or on a database of the test cluster.
inline std::vector<std::string> ramStore() { return {"--use-ram-db"}; }
inline std::vector<std::string> postgresStore(const std::string& database) {
  const auto& server = sharedPostgres();
  return {"--postgres-host", server.hostPort(),      "--postgres-database", database,
          "--postgres-user", "postgres",             "--postgres-password", server.password};
}

// The command line of a server with its home in dir/home, on a port of its own, with the
// administrator "admin" (password "admin-password"), on the given store, and the extra options.
inline std::vector<std::string> serverCommand(const TempDir& dir, const std::vector<std::string>& store,
                                              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {kServerBinary, "--home",         dir / "home",         "--listen-address",
                                   "127.0.0.1:0", "--admin-password", "admin-password", "--disable-v4-disco",
                                   "--disable-v6-disco"};
  argv.insert(argv.end(), store.begin(), store.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// That server, running until the value goes; ready once it listens.
class RunningServer {
 public:
  explicit RunningServer(const TempDir& dir, std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                         std::vector<std::string> store = ramStore()) {
    process_ = std::make_unique<BackgroundProcess>(serverCommand(dir, store, extra), dir / "server.log", env);
    if (!process_->waitForOutput("API listening on ", std::chrono::seconds(20))) {
      throw std::runtime_error("server did not listen: " + process_->output());
    }
    std::string address = apiAddressIn(process_->output());
    port_ = address.substr(address.find(':') + 1);
  }
  std::string url(const std::string& path, bool tls = true) const {
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + port_ + path;
  }
  const std::string& port() const { return port_; }
  BackgroundProcess& process() { return *process_; }
  // Stops it with SIGTERM; its exit status.
  int stop() {
    process_->signal(SIGTERM);
    return process_->wait();
  }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::string port_;
};

}  // namespace pernu::testing
