#include "web/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "web/web_support.hpp"

namespace pernu::web {
namespace {

TEST(Diagnostics, ReportsTheProcessAndTheAllocatorFigures) {
  auto res = testing::answer(diagnostics(), testing::request("GET", "/debug/pprof/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, ::testing::HasSubstr("VmRSS:"));
  // Figures that are read from the allocator in use, so a test process has some heap.
  for (const char* line : {"Heap in use", "Heap resident", "Heap mapped"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res.body, m, std::regex(std::string(line) + ":\\t([0-9]+) kB"))) << line;
    EXPECT_GT(std::stoull(m[1]), 0u) << line;
  }
  EXPECT_EQ(testing::answer(diagnostics(), testing::request("GET", "/debug/pprof/heap")).status, 404);
}

}  // namespace
}  // namespace pernu::web
