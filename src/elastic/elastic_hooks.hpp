#pragma once

#include <memory>
#include <string>
#include <vector>

#include "elastic/elastic_client.hpp"
#include "engine/config_status.hpp"
#include "engine/event_hooks.hpp"
#include "engine/status_hooks.hpp"

namespace pernu {

// The export's hooks: each turns what it is told into documents and queues them on the shared
// client, so that neither a poll nor a push ever waits for Elasticsearch.

// Every polled status, version and connections total; errors and configurations are not exported.
class elasticStatusHook : public statusHook {
 public:
  explicit elasticStatusHook(std::shared_ptr<elasticClient> client) : client_(std::move(client)) {}
  asio::awaitable<void> config(std::string, std::string) override { co_return; }
  asio::awaitable<void> connections(std::string deviceID, DeviceConnections connections) override;
  asio::awaitable<void> error(std::string, Error) override { co_return; }
  asio::awaitable<void> status(std::string deviceID, DeviceStatus status) override;
  asio::awaitable<void> version(std::string deviceID, DeviceVersion version) override;

 private:
  std::shared_ptr<elasticClient> client_;
};

// Every event of the exported types, one document each under an ID its content determines.
class elasticEventsHook : public eventsHook {
 public:
  explicit elasticEventsHook(std::shared_ptr<elasticClient> client) : client_(std::move(client)) {}
  asio::awaitable<void> events(std::string deviceID, std::vector<event> events) override;
  std::vector<std::string> wantEvents() const override { return exportedEventTypes(); }

 private:
  std::shared_ptr<elasticClient> client_;
};

// Every configuration change, with its diff.
class elasticConfigHook : public configHook {
 public:
  explicit elasticConfigHook(std::shared_ptr<elasticClient> client) : client_(std::move(client)) {}
  asio::awaitable<void> changed(std::string deviceID, std::string newConfig, std::string oldConfig) override;
  asio::awaitable<void> error(std::string, Error) override { co_return; }

 private:
  std::shared_ptr<elasticClient> client_;
};

}  // namespace pernu
