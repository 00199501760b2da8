#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "core/supervisor.hpp"
#include "engine/addresser.hpp"
#include "engine/fleet_share.hpp"
#include "storage/db.hpp"

namespace pernu {

// Makes one per-device service.
class serviceFactory {
 public:
  virtual ~serviceFactory() = default;
  virtual std::shared_ptr<Service> NewService(const std::string& deviceID) const = 0;
};

// Keeps one service of each factory running for every device in the store: every checkInterval it
// lists the devices (when the store's version of the devices to poll or the live servers moved
// since the last listing), starts the services of new ones and stops those of removed ones, under
// a supervisor of its own that restarts a service that ends. A failed listing ends the run (the
// supervisor above restarts the controller, and with it every service).
class deviceController : public Service {
 public:
  deviceController(asio::any_io_executor executor, std::shared_ptr<db> store,
                   Duration checkInterval = std::chrono::seconds(15), SupervisorSettings settings = {})
      : executor_(executor), store_(std::move(store)), checkInterval_(checkInterval), settings_(std::move(settings)) {}

  void Add(std::shared_ptr<serviceFactory> factory) { factories_.push_back(std::move(factory)); }
  // Tells the addresser of every device whose services start, with the record just listed, and
  // has it forget a device whose listed record changed (then knowing the new one) or that went.
  void TellAddresser(std::shared_ptr<addresser> addresser) { addresser_ = std::move(addresser); }
  // Polls only this server's share of the listed devices (all of them without one).
  void ShareFleet(std::shared_ptr<const fleetShare> share) { share_ = std::move(share); }

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "deviceController"; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<db> store_;
  Duration checkInterval_;
  SupervisorSettings settings_;
  std::vector<std::shared_ptr<serviceFactory>> factories_;
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<const fleetShare> share_;
  StopSignal stop_;
};

}  // namespace pernu
