/*
 * Checks the records' small helpers on values built in place: a device's address, device equality,
 * the sorting of string lists and a folder label's text.
 */
#include "storage/records.hpp"

#include <gtest/gtest.h>

namespace pernu {
namespace {

TEST(Records, DeviceAddress) {
  // A host that contains colons gets brackets, so that the port's colon stays distinct. Without a
  // host or with port 0 the address is empty.
  struct Case {
    std::string address;
    int64_t port;
    const char* want;
  } cases[] = {
      {"10.0.0.5", 8384, "10.0.0.5:8384"},
      {"fe80::1", 8384, "[fe80::1]:8384"},
      {"device.example", 443, "device.example:443"},
      {"10.0.0.5", 0, ""},
      {"", 8384, ""},
  };
  for (const auto& c : cases) {
    Device d;
    d.APIAddress = c.address;
    d.APIPort = c.port;
    EXPECT_EQ(d.Address(), c.want) << c.address << " " << c.port;
  }
}

TEST(Records, DeviceEqualIgnoresTimesButNotTagOrder) {
  Device a{"D", "k", 1, "h", "l", {"x", "y"}, Time{1, 0, 0}, Time{2, 0, 0}};
  Device b = a;
  b.CreatedAt = Time{};
  b.UpdatedAt = Time::now();
  EXPECT_TRUE(a.Equal(b));
  b.Tags = {"y", "x"};
  EXPECT_FALSE(a.Equal(b));
  // Starts again from an equal copy, so that the key is the only difference.
  b = a;
  b.APIKey = "other";
  EXPECT_FALSE(a.Equal(b));
}

TEST(Records, UniqueSortedStringsSortsByBytesAndDropsRepeats) {
  // By bytes, B (0x42) comes before a (0x61), and the two-byte letter starting with 0xc3 comes
  // last.
  std::vector<std::string> list{"b", "a", "B", "b", "\xc3\xa9", "a"};
  uniqueSortedStrings(list);
  EXPECT_EQ(list, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  std::vector<std::string> empty;
  uniqueSortedStrings(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(Records, FolderLabelTextFallsBackToTheId) {
  EXPECT_EQ((FolderLabel{"abcd-1234", ""}).String(), "abcd-1234");
  EXPECT_EQ((FolderLabel{"abcd-1234", "Photos"}).String(), "Photos");
}

}  // namespace
}  // namespace pernu
