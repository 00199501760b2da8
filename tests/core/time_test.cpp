/*
 * Checks Time as a UTC second count with nanoseconds and a zone offset: writing and parsing RFC
 * 3339 text, reading the local offset, and moving by a duration. The offset changes only the text,
 * not the instant.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pernu {
namespace {

TEST(Time, WritesRfc3339WithTrimmedFractionAndOffset) {
  // With offset 3600 the same second count prints 09:49:53 instead of 08:49:53. A default Time
  // prints year 1, so its second count is not zero.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{1577090993, 0, 0}, "2019-12-23T08:49:53Z"},
      {Time{1577090993, 500000000, 0}, "2019-12-23T08:49:53.5Z"},
      {Time{1577090993, 123456789, 0}, "2019-12-23T08:49:53.123456789Z"},
      {Time{1577090993, 1000, 3600}, "2019-12-23T09:49:53.000001+01:00"},
      {Time{1577090993, 0, -(5 * 3600 + 30 * 60)}, "2019-12-23T03:19:53-05:30"},
      {Time{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {Time{2524607999, 0, 0}, "2049-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.rfc3339(), c.want);
}

TEST(Time, ParsesWhatItWrites) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2019-12-23T08:49:53.5Z", "2020-02-29T23:59:59.123456789+01:00",
                           "1999-01-01T00:00:00-05:30"}) {
    auto t = Time::parseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().text();
    EXPECT_EQ(t->rfc3339(), text);
  }
  auto t = Time::parseRFC3339("2019-12-23T09:49:53+01:00");
  ASSERT_TRUE(t.ok());
  // 09:49:53+01:00 is 08:49:53Z, so the offset is subtracted to get the UTC count.
  EXPECT_EQ(t->unixSeconds, 1577090993);
  EXPECT_EQ(t->offsetSeconds, 3600);
}

TEST(Time, RejectsMalformedText) {
  // 2019-02-29 fails because 2019 is no leap year, while the round trip above accepts 2020-02-29.
  for (const char* text : {"", "2019-12-23", "2019-12-23 08:49:53Z", "2019-13-01T00:00:00Z", "2019-02-29T00:00:00Z",
                           "2019-12-23T24:00:00Z", "2019-12-23T08:49:53", "2019-12-23T08:49:53.Z",
                           "2019-12-23T08:49:53+0100", "2019-12-23T08:49:53Zjunk"}) {
    EXPECT_FALSE(Time::parseRFC3339(text).ok()) << text;
  }
}

TEST(Time, NowCarriesTheLocalOffset) {
  // TZ affects the whole process, so it is unset again afterwards. This zone has no daylight
  // saving, so the expected offset holds all year.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  Time now = Time::now();
  EXPECT_EQ(now.offsetSeconds, 5 * 3600 + 30 * 60);
  EXPECT_TRUE(now.rfc3339().ends_with("+05:30"));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace pernu

namespace pernu {
namespace {

TEST(Time, LaterAndBetweenCarryNanosecondsAcrossSeconds) {
  using namespace std::chrono_literals;
  // From 100.9 s, adding 200 ms carries to 101.1 s, and taking 950 ms borrows to 99.95 s; nanos
  // stay non-negative.
  Time t = Time::local(100, 900'000'000);
  struct Case {
    std::chrono::nanoseconds d;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {{200ms, 101, 100'000'000}, {-950ms, 99, 950'000'000}, {2s, 102, 900'000'000}, {-100s, 0, 900'000'000}};
  for (const auto& c : cases) {
    Time moved = later(t, c.d);
    EXPECT_EQ(moved.unixSeconds, c.seconds) << c.d.count();
    EXPECT_EQ(moved.nanos, c.nanos) << c.d.count();
    // between() is signed: an earlier second argument gives a negative duration.
    EXPECT_EQ(between(t, moved), c.d);
  }
}

}  // namespace
}  // namespace pernu
