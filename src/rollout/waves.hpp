#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "rollout/plan.hpp"

namespace pernu::rollout {

// Wave shares must be whole percentages from 1 to 100, ascending, the last 100.
Error checkWaves(const std::vector<int>& percents);

// The devices in the order waves take them: by the SHA-256 of their IDs, so that every rollout over
// the same devices (a retry among them) reaches the same ones first, whatever order they came in.
std::vector<std::string> waveOrder(std::vector<std::string> deviceIDs);

// Waves over devices in wave order: after wave k, ceil(percent_k × n / 100) of them in all have
// been reached (a wave may so be empty).
std::vector<Wave> splitIntoWaves(const std::vector<std::string>& ordered, const std::vector<int>& percents);

}  // namespace pernu::rollout
