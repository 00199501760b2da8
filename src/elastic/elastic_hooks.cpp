/*
 * Turns reported statuses, events and configuration changes into Elasticsearch documents and hands
 * them to the client, stamping them with the current time. Only a configuration change suspends
 * its coroutine, while its document is built elsewhere.
 */
#include "elastic/elastic_hooks.hpp"

#include "core/log.hpp"
#include "core/offload.hpp"

namespace pernu {

asio::awaitable<void> elasticStatusHook::connections(std::string, DeviceConnections connections) {
  client_->add(connectionsDocument(connections, Time::now()));
  co_return;
}

asio::awaitable<void> elasticStatusHook::status(std::string, DeviceStatus status) {
  client_->add(statusDocument(status, Time::now()));
  co_return;
}

asio::awaitable<void> elasticStatusHook::version(std::string, DeviceVersion version) {
  client_->add(versionDocument(version, Time::now()));
  co_return;
}

asio::awaitable<void> elasticEventsHook::events(std::string deviceID, std::vector<event> events) {
  // Taken once, so that every event of the batch carries the same time.
  Time now = Time::now();
  for (const event& e : events) client_->add(eventDocument(deviceID, e, now));
  co_return;
}

// The lambda may refer to the parameters because they live in this coroutine's frame, which stays
// suspended until the offloaded work is done.
asio::awaitable<void> elasticConfigHook::changed(std::string deviceID, std::string newConfig, std::string oldConfig) {
  // Diffing two large configurations takes a while: not on an I/O thread.
  auto build = [&] { return configChangeDocument(deviceID, newConfig, oldConfig, Time::now()); };
  auto document = co_await offload(std::move(build));
  if (!document) {
    logLine("ElasticSearch: " + document.error().text());
    co_return;
  }
  client_->add(std::move(document).value());
}

}  // namespace pernu
