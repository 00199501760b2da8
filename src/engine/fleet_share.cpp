#include "engine/fleet_share.hpp"

#include <algorithm>
#include <cstdint>

#include "metrics/catalogue.hpp"

namespace pernu {
namespace {

// FNV-1a over the server's name, a separator and the device ID, then splitmix64's finalizer to
// spread the bits: stable across builds and platforms, and fast for 100,000 devices per listing.
uint64_t weight(const std::string& server, const std::string& deviceID) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  for (unsigned char c : server) mix(c);
  mix(0);
  for (unsigned char c : deviceID) mix(c);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

}  // namespace

std::string rendezvousOwner(const std::vector<std::string>& servers, const std::string& deviceID) {
  const std::string* best = nullptr;
  uint64_t bestWeight = 0;
  for (const auto& s : servers) {
    uint64_t w = weight(s, deviceID);
    // Ties (practically never) go to the smaller name, so that every server decides alike.
    if (!best || w > bestWeight || (w == bestWeight && s < *best)) {
      best = &s;
      bestWeight = w;
    }
  }
  return best ? *best : std::string();
}

Result<std::vector<std::string>> fleetShare::live() const {
  auto servers = live_();
  if (servers) metrics::catalogue().fleetServers.get().set(double(servers->size()));
  return servers;
}

std::vector<Device> fleetShare::mine(std::vector<Device> devices,
                                     const std::vector<std::string>& servers) const {
  metrics::catalogue().fleetDevices.get().set(double(devices.size()));
  if (std::find(servers.begin(), servers.end(), self_) == servers.end()) return {};
  std::erase_if(devices, [&](const Device& d) { return rendezvousOwner(servers, d.DeviceID) != self_; });
  return devices;
}

}  // namespace pernu
