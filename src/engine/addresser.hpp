#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/asio.hpp"
#include "core/result.hpp"
#include "engine/http_client.hpp"
#include "storage/db.hpp"

namespace pernu {

// Device ID to the device's current record, with an address to reach it at.
class addresser {
 public:
  virtual ~addresser() = default;
  virtual asio::awaitable<Result<Device>> Resolve(std::string deviceID) = 0;
  // A device's record just read from the store, before its services start: an addresser that keeps
  // results may keep this one, so that a fleet's services starting together do not each read their
  // device from the store first (thousands of reads queued on the blocking pool, ahead of the
  // status polls' writes, where the store cannot answer them at once).
  virtual void Known(const Device& /*device*/) {}
  // Drops what it keeps of the device: its record changed (a new address or API key) or it went.
  virtual void Forget(const std::string& /*deviceID*/) {}
};

// One global discovery server: base URL (ending in a slash) and the client that asks it.
class discovery {
 public:
  discovery(std::string server, std::shared_ptr<httpClient> client)
      : server_(std::move(server)), client_(std::move(client)) {}
  // The hosts (sorted, IPv6 without brackets) of the device's TCP and KCP addresses; empty when the
  // server knows none.
  asio::awaitable<Result<std::vector<std::string>>> lookupIP(std::string deviceID);

 private:
  std::string server_;
  std::shared_ptr<httpClient> client_;
};

// Parses a discovery answer into hosts as lookupIP returns them; for tests and lookupIP.
Result<std::vector<std::string>> discoveredHosts(const std::string& body, bool& noAddresses);

// The store's record; a device without an address gets the host its discovery servers announce
// (the first, smallest host of the first server that knows one), kept for keepFor: a device that
// moves is found at its new address then.
class dbAddresser : public addresser {
 public:
  using Clock = std::chrono::steady_clock;
  dbAddresser(std::shared_ptr<db> store, std::vector<discovery> discos,
              Clock::duration keepFor = std::chrono::minutes(15),
              std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : store_(std::move(store)), discos_(std::move(discos)), keepFor_(keepFor), now_(std::move(now)) {}
  asio::awaitable<Result<Device>> Resolve(std::string deviceID) override;
  void Forget(const std::string& deviceID) override;

 private:
  struct Found {
    std::string host;
    Clock::time_point when;
  };
  std::shared_ptr<db> store_;
  std::vector<discovery> discos_;
  Clock::duration keepFor_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards resolved_ only: no lock is held across a look-up
  std::map<std::string, Found> resolved_;
};

// Reuses a result for cacheTime and a failure for negCacheTime. One resolution per device runs at
// a time (callers for the same device wait for it and share its result); different devices resolve
// side by side.
class cachedAddresser : public addresser {
 public:
  using Clock = std::chrono::steady_clock;
  cachedAddresser(std::shared_ptr<addresser> next, Clock::duration cacheTime, Clock::duration negCacheTime,
                  std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : next_(std::move(next)), cacheTime_(cacheTime), negCacheTime_(negCacheTime), now_(std::move(now)) {}
  asio::awaitable<Result<Device>> Resolve(std::string deviceID) override;
  // Kept as a fresh result when it has an address and the device has no fresh or pending one; a
  // device found by discovery is left to resolve.
  void Known(const Device& device) override;
  // The device's result is dropped; one being resolved meanwhile is passed on but not kept.
  void Forget(const std::string& deviceID) override;

 private:
  struct Waiters;
  struct Entry {
    bool has = false;
    Error error;
    Device device;
    Clock::time_point when;
    std::shared_ptr<Waiters> inFlight;
    bool forgotten = false;  // while in flight: the result may be from before the change
  };
  void finish(const std::string& deviceID, const Result<Device>& result);

  std::shared_ptr<addresser> next_;
  Clock::duration cacheTime_, negCacheTime_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> results_;  // looked up by every poll: hashed
};

// The address resolver of the server: the enabled discovery servers behind a dbAddresser, behind a
// cache of 15 min for results and 5 min for failures.
std::shared_ptr<addresser> setupAddresser(std::shared_ptr<db> store, std::shared_ptr<httpClient> client,
                                          const std::vector<std::string>& discoveryServers);

}  // namespace pernu
