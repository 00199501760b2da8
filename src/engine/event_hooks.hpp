#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace pernu {

// One event of a device's event stream.
struct event {
  std::string Device;  // not filled in by the poller
  int64_t ID = 0;
  std::string Type;
  pernu::Time Time;
  nlohmann::json Data;
};

// Receives the new events of a device; says which event types it wants.
class eventsHook {
 public:
  virtual ~eventsHook() = default;
  virtual asio::awaitable<void> events(std::string deviceID, std::vector<event> events) = 0;
  virtual std::vector<std::string> wantEvents() const = 0;
};

class eventsHookList : public eventsHook {
 public:
  explicit eventsHookList(std::vector<std::shared_ptr<eventsHook>> hooks) : hooks_(std::move(hooks)) {}
  asio::awaitable<void> events(std::string deviceID, std::vector<event> events) override;
  // Every hook's types, sorted, without repeats.
  std::vector<std::string> wantEvents() const override;

 private:
  std::vector<std::shared_ptr<eventsHook>> hooks_;
};

// Keeps folder summaries and folder errors in the store.
class dbEventsHook : public eventsHook {
 public:
  explicit dbEventsHook(std::shared_ptr<db> store) : store_(std::move(store)) {}
  asio::awaitable<void> events(std::string deviceID, std::vector<event> events) override;
  std::vector<std::string> wantEvents() const override { return {"FolderSummary", "FolderErrors"}; }

 private:
  std::shared_ptr<db> store_;
};

// Sets the per-folder gauges from folder summaries.
class prometheusEventsHook : public eventsHook {
 public:
  asio::awaitable<void> events(std::string deviceID, std::vector<event> events) override;
  std::vector<std::string> wantEvents() const override { return {"FolderSummary"}; }
};

}  // namespace pernu
