#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pernu {

using Duration = std::chrono::nanoseconds;

// Parses a duration such as "300ms", "-1.5h" or "2h45m": a sequence of decimal numbers, each with
// an optional fraction and a unit (ns, us, µs, ms, s, m, h). "0" needs no unit.
Result<Duration> parseDuration(std::string_view text);

}  // namespace pernu
