/*
 * Checks what happens to a notification rule before it is accepted: checkedRule returns a tidied
 * copy or an error naming the field or the problem. The refusals each start from one valid rule
 * and change just what the case is about. Version comparison is tested here too, with its order
 * and with what counts as a version.
 */
#include "notify/rule_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pernu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Must pass checkedRule as it stands. Otherwise a case below could be refused for a reason other
// than its own.
NotificationRule valid() {
  return {.Label = "site down", .Condition = "offline", .For = "15m", .Email = {"ops@example.org"}};
}

TEST(RuleCheck, KeepsARuleTidied) {
  NotificationRule r = valid();
  r.Label = "  site down \t";
  // The entries are trimmed, empty ones dropped, and the rest sorted without duplicates, which
  // leaves "a" and "b".
  r.Tags = {"b", " a ", "", "b"};
  // Two of these differ only by a space, so trimming has to come before duplicates are removed, or
  // the same person would be mailed twice.
  r.Email = {"z@example.org", " ops@example.org", "ops@example.org"};
  r.Webhook = " https://hooks.example.org/x?token=1 ";
  auto checked = checkedRule(r);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->Label, "site down");
  EXPECT_THAT(checked->Tags, ElementsAre("a", "b"));
  EXPECT_THAT(checked->Email, ElementsAre("ops@example.org", "z@example.org"));
  EXPECT_EQ(checked->Webhook, "https://hooks.example.org/x?token=1");
}

TEST(RuleCheck, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing.
    void (*change)(NotificationRule&);
    // A part of the expected message. It ties the refusal to its cause, so a case cannot pass
    // because of some other error.
    const char* error;
  } cases[] = {
      {"no label", [](NotificationRule& r) { r.Label = " "; }, "label: empty"},
      {"unknown condition", [](NotificationRule& r) { r.Condition = "down"; }, "condition: \"down\" is none of"},
      {"bad duration", [](NotificationRule& r) { r.For = "15 minutes"; }, "for: "},
      {"negative duration", [](NotificationRule& r) { r.For = "-1m"; }, "for: -1m is negative"},
      {"bad reminder", [](NotificationRule& r) { r.Remind = "daily"; }, "remind: "},
      {"version of another condition", [](NotificationRule& r) { r.Version = "v1.2"; }, "only for the condition"},
      {"not a version",
       [](NotificationRule& r) {
         // The condition has to change as well, since a version is refused outright for a rule
         // that watches for offline devices.
         r.Condition = "version-below";
         r.Version = "latest";
       },
       "is not a version"},
      {"header in an address", [](NotificationRule& r) { r.Email = {"a@example.org\r\nBcc: x@example.org"}; },
       "is not an address"},
      {"two addresses in one", [](NotificationRule& r) { r.Email = {"a@example.org,b@example.org"}; },
       "is not an address"},
      {"no domain", [](NotificationRule& r) { r.Email = {"ops@"}; }, "is not an address"},
      {"webhook of another scheme", [](NotificationRule& r) { r.Webhook = "file:///etc/passwd"; },
       "is not an http or https URL"},
      {"webhook without a host", [](NotificationRule& r) { r.Webhook = "http://"; }, "is not an http or https URL"},
      {"no channel", [](NotificationRule& r) { r.Email.clear(); }, "no channel"},
      {"server rule with tags",
       [](NotificationRule& r) {
         r.Condition = "server";
         r.Tags = {"a"};
       },
       "a server rule has no devices"},
  };
  for (const auto& c : cases) {
    NotificationRule r = valid();
    c.change(r);
    auto checked = checkedRule(r);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_THAT(checked.error().text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(RuleCheck, ComparesVersionsPartByPart) {
  // Two versions and the sign of their comparison. Parts compare as numbers, so 10 is above 9, and
  // a missing part counts as zero. A pre-release is below its release but above the release before
  // it, a build suffix makes no difference, and text that is no version is below them all.
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"v1.27.2", "v1.27.2", 0},   {"v1.27.2", "1.27.2", 0},       {"v1.27.10", "v1.27.9", 1},
      {"v1.9", "v1.27.0", -1},     {"v1.27", "v1.27.0", 0},        {"v1.27.0-rc.1", "v1.27.0", -1},
      {"v1.27.1-rc.1", "v1.27.0", 1}, {"v2.0.0", "v1.99.99", 1},   {"unknown", "v0.0.1", -1},
      {"v1.27.0+build", "v1.27.0", 0},
  };
  for (const auto& c : cases) {
    int got = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so that compareVersions may return whatever size of number
    // it likes.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the sides must turn the sign around, or sorting by this comparison would not be
    // reliable.
    EXPECT_EQ((compareVersions(c.b, c.a) > 0) - (compareVersions(c.b, c.a) < 0), -c.sign) << c.b << " vs " << c.a;
  }
  for (const char* good : {"v1", "1.27", "v1.27.2-rc.1"}) EXPECT_TRUE(isVersion(good)) << good;
  // Each part needs at least one digit, so a dot at either end or two in a row are refused.
  for (const char* bad : {"", "v", "latest", "1..2", "v1.", ".1"}) EXPECT_FALSE(isVersion(bad)) << bad;
}

}  // namespace
}  // namespace pernu
