#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace pernu {
namespace {

// Logged values come from devices and clients: a line break in one must not forge a line.
TEST(Log, WritesOneLinePerMessageWithControlCharactersEscaped) {
  struct Case {
    std::string message, written;
  } cases[] = {
      {"plain text", "plain text"},
      {"New error for DEV\n2026/01/01 00:00:00 forged", "New error for DEV\\n2026/01/01 00:00:00 forged"},
      {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\rtab\\tesc\\x1b[2Jdel\\x7f"},
      {"ends with a line break\n", "ends with a line break"},
      {"é and ☺ stay", "é and ☺ stay"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    logLine(c.message);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)"))) << out;
    EXPECT_EQ(m[1].str(), c.written);
  }
}

}  // namespace
}  // namespace pernu
