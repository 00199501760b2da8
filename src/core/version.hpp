#pragma once

#include <cstdint>
#include <string_view>

namespace pernu {

inline constexpr std::string_view kVersion = "1.0.2";
// 2019-12-23 08:49:53 UTC, shown in the start line and the system information.
inline constexpr int64_t kBuildUnixTime = 1577090993;

}  // namespace pernu
