// Latency of the fleet summaries and the device list with N devices × 20 folders, in the in-memory
// store or (with --postgres) in a PostgreSQL database of a throwaway cluster, through the JSON
// handlers (store reads, computation and serialisation); and of a round of the notifier over 20
// rules of five conditions (offline and syncing devices among them).
//
// usage: summaries_bench [DEVICES] [REQUESTS] [--postgres]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/config_status.hpp"
#include "metrics/catalogue.hpp"
#include "notify/notifier.hpp"
#include "storage/postgres/pg_db.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/postgres.hpp"
#include "support/run_awaitable.hpp"
#include "web/resources.hpp"
#include "web/summaries.hpp"

using namespace pernu;
using Clock = std::chrono::steady_clock;

// An ID shaped like a real one: eight groups of seven base32 characters, random from the start.
std::string deviceID(int i) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint64_t x = 0x9e3779b97f4a7c15ull * uint64_t(i + 1);
  std::string id;
  for (int group = 0; group < 8; ++group) {
    if (group) id += '-';
    for (int c = 0; c < 7; ++c) {
      x ^= x >> 29;
      x *= 0xbf58476d1ce4e5b9ull;
      id += alphabet[x >> 59];
    }
  }
  return id;
}

constexpr int kFolders = 20;

// Devices i, i + step, i + 2 step, ... below n, each with a tag, an error entry and 20 folders.
void fill(db& store, int first, int step, int n) {
  for (int i = first; i < n; i += step) {
    Device d;
    d.DeviceID = deviceID(i);
    d.APIAddress = "127.0.0.1";
    d.APIPort = 8384;
    store.SetDevice(d);
    store.SetDeviceTag(d.DeviceID, "group-" + std::to_string(i % 10));
    store.SetDeviceError(d.DeviceID, i % 50 == 0 ? Error::make("connection refused") : Error());
    for (int f = 0; f < kFolders; ++f) {
      DeviceFolderSummary s;
      s.Device = d.DeviceID;
      s.Folder = "folder-" + std::to_string(f);
      s.GlobalBytes = 1000;
      s.InSyncBytes = i % 7 == 0 ? 500 : 1000;
      s.NeedBytes = 1000 - s.InSyncBytes;
      store.SetDeviceFolderSummary(s);
    }
  }
}

int main(int argc, char** argv) {
  int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  int requests = argc > 2 ? std::atoi(argv[2]) : 300;
  bool postgres = argc > 3 && std::string(argv[3]) == "--postgres";
  std::shared_ptr<db> store;
  std::shared_ptr<ramDB> ram;
  std::thread loop;
  std::string database;
  if (postgres) {
    const auto& server = testing::sharedPostgres();
    database = server.createDatabase();
    pgDB::Options options;
    options.connection = {.host = server.hostPort(), .database = database, .user = "postgres",
                          .password = server.password, .sslMode = "disable"};
    auto opened = pgDB::open(options);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().text().c_str());
      return 1;
    }
    store = opened.value();
  } else {
    store = ram = ramDB::open({});
    loop = std::thread([ram] { ram->serveOnThisThread(); });
  }

  auto fillStart = Clock::now();
  std::vector<std::thread> fillers;
  int threads = postgres ? 16 : 1;
  for (int t = 0; t < threads; ++t) fillers.emplace_back([&, t] { fill(*store, t, threads, devices); });
  for (auto& t : fillers) t.join();
  store->ListDevices();  // waits for the writes to be applied
  std::printf("%s store filled: %d devices x %d folders in %.1f s\n", postgres ? "PostgreSQL" : "in-memory",
              devices, kFolders, std::chrono::duration<double>(Clock::now() - fillStart).count());
  if (postgres) {
    // As autovacuum leaves a table some seconds after a burst of writes: scans of freshly written
    // rows, before their visibility is recorded, cost three times as much.
    testing::sharedPostgres().psql(database, "VACUUM ANALYZE");
  }

  auto status = std::make_shared<configStatusRegistry>();
  web::Resources resources(store);
  web::Summaries summaries(store, status);
  struct Route {
    const char* name;
    web::Handler handler;
    std::string target;
  } routes[] = {
      {"GET /api/v1/devices", web::json(resources.listDevices()), "/api/v1/devices"},
      {"GET /api/v1/summary/devices", web::json(summaries.devices()), "/api/v1/summary/devices"},
      {"GET /api/v1/summary/folders", web::json(summaries.folders()), "/api/v1/summary/folders"},
  };
  for (auto& route : routes) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int r = 0; r < requests; ++r) {
      web::Request req;
      req.method = "GET";
      req.path = req.target = route.target;
      web::Response res;
      auto start = Clock::now();
      testing::runAwaitable(route.handler(req, res));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      bytes = res.body.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-30s median %7.2f ms  p99 %7.2f ms  (%d requests, %zu bytes each)\n", route.name,
                ms[ms.size() / 2], ms[ms.size() * 99 / 100], requests, bytes);
  }
  {
    const char* conditions[] = {"offline", "folder-not-in-sync", "folder-errors", "config-not-in-sync", "version-below"};
    for (int r = 0; r < 20; ++r) {
      NotificationRule rule{.Label = "rule " + std::to_string(r), .Condition = conditions[r % 5],
                            .Webhook = "http://127.0.0.1:9/"};
      if (r % 2) rule.Tags = {"group-" + std::to_string(r % 10)};
      store->SetNotificationRule(rule);
    }
    size_t told = 0;  // what fires is only counted
    notifier rounds(store, status, [&](Notification) { ++told; }, {.groupWait = Duration::zero(), .holder = "bench"},
                    nullptr);
    std::vector<double> ms;
    Time now = Time::now();
    for (int r = 0; r < std::max(requests / 10, 5); ++r) {
      auto start = Clock::now();
      rounds.round(now.addSeconds(10 * r));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("%-30s first %7.2f ms  median of the others %7.2f ms  (%zu rounds, 20 rules, %zu notifications)\n",
                "notifier round", ms[0],
                [&] {
                  std::vector<double> rest(ms.begin() + 1, ms.end());
                  std::sort(rest.begin(), rest.end());
                  return rest[rest.size() / 2];
                }(),
                ms.size(), told);
  }
  if (postgres) {
    // Where the time goes: the store's own timing of each operation the routes made.
    for (const char* op : {"ListDevices", "ListDeviceErrors", "CountDeviceFolderErrors", "ListFolders",
                           "ListFolderSyncStates"}) {
      auto h = metrics::catalogue().dbOperationDuration.with({op}).snapshot();
      std::printf("  store %-26s %7.2f ms on average over %llu calls\n", op, h.sum * 1e3 / double(h.count),
                  static_cast<unsigned long long>(h.count));
    }
  }
  store->Stop();
  if (loop.joinable()) loop.join();
}
