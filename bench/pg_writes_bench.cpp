// The status pollers' writes on PostgreSQL, alone: every simulated poll queues the four writes a
// status poll makes (the label if empty, the polled configuration, the status, the version) the
// way the poll hooks do, at a steady rate of polls a second over 1,000 devices of a throwaway
// cluster. Prints the processor time per poll of this process (its I/O thread and the blocking
// pool) and of the database's processes.
//
//   build/bench/pg_writes_bench [POLLS_PER_SECOND] [SECONDS]
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <string>

#include "storage/at_once.hpp"
#include "storage/postgres/pg_db.hpp"
#include "support/postgres.hpp"

using namespace pernu;

namespace {

constexpr int kDevices = 1000;

double ownCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of the cluster's postmaster and its live children (the backends).
double clusterCPUSeconds(const testing::PostgresServer& server) {
  std::ifstream pidFile(std::filesystem::path(server.socketDir).parent_path() / "data" / "postmaster.pid");
  long postmaster = 0;
  pidFile >> postmaster;
  const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command's closing parenthesis: state, ppid, ..., utime and stime (fields 14, 15).
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) continue;
    if (std::stol(name) != postmaster && std::stol(fields[1]) != postmaster) continue;
    total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

std::string deviceID(int n) { return "DEVICE-" + std::to_string(n); }

asio::awaitable<void> poll(std::shared_ptr<pgDB> store, int n, const std::string& config) {
  std::string id = deviceID(n % kDevices);
  auto label = [store, id] { store->SetDeviceLabelIfEmpty(id, "label"); };
  auto polled = [store, id, config] { store->SetDeviceConfig(id, "polled", config, false); };
  DeviceStatus status;
  status.Device = id;
  status.Uptime = n;
  auto statusWrite = [store, status] { store->SetDeviceStatus(status); };
  DeviceVersion version;
  version.Device = id;
  version.Version = "v1.0.0";
  auto versionWrite = [store, version] { store->SetDeviceVersion(version); };
  co_await queueWrite(store, std::move(label));
  co_await queueWrite(store, std::move(polled));
  co_await queueWrite(store, std::move(statusWrite));
  co_await queueWrite(store, std::move(versionWrite));
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto& server = testing::sharedPostgres();
  pgDB::Options options;
  options.connection = {.host = server.hostPort(), .database = server.createDatabase(), .user = "postgres",
                        .password = server.password, .sslMode = "disable"};
  auto opened = pgDB::open(options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto store = opened.value();
  const std::string config(4900, 'c');  // a device's configuration text is about this long
  for (int n = 0; n < kDevices; ++n) {
    Device d;
    d.DeviceID = deviceID(n);
    store->SetDevice(d);
    store->SetDeviceConfig(d.DeviceID, "polled", config, false);
  }

  asio::io_context io;
  const int polls = rate * seconds;
  double own0 = ownCPUSeconds(), db0 = clusterCPUSeconds(server);
  auto start = std::chrono::steady_clock::now();
  auto run = [&]() -> asio::awaitable<void> {
    asio::steady_timer pace(io);
    for (int n = 0; n < polls; ++n) {
      pace.expires_at(start + std::chrono::microseconds(int64_t(n) * 1'000'000 / rate));
      co_await pace.async_wait(asio::use_awaitable);
      co_await poll(store, n, config);
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  store->flushWrites();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double own = ownCPUSeconds() - own0, db = clusterCPUSeconds(server) - db0;
  std::printf("%d polls (4 queued writes each) in %.1f s at %d a second: this process %.1f us per poll, "
              "PostgreSQL %.1f us per poll, together %.1f us\n",
              polls, elapsed, rate, own / polls * 1e6, db / polls * 1e6, (own + db) / polls * 1e6);
  return 0;
}
