#pragma once

#include <string>
#include <thread>
#include <vector>

#include "storage/memory/ram_db.hpp"

namespace pernu::testing {

// Writes a snapshot file holding these devices, as a server's home would have it.
inline void writeStoreWithDevices(const std::string& snapshotPath, const std::vector<Device>& devices) {
  auto store = ramDB::open({.snapshotPath = snapshotPath});
  std::thread loop([store] { store->serveOnThisThread(); });
  for (const auto& d : devices) store->SetDevice(d);
  store->Stop();
  loop.join();
}

}  // namespace pernu::testing
