/*
 * Decides which devices each wave of a rollout reaches. waveOrder gives the fixed order, and
 * splitIntoWaves cuts it at the cumulative shares that checkWaves accepts.
 */
#include "rollout/waves.hpp"

#include <algorithm>

#include "core/digest.hpp"

namespace pernu::rollout {

Error checkWaves(const std::vector<int>& percents) {
  if (percents.empty()) return Error::make("waves: at least one");
  int last = 0;
  for (int p : percents) {
    if (p < 1 || p > 100) return Error::make("waves: " + std::to_string(p) + " is not a percentage from 1 to 100");
    // Shares are cumulative: 10, 50, 100 passes, while 50, 50, 100 is refused.
    if (p <= last) return Error::make("waves: each wave's share must be larger than the one before");
    last = p;
  }
  if (last != 100) return Error::make("waves: the last wave must be 100");
  return {};
}

std::vector<std::string> waveOrder(std::vector<std::string> deviceIDs) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(deviceIDs.size());
  // std::move is just a cast here, so the hash still reads the intact ID.
  for (auto& id : deviceIDs) keyed.emplace_back(sha256Hex(id), std::move(id));
  std::sort(keyed.begin(), keyed.end());
  // Sorting put equal IDs side by side, so this drops duplicates.
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, id] : keyed) out.push_back(std::move(id));
  return out;
}

std::vector<Wave> splitIntoWaves(const std::vector<std::string>& ordered, const std::vector<int>& percents) {
  std::vector<Wave> out;
  size_t taken = 0;
  for (int p : percents) {
    Wave& w = out.emplace_back();
    w.percent = p;
    // Rounds up: 25 devices at 10% give (250 + 99) / 100 = 3, at 50% 13.
    size_t upTo = std::min(ordered.size(), (ordered.size() * size_t(p) + 99) / 100);
    for (; taken < upTo; ++taken) w.devices.push_back({.deviceID = ordered[taken]});
  }
  return out;
}

}  // namespace pernu::rollout
