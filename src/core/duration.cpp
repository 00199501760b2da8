/*
 * Turns duration text into signed nanoseconds by reading number and unit pairs from left to right
 * and adding them up as an unsigned magnitude. The sign is taken off first and applied only at the
 * end. Each pair passes through the same steps: whole digits, fraction digits, unit lookup,
 * scaling and range checks. The first step that fails ends the parse with an error that quotes the
 * whole input.
 */
#include "core/duration.hpp"

#include <cstdint>
#include <utility>

#include "core/quote.hpp"

namespace pernu {
namespace {

// The magnitude of the lowest int64_t, one above the highest, so that a negative duration can use
// its full range.
constexpr uint64_t kMax = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t unitNanos(std::string_view u) {
  static const std::pair<std::string_view, uint64_t> units[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, nanos] : units) {
    if (name == u) return nanos;
  }
  return 0;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return Error::make("time: invalid duration " + quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying: 922337203685477580 may take one more digit, where 8 gives
      // exactly kMax and 9 fails the check below.
      if (whole > (kMax - 1) / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kMax) return invalid();
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (fraction > (kMax - 1) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        uint64_t next = fraction * 10 + uint64_t(s[i] - '0');
        if (next > kMax) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = i > 0;
      s.remove_prefix(i);
    }
    if (!hasWhole && !hasFraction) return invalid();

    // The unit runs to the next digit or point, so "1h 30m" has the unknown unit "h " with its
    // blank.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return Error::make("time: missing unit in duration " + quote(text));
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Error::make("time: unknown unit " + quote(unitText) + " in duration " + quote(text));
    }
    if (whole > kMax / unit) return invalid();
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // For "1.5h" fraction is 5 and scale 10, which adds 1800000000000 to the 3600000000000 of
      // the whole part; parts of a nanosecond are cut off.
      value += uint64_t(double(fraction) * (double(unit) / scale));
      if (value > kMax) return invalid();
    }
    total += value;
    if (total > kMax) return invalid();
  }
  // Negating total - 1 reaches the lowest int64_t without overflow.
  if (negative) return Duration(-int64_t(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return Duration(int64_t(total));
}

}  // namespace pernu
