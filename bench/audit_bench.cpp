// The audit trail's cost on both stores: how many entries a second each records (from 8 threads,
// each entry with a device change, as the API records them) and how many bytes an entry takes (on
// disk for the in-memory store's snapshot, in the table with its index for PostgreSQL).
//
//   build/bench/audit_bench [ENTRIES]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/memory/ram_db.hpp"
#include "storage/postgres/pg_client.hpp"
#include "storage/postgres/pg_db.hpp"
#include "support/postgres.hpp"

using namespace pernu;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 8;

// A typical entry: a device's label changed through the API.
AuditEntry entryOf(int n) {
  return AuditEntry{
      .Actor = "operator" + std::to_string(n % 5),
      .Via = "token",
      .Address = "192.0.2." + std::to_string(n % 250),
      .Action = "device.changed",
      .Target = "DEVICE" + std::to_string(n % 1000) + "-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF",
      .Details = R"({"label":{"new":"rack )" + std::to_string(n) + R"(","old":"rack 1"}})"};
}

// Records `entries` audited device changes from kThreads threads; the entries a second.
double record(db& store, int entries) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = next++; n < entries; n = next++) {
        AuditEntry e = entryOf(n);
        Device d{.DeviceID = e.Target, .APIKey = "k", .APIPort = 8384, .Label = "rack " + std::to_string(n)};
        if (Error failed = store.Audited(e, [&] { return store.SetDevice(d); })) {
          std::fprintf(stderr, "%s\n", failed.text().c_str());
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return entries / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::printf("entries: %d (each with a device change), %d threads\n", entries, kThreads);

  // In memory, with the journal on disk: every change waits until the journal has it.
  std::string dir = std::filesystem::temp_directory_path() / "pernu-audit-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = dir + "/pernu.db";
  double ramRate = 0;
  uintmax_t withEntries = 0, without = 0;
  {
    auto store = ramDB::open({.snapshotPath = path, .snapshotInterval = std::chrono::hours(1)});
    std::thread loop([store] { store->serveOnThisThread(); });
    ramRate = record(*store, entries);
    store->Stop();
    loop.join();
    withEntries = std::filesystem::file_size(path);
  }
  {
    // The same store without its entries: what the trail adds to the snapshot.
    auto store = ramDB::open({.snapshotPath = path, .snapshotInterval = std::chrono::hours(1)});
    std::thread loop([store] { store->serveOnThisThread(); });
    store->PruneAudit(Time::now().addSeconds(3600));
    store->SetFolderLabel("f", "changed");  // a change, so that stopping writes the snapshot
    store->Stop();
    loop.join();
    without = std::filesystem::file_size(path);
  }
  std::printf("in memory: %.0f entries/s; snapshot %.1f bytes per entry (gzip)\n", ramRate,
              double(withEntries - without) / entries);
  std::filesystem::remove_all(dir);

  const auto& server = testing::sharedPostgres();
  pgDB::Options options;
  options.connection = {.host = server.hostPort(),
                        .database = server.createDatabase(),
                        .user = "postgres",
                        .password = server.password,
                        .sslMode = "disable"};
  auto opened = pgDB::open(options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  double pgRate = record(*opened.value(), entries);
  auto conn = pg::Connection::open(options.connection);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().text().c_str());
    return 1;
  }
  auto size = (*conn)->exec(pg::Statement{"AuditSize", "SELECT pg_total_relation_size('audit_entries')"});
  int64_t bytes = size ? size->integer(0, 0).value() : 0;
  std::printf("PostgreSQL: %.0f entries/s; %.1f bytes per entry (table and index)\n", pgRate,
              double(bytes) / entries);
  return 0;
}
