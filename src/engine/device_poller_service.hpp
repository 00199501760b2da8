#pragma once

#include <memory>

#include "core/duration.hpp"
#include "core/service.hpp"
#include "engine/addresser.hpp"
#include "engine/config_status.hpp"
#include "engine/event_hooks.hpp"
#include "engine/fleet_share.hpp"
#include "engine/status_hooks.hpp"
#include "engine/http_client.hpp"
#include "engine/template_substitutes.hpp"
#include "storage/db.hpp"

namespace pernu {

struct DevicePollerSettings {
  Duration checkInterval;            // how often each device is polled and its configuration checked
  bool disableConfigurator = false;  // generate and store configurations, but post none
  Duration listInterval = std::chrono::seconds(15);  // how often the store is asked for new and removed devices
  Duration statusInterval{0};  // how often each device's status is polled, when not checkInterval
  std::shared_ptr<const fleetShare> share;  // this server's share of a fleet; none: every device
  std::shared_ptr<const templateSubstitutes> substitutes;  // what the pushers put in place of templates
};

// Hooks of an export, after the store's and the metrics' (none when not set).
struct ExportHooks {
  std::shared_ptr<statusHook> status;
  std::shared_ptr<eventsHook> events;
};

// The device controller with its per-device services: the status poller and the event poller,
// each reporting to the store and the metrics, and the configuration pusher reporting to
// configHooks, and to the export's hooks. Builds the event client (70 s, no request limit), which resumes the TLS sessions
// in `sessions` (those of the device client, so that both share each device's session).
std::shared_ptr<Service> devicePollerService(asio::any_io_executor executor, std::shared_ptr<db> store,
                                             std::shared_ptr<addresser> resolver,
                                             std::shared_ptr<httpClient> deviceClient,
                                             std::shared_ptr<TlsSessions> sessions, DevicePollerSettings settings,
                                             std::shared_ptr<configHook> configHooks, ExportHooks exportHooks = {});

}  // namespace pernu
