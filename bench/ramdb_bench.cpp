// The in-memory store at fleet size: 10,000 devices with status, version, a 20 KB polled
// configuration and 20 folder summaries each. Prints the time to write and load the snapshot, the
// operations per second of 8 threads mixing reads and writes, and the longest a read waited while
// snapshots were being written: flat out, and paced so that a wait shows the store rather than a
// thread waiting for a processor.
//
//   build/bench/ramdb_bench [devices] [work directory]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "storage/gzip.hpp"
#include "storage/memory/ram_db.hpp"
#include "storage/memory/snapshot.hpp"

using namespace pernu;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole process (every thread), in seconds.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string deviceID(int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%07d-QWERTYU-ASDFGHJ-ZXCVBNM-POIUYTR-LKJHGFD-MNBVCXZ-%07d", i, i * 7919 % 9999991);
  return buf;
}

// A configuration document like a device's, about 20 KB, different for every device.
std::string configuration(int i, std::mt19937& rng) {
  std::string c = "{\n  \"devices\": [\n";
  for (int d = 0; d < 12; ++d) {
    c += "    {\n      \"addresses\": [\n        \"dynamic\"\n      ],\n      \"autoAcceptFolders\": false,\n"
         "      \"compression\": \"metadata\",\n      \"deviceID\": \"" +
         deviceID((i + d * 131) % 10000) + "\",\n      \"introducer\": false,\n      \"maxRecvKbps\": 0,\n"
         "      \"name\": \"host-" + std::to_string(rng() % 100000) + "\",\n      \"paused\": false\n    },\n";
  }
  c += "  ],\n  \"folders\": [\n";
  for (int f = 0; f < 20; ++f) {
    c += "    {\n      \"id\": \"folder-" + std::to_string(f) + "\",\n      \"label\": \"Folder " + std::to_string(f) +
         "\",\n      \"path\": \"/srv/data/" + std::to_string(rng() % 1000000) +
         "\",\n      \"rescanIntervalS\": 3600,\n      \"type\": \"sendreceive\",\n      \"fsWatcherEnabled\": true,\n"
         "      \"ignorePerms\": false,\n      \"versioning\": {\n        \"params\": {},\n        \"type\": \"\"\n      }\n"
         "    },\n";
  }
  c += "  ],\n  \"options\": {\n    \"globalAnnounceEnabled\": true,\n    \"listenAddresses\": [\n      \"default\"\n"
       "    ]\n  },\n  \"version\": 36\n}";
  while (c.size() < 20000) c += " ";
  return c;
}

void fill(ramDB& store, int devices) {
  std::mt19937 rng(1);
  for (int i = 0; i < devices; ++i) {
    Device d;
    d.DeviceID = deviceID(i);
    d.APIKey = "api-key-" + std::to_string(rng());
    d.APIPort = 8384;
    d.APIAddress = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    d.Label = "device " + std::to_string(i);
    store.SetDevice(d);
    DeviceStatus st;
    st.Device = d.DeviceID;
    st.Alloc = int32_t(rng() % 100000000);
    st.CPUPercent = double(rng() % 1000) / 10;
    st.GoRoutines = 40;
    st.PathSeparator = "/";
    st.Sys = int64_t(rng() % 1000000000);
    st.Tilde = "/home/syncthing";
    st.Uptime = int32_t(rng() % 1000000);
    store.SetDeviceStatus(st);
    DeviceVersion v;
    v.Device = d.DeviceID;
    v.Arch = "amd64";
    v.OS = "linux";
    v.Version = "v1.19.2";
    v.LongVersion = "syncthing v1.19.2 \"Fermium Flea\" (go1.19 linux-amd64) debian@debian 2022-10-20 00:00:00 UTC";
    store.SetDeviceVersion(v);
    store.SetDeviceConfig(d.DeviceID, "polled", configuration(i, rng), false);
    for (int f = 0; f < 20; ++f) {
      DeviceFolderSummary s;
      s.Device = d.DeviceID;
      s.Folder = "folder-" + std::to_string(f);
      s.GlobalBytes = int64_t(rng());
      s.GlobalFiles = rng() % 10000;
      s.LocalBytes = s.GlobalBytes;
      s.LocalFiles = s.GlobalFiles;
      s.InSyncBytes = s.GlobalBytes;
      s.InSyncFiles = s.GlobalFiles;
      s.Sequence = rng() % 100000;
      s.Version = s.Sequence;
      store.SetDeviceFolderSummary(s);
    }
  }
  store.ListDevices();  // waits until everything above ran
}

struct Mixed {
  double opsPerSecond;
  double longestReadMs;
  double p999ReadMs;  // the wait 99.9% of reads stay within
};

// Eight threads: three in four operations read a device, its status or a folder's summaries; the
// rest write a status or a summary.
// With a pause, each thread rests between operations, so the processors are not all taken by the
// benchmark's own threads and a long wait shows the store, not a thread waiting for its turn.
Mixed mixedLoad(ramDB& store, int devices, std::chrono::seconds duration,
                std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ops{0};
  std::atomic<int64_t> longestRead{0};
  std::vector<std::vector<int32_t>> readWaits(8);  // microseconds, per thread
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::string id = deviceID(int(rng() % devices));
        unsigned kind = rng() % 8;
        auto start = Clock::now();
        if (kind < 4) {
          store.GetDevice(id);
        } else if (kind < 6) {
          store.GetDeviceStatus(id);
        } else if (kind == 6) {
          DeviceStatus st;
          st.Device = id;
          st.Uptime = int32_t(mine);
          store.SetDeviceStatus(st);
        } else {
          DeviceFolderSummary s;
          s.Device = id;
          s.Folder = "folder-" + std::to_string(rng() % 20);
          s.NeedFiles = int64_t(mine % 7);
          store.SetDeviceFolderSummary(s);
        }
        if (kind < 6) {
          int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
          readWaits[t].push_back(int32_t(waited));
          int64_t seen = longestRead.load();
          while (waited > seen && !longestRead.compare_exchange_weak(seen, waited)) {
          }
        }
        ++mine;
        if (pause.count()) std::this_thread::sleep_for(pause);
      }
      ops += mine;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<int32_t> waits;
  for (const auto& w : readWaits) waits.insert(waits.end(), w.begin(), w.end());
  std::sort(waits.begin(), waits.end());
  double p999 = waits.empty() ? 0 : double(waits[waits.size() * 999 / 1000]) / 1000;
  return {double(ops.load()) / double(duration.count()), double(longestRead.load()) / 1000, p999};
}

}  // namespace

int main(int argc, char** argv) {
  int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "pernu-ramdb-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = dir + "/pernu.db";

  std::printf("devices: %d\n", devices);
  {
    // A long interval: the first phase measures the write by hand.
    auto store = ramDB::open({.snapshotPath = path, .snapshotInterval = std::chrono::hours(1)});
    std::thread loop([store] { store->serveOnThisThread(); });
    auto t0 = Clock::now();
    fill(*store, devices);
    std::printf("fill: %.2f s\n", seconds(Clock::now() - t0));
    t0 = Clock::now();
    store->Stop();
    loop.join();
    std::printf("snapshot write (encode, gzip, fsync, rename): %.3f s, %.1f MB on disk\n",
                seconds(Clock::now() - t0), double(std::filesystem::file_size(path)) / 1e6);
  }
  {
    auto t0 = Clock::now();
    LoadedSnapshot loaded = loadSnapshotFile(path);
    std::printf("snapshot load (read, gunzip, parse, decode): %.3f s%s\n", seconds(Clock::now() - t0),
                loaded.error ? (" ERROR " + loaded.error.text()).c_str() : "");
    // The same work step by step, in memory.
    std::string json;
    t0 = Clock::now();
    encodeSnapshot(loaded.state, json);
    auto t1 = Clock::now();
    std::string compressed = gzipCompress(json);
    auto t2 = Clock::now();
    std::string inflated = gzipDecompress(compressed).value();
    auto t3 = Clock::now();
    inflated.append(simdjson::SIMDJSON_PADDING, ' ');  // the parser reads past the text
    auto t4 = Clock::now();
    RamState decoded;
    Error e = decodeSnapshot(std::string_view(inflated).substr(0, json.size()), decoded);
    auto t5 = Clock::now();
    std::printf("  steps: encode %.3f s (%.0f MB of JSON), gzip %.3f s, gunzip %.3f s, decode %.3f s%s\n",
                seconds(t1 - t0), double(json.size()) / 1e6, seconds(t2 - t1), seconds(t3 - t2), seconds(t5 - t4),
                e ? " ERROR" : "");
    // Writes one after the other, as the store makes them: the second takes the unchanged
    // configurations from the blocks the first kept.
    SnapshotCache cache;
    for (const char* which : {"first", "next, configurations unchanged"}) {
      t0 = Clock::now();
      double cpu0 = cpuSeconds();
      Error failed = writeSnapshotFile(path, loaded.state, &cache);
      std::printf("snapshot write, %s: %.3f s, %.3f s of processor time, %zu configuration blocks reused, %zu made%s\n",
                  which, seconds(Clock::now() - t0), cpuSeconds() - cpu0, cache.reused, cache.made,
                  failed ? " ERROR" : "");
    }
  }
  for (auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(200)}) {
    const char* how = pause.count() ? "paced (200 us between operations)" : "flat out";
    {
      auto store = ramDB::open({.snapshotPath = path, .snapshotInterval = std::chrono::hours(1)});
      std::thread loop([store] { store->serveOnThisThread(); });
      Mixed quiet = mixedLoad(*store, devices, std::chrono::seconds(3), pause);
      std::printf("mixed 8 threads %s, no snapshot due: %.0f ops/s, longest read %.2f ms, 99.9%% within %.2f ms\n",
                  how, quiet.opsPerSecond, quiet.longestReadMs, quiet.p999ReadMs);
      store->Stop();
      loop.join();
    }
    {
      // A snapshot is due every 100 ms: one is being written nearly all the time.
      auto store = ramDB::open({.snapshotPath = path, .snapshotInterval = std::chrono::milliseconds(100)});
      std::thread loop([store] { store->serveOnThisThread(); });
      Mixed busy = mixedLoad(*store, devices, std::chrono::seconds(6), pause);
      std::printf("mixed 8 threads %s, snapshots written throughout: %.0f ops/s, longest read %.2f ms, "
                  "99.9%% within %.2f ms\n",
                  how, busy.opsPerSecond, busy.longestReadMs, busy.p999ReadMs);
      store->Stop();
      loop.join();
    }
  }
  if (argc <= 3) std::filesystem::remove_all(dir);
}
