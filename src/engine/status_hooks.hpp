#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "storage/db.hpp"

namespace pernu {

// Receives what a status poller learns about a device. A hook never fails its caller.
class statusHook {
 public:
  virtual ~statusHook() = default;
  virtual asio::awaitable<void> config(std::string deviceID, std::string configText) = 0;
  virtual asio::awaitable<void> connections(std::string deviceID, DeviceConnections connections) = 0;
  virtual asio::awaitable<void> error(std::string deviceID, Error error) = 0;
  virtual asio::awaitable<void> status(std::string deviceID, DeviceStatus status) = 0;
  virtual asio::awaitable<void> version(std::string deviceID, DeviceVersion version) = 0;
};

// Calls every hook in order with the same arguments.
class statusHookList : public statusHook {
 public:
  explicit statusHookList(std::vector<std::shared_ptr<statusHook>> hooks) : hooks_(std::move(hooks)) {}
  asio::awaitable<void> config(std::string deviceID, std::string configText) override;
  asio::awaitable<void> connections(std::string deviceID, DeviceConnections connections) override;
  asio::awaitable<void> error(std::string deviceID, Error error) override;
  asio::awaitable<void> status(std::string deviceID, DeviceStatus status) override;
  asio::awaitable<void> version(std::string deviceID, DeviceVersion version) override;

 private:
  std::vector<std::shared_ptr<statusHook>> hooks_;
};

// Keeps status, version, the polled configuration and the last error in the store; names a device
// without a label after the name its configuration gives itself.
class dbStatusHook : public statusHook {
 public:
  explicit dbStatusHook(std::shared_ptr<db> store) : store_(std::move(store)) {}
  asio::awaitable<void> config(std::string deviceID, std::string configText) override;
  asio::awaitable<void> connections(std::string, DeviceConnections) override { co_return; }
  asio::awaitable<void> error(std::string deviceID, Error error) override;
  asio::awaitable<void> status(std::string deviceID, DeviceStatus status) override;
  asio::awaitable<void> version(std::string deviceID, DeviceVersion version) override;

 private:
  std::shared_ptr<db> store_;
};

// Sets the per-device gauges of the status and connection statistics.
class prometheusStatusHook : public statusHook {
 public:
  asio::awaitable<void> config(std::string, std::string) override { co_return; }
  asio::awaitable<void> connections(std::string deviceID, DeviceConnections connections) override;
  // Every status poll ends here, with its error or none.
  asio::awaitable<void> error(std::string deviceID, Error error) override;
  asio::awaitable<void> status(std::string deviceID, DeviceStatus status) override;
  asio::awaitable<void> version(std::string, DeviceVersion) override { co_return; }
};

}  // namespace pernu
