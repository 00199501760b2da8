#pragma once

#include <memory>

#include "core/duration.hpp"
#include "core/service.hpp"
#include "engine/addresser.hpp"
#include "engine/http_client.hpp"
#include "storage/db.hpp"

namespace pernu {

// The device controller with its per-device services: the status poller and the event poller,
// each reporting to the store and the metrics. Builds the event client (70 s, no request limit).
std::shared_ptr<Service> devicePollerService(asio::any_io_executor executor, std::shared_ptr<db> store,
                                             std::shared_ptr<addresser> resolver,
                                             std::shared_ptr<httpClient> deviceClient, Duration checkInterval);

}  // namespace pernu
