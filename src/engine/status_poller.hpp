#pragma once

#include <memory>
#include <string>

#include "core/duration.hpp"
#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "engine/addresser.hpp"
#include "engine/device_controller.hpp"
#include "engine/http_client.hpp"
#include "engine/status_hooks.hpp"

namespace pernu {

// Polls one device's status, connections, version and configuration every checkInterval (the
// first time after a random part of it) and hands what it gets to the hooks. Logs when the error
// of a poll changes, and when it clears.
class statusPoller : public Service {
 public:
  statusPoller(std::string deviceID, Duration checkInterval,
               std::shared_ptr<addresser> addresser, std::shared_ptr<httpClient> client,
               std::shared_ptr<statusHook> hooks)
      : deviceID_(std::move(deviceID)),
        checkInterval_(checkInterval),
        addresser_(std::move(addresser)),
        client_(std::move(client)),
        hooks_(std::move(hooks)) {}

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "statusPoller"; }

 private:
  asio::awaitable<Error> getStatus(Device device);
  // Reports a failed poll: to the hooks every time, to the log when the message changed.
  asio::awaitable<void> failed(const char* where, Error error, Error& last);

  std::string deviceID_;
  Duration checkInterval_;
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<httpClient> client_;
  std::shared_ptr<statusHook> hooks_;
  StopSignal stop_;
};

// Makes the status poller of a device, labelled "statusPoller".
class statusPollerFactory : public serviceFactory {
 public:
  statusPollerFactory(Duration checkInterval, std::shared_ptr<addresser> addresser,
                      std::shared_ptr<httpClient> client, std::shared_ptr<statusHook> hooks)
      : checkInterval_(checkInterval),
        addresser_(std::move(addresser)),
        client_(std::move(client)),
        hooks_(std::move(hooks)) {}
  std::shared_ptr<Service> NewService(const std::string& deviceID) const override;

 private:
  Duration checkInterval_;
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<httpClient> client_;
  std::shared_ptr<statusHook> hooks_;
};

}  // namespace pernu
