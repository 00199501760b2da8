/*
 * Runs parseDuration over two tables, one of texts with the exact nanosecond count they stand for
 * and one of texts it must refuse with an exact message.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace pernu {
namespace {

using namespace std::chrono_literals;

// The last two rows pin the ends of the 64-bit range: the minimum has a magnitude one above the
// maximum, so the sign has to count in the overflow check.
TEST(Duration, ParsesUnitsAndCombinations) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},
      {"5m", 5min},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"+10s", 10s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2\xc2\xb5s", 2us},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// A unit runs up to the next digit or dot, hence "m-" in "1m-2s". 3000000h overflows: 1.08e19 ns
// against a maximum near 9.22e18.
TEST(Duration, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"m", "time: invalid duration \"m\""},
      {".s", "time: invalid duration \".s\""},
      {"1m-2s", "time: unknown unit \"m-\" in duration \"1m-2s\""},
      {"1m 2s", "time: unknown unit \"m \" in duration \"1m 2s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"- 5s", "time: invalid duration \"- 5s\""},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pernu
