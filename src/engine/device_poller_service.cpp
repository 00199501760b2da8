#include "engine/device_poller_service.hpp"

#include "engine/config_poller.hpp"
#include "engine/device_controller.hpp"
#include "engine/event_hooks.hpp"
#include "engine/event_poller.hpp"
#include "engine/status_hooks.hpp"
#include "engine/status_poller.hpp"

namespace pernu {

namespace {
// Fewer handshakes at once for the event connections than for the status polls: a fleet opens them
// all at start-up, and 256 at a time took so much of the processor (and the devices') that the
// status polls due meanwhile waited up to 8 s for theirs, and came bunched every interval after.
constexpr int64_t kEventHandshakes = 32;
}  // namespace

std::shared_ptr<Service> devicePollerService(asio::any_io_executor executor, std::shared_ptr<db> store,
                                             std::shared_ptr<addresser> resolver,
                                             std::shared_ptr<httpClient> deviceClient,
                                             std::shared_ptr<TlsSessions> sessions, DevicePollerSettings settings,
                                             std::shared_ptr<configHook> configHooks, ExportHooks exportHooks) {
  std::vector<std::shared_ptr<statusHook>> statusList{std::make_shared<dbStatusHook>(store),
                                                      std::make_shared<prometheusStatusHook>()};
  if (exportHooks.status) statusList.push_back(exportHooks.status);
  std::vector<std::shared_ptr<eventsHook>> eventsList{std::make_shared<dbEventsHook>(store),
                                                      std::make_shared<prometheusEventsHook>()};
  if (exportHooks.events) eventsList.push_back(exportHooks.events);
  auto statusHooks = std::make_shared<statusHookList>(std::move(statusList));
  auto eventHooks = std::make_shared<eventsHookList>(std::move(eventsList));
  Duration statusInterval = settings.statusInterval.count() ? settings.statusInterval : settings.checkInterval;
  auto eventClient = newReadallHTTPClient(std::chrono::seconds(70), std::move(sessions), kEventHandshakes);

  auto controller = std::make_shared<deviceController>(executor, store, settings.listInterval);
  controller->TellAddresser(resolver);
  if (settings.share) controller->ShareFleet(settings.share);
  controller->Add(std::make_shared<statusPollerFactory>(statusInterval, resolver, deviceClient, statusHooks));
  controller->Add(std::make_shared<eventPollerFactory>(resolver, eventClient, eventHooks));
  controller->Add(std::make_shared<configPollerFactory>(store, resolver, deviceClient,
                                                        configPoller::Settings{settings.checkInterval, settings.disableConfigurator,
                                                                               settings.substitutes},
                                                        std::move(configHooks)));
  return controller;
}

}  // namespace pernu
