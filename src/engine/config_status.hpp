#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "metrics/catalogue.hpp"

namespace pernu {

// Learns what the configuration pushers did: a device's configuration changed (the text read back
// after the push, and the polled text before it), or the outcome of a push (none when in order).
class configHook {
 public:
  virtual ~configHook() = default;
  virtual asio::awaitable<void> changed(std::string deviceID, std::string newConfig, std::string oldConfig) = 0;
  virtual asio::awaitable<void> error(std::string deviceID, Error error) = 0;
};

// Hands every call to each hook in order.
class configHookList : public configHook {
 public:
  explicit configHookList(std::vector<std::shared_ptr<configHook>> hooks) : hooks_(std::move(hooks)) {}
  asio::awaitable<void> changed(std::string deviceID, std::string newConfig, std::string oldConfig) override {
    for (auto& h : hooks_) co_await h->changed(deviceID, newConfig, oldConfig);
  }
  asio::awaitable<void> error(std::string deviceID, Error error) override {
    for (auto& h : hooks_) co_await h->error(deviceID, error);
  }

 private:
  std::vector<std::shared_ptr<configHook>> hooks_;
};

// Tells the configuration status of a device: the error its configuration pusher last reported,
// or none (also for a device not reported on yet).
class statuser {
 public:
  virtual ~statuser() = default;
  virtual Error Status(const std::string& deviceID) = 0;
};

// The statuses the configuration pushers report, read by the API's summaries and exposed as
// pernu_device_config_in_sync.
class configStatusRegistry : public statuser, public configHook {
 public:
  void Set(const std::string& deviceID, const Error& error) {
    std::lock_guard lock(mu_);
    statuses_[deviceID] = error;
  }
  Error Status(const std::string& deviceID) override {
    std::lock_guard lock(mu_);
    auto found = statuses_.find(deviceID);
    return found == statuses_.end() ? Error() : found->second;
  }
  asio::awaitable<void> changed(std::string, std::string, std::string) override { co_return; }
  asio::awaitable<void> error(std::string deviceID, Error error) override {
    metrics::catalogue().deviceConfigInSync.with({deviceID}).set(error ? 0 : 1);
    Set(deviceID, error);
    co_return;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Error> statuses_;
};

}  // namespace pernu
