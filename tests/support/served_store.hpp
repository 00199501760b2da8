#pragma once

#include <memory>
#include <thread>

#include "storage/memory/ram_db.hpp"

namespace pernu::testing {

// An in-memory store with its serving loop on a thread of its own, stopped when the value goes.
struct ServedStore {
  std::shared_ptr<ramDB> store;
  std::thread loop;

  explicit ServedStore(ramDB::Options options = {}) : store(ramDB::open(std::move(options))) {
    loop = std::thread([s = store] { s->serveOnThisThread(); });
  }
  ~ServedStore() { close(); }
  void close() {
    if (!loop.joinable()) return;
    store->Stop();
    loop.join();
  }
};

}  // namespace pernu::testing
