/*
 * Checks unifiedDiff in two ways. A table compares its exact text for small inputs, and a round
 * trip hands its output to the patch program and compares the patched file with the wanted text.
 * The table pins down format and hunk boundaries, while the round trip accepts any alignment that
 * applies. Both ask for two lines of context.
 */
#include "elastic/unified_diff.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.hpp"

namespace pernu {
namespace {

using testing::readText;
using testing::runProcess;
using testing::TempDir;

std::string numbered(int from, int to, const std::string& suffix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + suffix + "\n";
  return out;
}

TEST(UnifiedDiff, HunksWithTwoLinesOfContext) {
  struct Case {
    const char* name;
    std::string oldText, newText, expected;
  } cases[] = {
      {"the same lines", numbered(1, 9), numbered(1, 9), ""},
      {"both empty", "", "", ""},
      {"a change in the middle", numbered(1, 9), numbered(1, 4) + "four and a half\n" + numbered(6, 9),
       "--- a\n+++ b\n@@ -3,5 +3,5 @@\n line 3\n line 4\n-line 5\n+four and a half\n line 6\n line 7\n"},
      {"a line added at the start", numbered(1, 5), "line 0\n" + numbered(1, 5),
       "--- a\n+++ b\n@@ -1,2 +1,3 @@\n+line 0\n line 1\n line 2\n"},
      {"the last line removed", numbered(1, 5), numbered(1, 4),
       "--- a\n+++ b\n@@ -3,3 +3,2 @@\n line 3\n line 4\n-line 5\n"},
      {"from nothing", "", "x\ny\n", "--- a\n+++ b\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"to nothing", "x\n", "", "--- a\n+++ b\n@@ -1 +0,0 @@\n-x\n"},
      {"changes four lines apart share a hunk", numbered(1, 12),
       numbered(1, 2) + "three\n" + numbered(4, 7) + "eight\n" + numbered(9, 12),
       "--- a\n+++ b\n@@ -1,10 +1,10 @@\n line 1\n line 2\n-line 3\n+three\n line 4\n line 5\n line 6\n line 7\n"
       "-line 8\n+eight\n line 9\n line 10\n"},
      {"changes five lines apart do not", numbered(1, 14),
       numbered(1, 2) + "three\n" + numbered(4, 8) + "nine\n" + numbered(10, 14),
       "--- a\n+++ b\n@@ -1,5 +1,5 @@\n line 1\n line 2\n-line 3\n+three\n line 4\n line 5\n"
       "@@ -7,5 +7,5 @@\n line 7\n line 8\n-line 9\n+nine\n line 10\n line 11\n"},
      {"a last line without a newline", "a\nb", "a\nc", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unifiedDiff(c.oldText, c.newText, "a", "b", 2), c.expected) << c.name;
}

// Whatever the alignment the diff chooses, patch(1) must turn the old text into the new one with
// it: the hunk ranges and the context have to be right.
TEST(UnifiedDiff, PatchAppliesItExactly) {
  TempDir dir;
  std::string config = "{\n  \"version\": 37,\n  \"folders\": [\n";
  for (int i = 0; i < 40; ++i) config += "    {\"id\": \"f" + std::to_string(i) + "\", \"rescan\": 60},\n";
  config += "  ],\n  \"options\": {\"maxRecvKbps\": 0}\n}\n";
  std::string changed = config;
  // The lengths 18 here and 16 below are those of the searched texts, so just the old value goes;
  // the length 0 in between makes that replace an insertion.
  changed.replace(changed.find("\"f3\", \"rescan\": 60"), 18, "\"f3\", \"rescan\": 90");
  changed.replace(changed.find("    {\"id\": \"f20\""), 0, "    {\"id\": \"new\", \"rescan\": 5},\n");
  changed.erase(changed.find("    {\"id\": \"f30\""), changed.find("    {\"id\": \"f32\"") - changed.find("    {\"id\": \"f30\""));
  changed.replace(changed.find("\"maxRecvKbps\": 0"), 16, "\"maxRecvKbps\": 100");
  struct Pair {
    std::string from, to;
  } pairs[] = {{config, changed}, {changed, config}, {config, ""}, {"", config}, {numbered(1, 30), numbered(10, 40)}};
  for (const auto& p : pairs) {
    // Each stream is a temporary that closes at the end of its statement, so both files are fully
    // written before patch reads them.
    std::ofstream(dir / "file") << p.from;
    std::ofstream(dir / "patch") << unifiedDiff(p.from, p.to, "file", "file", 2);
    // -f keeps patch from stopping to ask questions when a hunk doesn't fit; it fails with a
    // non-zero status instead.
    auto patched = runProcess({"patch", "-s", "-f", dir / "file", dir / "patch"});
    ASSERT_EQ(patched.status, 0) << patched.out << patched.err << unifiedDiff(p.from, p.to, "file", "file", 2);
    EXPECT_EQ(readText(dir / "file"), p.to);
  }
}

}  // namespace
}  // namespace pernu
