#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/service.hpp"
#include "core/stop_signal.hpp"
#include "engine/addresser.hpp"
#include "engine/config_status.hpp"
#include "engine/device_controller.hpp"
#include "engine/http_client.hpp"
#include "engine/pusher_reads.hpp"
#include "engine/template_substitutes.hpp"
#include "storage/db.hpp"

namespace pernu {

// The templates of every tag of a device, tag by tag in the order given.
Result<std::vector<Template>> allDeviceTemplates(db& store, const std::vector<std::string>& tags);
// Sorted by ascending priority (later ones win where they touch the same key), repeats of a
// template next to each other dropped.
std::vector<Template> uniqueSortedTemplates(std::vector<Template> templates);
// Whether a generation made at `generatedAt` is still what the device gets: newer than the device's
// record, its polled configuration and every one of its templates (else the pusher makes it anew).
bool generationCurrent(Time generatedAt, Time deviceUpdatedAt, Time polledAt, const std::vector<Template>& templates);

// Keeps one device's configuration as its templates describe it: every checkInterval, when the
// device, its polled configuration, a template or what is put in place of one (substitutes)
// changed since the last generation, applies the
// templates to the polled configuration, posts the result to the device (not when dryRun, nor when
// it is what the device has already), reads back what the device then has and stores both.
class configPoller : public Service {
 public:
  struct Settings {
    Duration checkInterval;
    bool dryRun = false;
    std::shared_ptr<const templateSubstitutes> substitutes;  // none: the stored templates alone
  };
  // firstReads: shared by the pushers of one store (without it, this pusher's own).
  configPoller(std::string deviceID, std::shared_ptr<db> store, std::shared_ptr<addresser> addresser,
               std::shared_ptr<httpClient> client, Settings settings, std::shared_ptr<configHook> hooks,
               std::shared_ptr<pusherReads> firstReads = nullptr)
      : deviceID_(std::move(deviceID)),
        store_(std::move(store)),
        addresser_(std::move(addresser)),
        client_(std::move(client)),
        settings_(settings),
        hooks_(std::move(hooks)),
        firstReads_(firstReads ? std::move(firstReads) : std::make_shared<pusherReads>(store_)) {}

  asio::awaitable<void> serve() override;
  void stop() override { stop_.request(); }
  std::string name() const override { return "configPoller"; }

 private:
  asio::awaitable<void> tick();
  // Logs "<service> <what> <device ID> <error>".
  void log(const char* what, const Error& error) const;

  std::string deviceID_;
  std::shared_ptr<db> store_;
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<httpClient> client_;
  Settings settings_;
  std::shared_ptr<configHook> hooks_;
  std::shared_ptr<pusherReads> firstReads_;
  std::string substitutedKey_;  // the substitutes' key of the last generation pushed and stored
  StopSignal stop_;
};

// Makes the configuration pusher of a device, labelled "configPoller".
class configPollerFactory : public serviceFactory {
 public:
  configPollerFactory(std::shared_ptr<db> store, std::shared_ptr<addresser> addresser,
                      std::shared_ptr<httpClient> client, configPoller::Settings settings,
                      std::shared_ptr<configHook> hooks)
      : store_(std::move(store)),
        addresser_(std::move(addresser)),
        client_(std::move(client)),
        settings_(settings),
        hooks_(std::move(hooks)),
        firstReads_(std::make_shared<pusherReads>(store_)) {}
  std::shared_ptr<Service> NewService(const std::string& deviceID) const override;

 private:
  std::shared_ptr<db> store_;
  std::shared_ptr<addresser> addresser_;
  std::shared_ptr<httpClient> client_;
  configPoller::Settings settings_;
  std::shared_ptr<configHook> hooks_;
  std::shared_ptr<pusherReads> firstReads_;
};

}  // namespace pernu
