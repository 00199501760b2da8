#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pernu {

// An instant with the UTC offset of the zone it was taken or read in; the offset only changes how
// the instant is written. The zero value is 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;

  // The current time in the server's local zone.
  static Time now();
  // The instant in the server's local zone.
  static Time local(int64_t unixSeconds, int32_t nanos = 0);

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset.
  std::string rfc3339() const;
  static Result<Time> parseRFC3339(std::string_view text);

  // Same instant written the same way (the offsets equal too).
  bool operator==(const Time&) const = default;
  // Same instant, whatever the offsets.
  bool sameInstant(const Time& other) const { return unixSeconds == other.unixSeconds && nanos == other.nanos; }
  bool before(const Time& other) const {
    return unixSeconds < other.unixSeconds || (unixSeconds == other.unixSeconds && nanos < other.nanos);
  }
  Time addSeconds(int64_t seconds) const {
    Time t = *this;
    t.unixSeconds += seconds;
    return t;
  }
};

// How long after `earlier` `later` is (negative when it is before).
inline std::chrono::nanoseconds between(const Time& earlier, const Time& later) {
  return std::chrono::seconds(later.unixSeconds - earlier.unixSeconds) +
         std::chrono::nanoseconds(later.nanos - earlier.nanos);
}

// The instant `d` after `t` (before it for a negative `d`), in t's zone.
inline Time later(Time t, std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  int64_t nanos = int64_t(t.nanos) + (d - whole).count();
  t.unixSeconds += whole.count() + nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    t.unixSeconds -= 1;
  }
  t.nanos = int32_t(nanos);
  return t;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace pernu
