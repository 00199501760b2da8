#include "engine/device_controller.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <optional>
#include <set>

#include "core/file_limit.hpp"
#include "core/log.hpp"
#include "core/offload.hpp"
#include "metrics/catalogue.hpp"

namespace pernu {
namespace {

// What a listing was taken at: the store's version of the devices to poll and the live servers. A
// pass that finds both unchanged keeps the last listing (a fleet of 100,000 devices shared by
// seven servers would otherwise be listed, sorted and sent every few seconds for nothing).
struct ListedAt {
  int64_t version = 0;
  std::vector<std::string> servers;
  bool operator==(const ListedAt& o) const { return version == o.version && servers == o.servers; }
};

struct Pass {
  ListedAt at;
  std::optional<std::vector<Device>> devices;  // none: nothing moved since the last listing
};

}  // namespace

asio::awaitable<void> deviceController::serve() {
  const auto& m = metrics::catalogue();
  m.pollerStarts.get().inc();
  // The devices' services do not depend on each other: none need wait for another to end.
  SupervisorSettings perDevice = settings_;
  perDevice.stopTogether = true;
  auto nested = std::make_shared<Supervisor>(executor_, "deviceController", std::move(perDevice));
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(executor_, 1);
  asio::co_spawn(executor_, nested->serve(), [done](std::exception_ptr) { done->try_send(boost::system::error_code()); });

  // Each running device's services and its record as last listed.
  struct Running {
    std::vector<Supervisor::Token> services;
    Device listed;
  };
  std::map<std::string, Running> running;
  bool warnedOfFileLimit = false;
  std::optional<ListedAt> listedAt;
  for (;;) {
    if (!co_await stop_.sleep(checkInterval_)) break;
    auto look = [store = store_, share = share_, listedAt]() -> Result<Pass> {
      Pass pass;
      auto version = store->PollTargetsVersion();  // before listing: a change after it moves it again
      if (!version) return version.error();
      pass.at.version = *version;
      if (share) {
        auto servers = share->live();
        if (!servers) return servers.error();
        pass.at.servers = std::move(servers).value();
      }
      if (listedAt == pass.at) return pass;
      auto all = store->ListDevices();
      if (!all) return all.error();
      pass.devices = share ? share->mine(std::move(all).value(), pass.at.servers) : std::move(all).value();
      return pass;
    };
    auto pass = co_await offload(std::move(look));
    if (!pass) {
      logLine("Poller: " + pass.error().text());
      break;
    }
    if (!pass->devices) continue;
    listedAt = std::move(pass->at);
    const std::vector<Device>& devices = *pass->devices;
    std::set<std::string> seen;
    for (const auto& d : devices) {
      seen.insert(d.DeviceID);
      if (auto it = running.find(d.DeviceID); it != running.end()) {
        // A new address or API key reaches the pollers within a tick, not when the cache expires.
        if (addresser_ && !d.Equal(it->second.listed)) {
          addresser_->Forget(d.DeviceID);
          addresser_->Known(d);
        }
        it->second.listed = d;
        continue;
      }
      if (addresser_) addresser_->Known(d);
      Running& started = running[d.DeviceID];
      started.listed = d;
      for (const auto& f : factories_) started.services.push_back(nested->add(f->NewService(d.DeviceID)));
      m.pollerDevicesAdded.get().inc();
    }
    for (auto it = running.begin(); it != running.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      for (auto token : it->second.services) nested->remove(token);
      if (addresser_) addresser_->Forget(it->first);
      metrics::forgetDevice(it->first);
      it = running.erase(it);
    }
    m.pollerNumDevices.get().set(double(running.size()));
    // Once, the first time the fleet outgrows the limit (a device's connection fails to open then).
    if (!warnedOfFileLimit) {
      if (auto warning = openFileLimitWarning(running.size(), openFileLimit())) {
        logLine(*warning);
        warnedOfFileLimit = true;
      }
    }
  }
  // Every way out stops the per-device services, and waits for them within their stop timeouts.
  m.pollerNumDevices.get().set(0);
  nested->stop();
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace pernu
