// Changes an in-memory store without pause, with a snapshot due every millisecond, until killed:
// the crash-safety test kills it at random moments and then reads what it left.
#include <string>
#include <thread>

#include "storage/memory/ram_db.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = pernu::ramDB::open({.snapshotPath = argv[1], .snapshotInterval = std::chrono::milliseconds(1)});
  std::thread loop([store] { store->serveOnThisThread(); });
  std::string config(100000, 'c');
  for (long i = 0;; ++i) {
    pernu::Device d;
    d.DeviceID = "D" + std::to_string(i % 50);
    d.Label = std::to_string(i);
    store->SetDevice(d);
    config[size_t(i) % config.size()] = char('a' + i % 26);
    store->SetDeviceConfig(d.DeviceID, "polled", config, false);
  }
}
