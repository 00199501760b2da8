#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "engine/addresser.hpp"
#include "engine/device_controller.hpp"
#include "engine/event_hooks.hpp"
#include "engine/http_client.hpp"

namespace pernu {

// Follows one device's event stream with back-to-back long polls for the types its hooks want, and
// hands every batch of events newer than the newest seen to the hooks. After a failure it pauses
// (60 s) and starts over from event 0; the time filter keeps old events from being handed on twice.
class eventPoller : public Service {
 public:
  eventPoller(std::string deviceID, std::shared_ptr<addresser> addresser,
              std::shared_ptr<httpClient> client, std::shared_ptr<eventsHook> hooks,
              Duration errorPause = std::chrono::seconds(60));

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "eventPoller"; }

 private:
  asio::awaitable<Result<std::vector<event>>> getEvents(const Device& device, int64_t since);

  std::string deviceID_;
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<httpClient> client_;
  std::shared_ptr<eventsHook> hooks_;
  std::vector<std::string> eventTypes_;
  Duration errorPause_;
  StopSignal stop_;
};

// The query of an event long poll: "events=A%2CB&since=N".
std::string eventsQuery(const std::vector<std::string>& types, int64_t since);
// The events of a reply to an event long poll.
Result<std::vector<event>> parseEvents(const std::string& body);
// The events strictly later than `latest`, in their order.
std::vector<event> filterEvents(std::vector<event> events, const Time& latest);

class eventPollerFactory : public serviceFactory {
 public:
  eventPollerFactory(std::shared_ptr<addresser> addresser, std::shared_ptr<httpClient> client,
                     std::shared_ptr<eventsHook> hooks)
      : addresser_(std::move(addresser)), client_(std::move(client)),
        hooks_(std::move(hooks)) {}
  std::shared_ptr<Service> NewService(const std::string& deviceID) const override;

 private:
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<httpClient> client_;
  std::shared_ptr<eventsHook> hooks_;
};

}  // namespace pernu
