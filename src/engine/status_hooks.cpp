/*
 * Passes what a poll learned about a device on to the store and to the metrics. The list awaits
 * its hooks one after another, so a slow hook delays those behind it. The store hook packs each
 * write into a closure and awaits queueWrite with it; the closure owns its data and a share of the
 * store, and so doesn't depend on the hook or the caller's arguments. The metrics hook sets its
 * gauges and finishes without waiting.
 */
#include "engine/status_hooks.hpp"

#include "engine/config_text.hpp"
#include "metrics/catalogue.hpp"
#include "storage/at_once.hpp"

namespace pernu {

asio::awaitable<void> statusHookList::config(std::string deviceID, std::string configText) {
  // The arguments are copied for each hook; moving them would leave the later hooks with emptied
  // strings.
  for (auto& h : hooks_) co_await h->config(deviceID, configText);
}
asio::awaitable<void> statusHookList::connections(std::string deviceID, DeviceConnections connections) {
  for (auto& h : hooks_) co_await h->connections(deviceID, connections);
}
asio::awaitable<void> statusHookList::error(std::string deviceID, Error error) {
  for (auto& h : hooks_) co_await h->error(deviceID, error);
}
asio::awaitable<void> statusHookList::status(std::string deviceID, DeviceStatus status) {
  for (auto& h : hooks_) co_await h->status(deviceID, status);
}
asio::awaitable<void> statusHookList::version(std::string deviceID, DeviceVersion version) {
  for (auto& h : hooks_) co_await h->version(deviceID, version);
}

// The store's writes cannot fail in a way the poller could act on: their errors are dropped.
asio::awaitable<void> dbStatusHook::config(std::string deviceID, std::string configText) {
  // The name is worked out while the closure is built, so this must come before configText is
  // moved into the second write.
  auto label = [store = store_, deviceID, name = deviceName(configText, deviceID)] {
    store->SetDeviceLabelIfEmpty(deviceID, name);
  };
  co_await queueWrite(store_, std::move(label));
  auto write = [store = store_, deviceID, configText = std::move(configText)] {
    store->SetDeviceConfig(deviceID, "polled", configText, false);
  };
  co_await queueWrite(store_, std::move(write));
}

asio::awaitable<void> dbStatusHook::error(std::string deviceID, Error error) {
  // An empty error, which the poller sends on recovery, is written through the same call as a real
  // one.
  auto write = [store = store_, deviceID, error] { store->SetDeviceError(deviceID, error); };
  co_await queueWrite(store_, std::move(write));
}

asio::awaitable<void> dbStatusHook::status(std::string, DeviceStatus status) {
  auto write = [store = store_, status = std::move(status)] { store->SetDeviceStatus(status); };
  co_await queueWrite(store_, std::move(write));
}

asio::awaitable<void> dbStatusHook::version(std::string, DeviceVersion version) {
  // The ID argument is ignored here, so the record's own Device field has to name the device; the
  // poller fills it in before calling.
  auto write = [store = store_, version = std::move(version)] { store->SetDeviceVersion(version); };
  co_await queueWrite(store_, std::move(write));
}

asio::awaitable<void> prometheusStatusHook::connections(std::string deviceID, DeviceConnections connections) {
  const auto& m = metrics::catalogue();
  double connected = 0;
  // Entries that are configured but not connected count only towards the map's size: three entries
  // with one down give 3 configured and 2 connected.
  for (const auto& [remote, c] : connections.Connections) connected += c.Connected ? 1 : 0;
  m.syncthingConfiguredDevices.with({deviceID}).set(double(connections.Connections.size()));
  m.syncthingConnectedDevices.with({deviceID}).set(connected);
  // The device reports running totals, so the value is set rather than added, and it falls if the
  // device reports a lower one.
  m.syncthingInBytesTotal.with({deviceID}).set(double(connections.Total.InBytesTotal));
  m.syncthingOutBytesTotal.with({deviceID}).set(double(connections.Total.OutBytesTotal));
  co_return;
}

asio::awaitable<void> prometheusStatusHook::error(std::string deviceID, Error error) {
  // The gauge keeps its value until the next call, and the poller makes none for a success that
  // follows a success.
  metrics::catalogue().deviceUp.with({deviceID}).set(error ? 0 : 1);
  co_return;
}

asio::awaitable<void> prometheusStatusHook::status(std::string deviceID, DeviceStatus status) {
  const auto& m = metrics::catalogue();
  m.syncthingCPUPercent.with({deviceID}).set(status.CPUPercent);
  m.syncthingAllocBytes.with({deviceID}).set(double(status.Alloc));
  m.syncthingGoroutines.with({deviceID}).set(double(status.GoRoutines));
  co_return;
}

}  // namespace pernu
