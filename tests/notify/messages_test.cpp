/*
 * Checks the texts a notification turns into: the JSON body and signature for a webhook, and the
 * complete mail with its headers. One helper builds a firing notification for a chosen number of
 * devices, and the tests vary its size, state and labels. The expected strings are spelled out
 * exactly, because receivers parse these formats.
 */
#include "notify/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"

namespace pernu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The first device gets no label and the others do, so both ways of naming a device are covered.
// The IDs start at DEV100 to have equal length, which keeps one from being found inside another.
Notification offline(size_t devices) {
  Notification n{.rule = {.ID = 4, .Label = "HQ down", .Condition = "offline", .For = "15m"},
                 .state = "firing",
                 .at = Time::parseRFC3339("2027-01-04T10:00:00Z").value()};
  for (size_t i = 0; i < devices; ++i) {
    n.subjects.push_back({"DEV" + std::to_string(100 + i), i ? "nas " + std::to_string(i) : "",
                          Time::parseRFC3339("2027-01-04T09:40:00Z").value()});
  }
  return n;
}

TEST(Messages, TheWebhookBodyNamesTheRuleTheStateAndTheDevices) {
  auto body = nlohmann::json::parse(webhookBody(offline(2)));
  EXPECT_EQ(body["rule"], nlohmann::json({{"id", 4}, {"label", "HQ down"}, {"condition", "offline"}}));
  EXPECT_EQ(body["state"], "firing");
  EXPECT_EQ(body["at"], "2027-01-04T10:00:00Z");
  EXPECT_EQ(body["devices"], nlohmann::json::parse(R"([{"deviceID":"DEV100","label":"","since":"2027-01-04T09:40:00Z"},
      {"deviceID":"DEV101","label":"nas 1","since":"2027-01-04T09:40:00Z"}])"));
  EXPECT_EQ(body["more"], 0);
  EXPECT_EQ(body["test"], false);
  EXPECT_FALSE(body.contains("problems"));

  // The body lists at most 100 devices and counts the others: 130 devices give 100 entries and 30
  // in "more".
  auto many = nlohmann::json::parse(webhookBody(offline(130)));
  EXPECT_EQ(many["devices"].size(), 100u);
  EXPECT_EQ(many["more"], 30);

  // The subjects of a server rule are problems and not devices. They go under "problems", while
  // "devices" stays present as an empty array.
  Notification server{.rule = {.ID = 5, .Label = "server", .Condition = "server"}, .state = "resolved"};
  server.subjects = {{"database", "the database does not answer: timeout", std::nullopt}};
  auto s = nlohmann::json::parse(webhookBody(server));
  EXPECT_EQ(s["devices"], nlohmann::json::array());
  EXPECT_EQ(s["problems"], nlohmann::json::parse(R"([{"problem":"database","text":"the database does not answer: timeout"}])"));
}

TEST(Messages, TheSignatureIsTheBodysHmacUnderTheSecret) {
  std::string body = webhookBody(offline(1));
  // The signature covers the exact bytes of the body, so the body must be sent as it was signed
  // and not serialized again.
  EXPECT_EQ(webhookSignature("s3cret", body), "sha256=" + hmacSha256Hex("s3cret", body));
  EXPECT_NE(webhookSignature("s3cret", body), webhookSignature("other", body));
}

TEST(Messages, AMailListsTwentyDevicesAndCountsTheRest) {
  std::string m = mailMessage("pernu@example.org", "ops@example.org", "https://pernu.example.org", offline(25));
  EXPECT_TRUE(m.starts_with("Subject: [Pernu] FIRING: HQ down (25 devices)\nFrom: Pernu <pernu@example.org>\n"
                            "To: ops@example.org\nDate: Mon, 04 Jan 2027 10:00:00 +0000\n"))
      << m;
  EXPECT_THAT(m, HasSubstr("\n\nThe notification rule \"HQ down\" (offline, for 15m) fires for 25 devices:\n\n"
                           "  DEV100, since 2027-01-04T09:40:00Z\n  nas 1 (DEV101), since"));
  // The IDs count from DEV100, so DEV119 is the twentieth and last device listed. DEV120 to DEV124
  // are the five that are just counted.
  EXPECT_THAT(m, HasSubstr("nas 19 (DEV119)"));
  EXPECT_THAT(m, Not(HasSubstr("DEV120")));
  EXPECT_THAT(m, HasSubstr("\n  and 5 more\n\nhttps://pernu.example.org/#notifications\n"));

  // With a single device the subject says "device" and not "devices".
  Notification resolved = offline(1);
  resolved.state = "resolved";
  EXPECT_THAT(mailMessage("p@example.org", "o@example.org", "", resolved),
              HasSubstr("Subject: [Pernu] RESOLVED: HQ down (1 device)\n"));
}

TEST(Messages, LabelsCannotAddHeadersAndNonAsciiSubjectsAreEncoded) {
  Notification n = offline(1);
  // A line break in the label would end the Subject header and start a new one. CR and LF each
  // become a space, hence the two spaces expected before "Bcc:".
  n.rule.Label = "down\r\nBcc: victim@example.org";
  // A line holding a single dot ends the message in SMTP, so line breaks in device labels become
  // spaces in the body too.
  n.subjects[0].label = "evil\n.\nMAIL FROM";
  std::string m = mailMessage("p@example.org", "o@example.org", "", n);
  EXPECT_THAT(m, HasSubstr("Subject: [Pernu] FIRING: down  Bcc: victim@example.org (1 device)\n"));
  EXPECT_THAT(m, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(m, HasSubstr("  evil . MAIL FROM (DEV100)"));

  // The label has 57 bytes and the whole subject 84, which makes 112 characters in base64. An
  // encoded word may have 75 at most, so the subject needs more than one.
  n.rule.Label = std::string(40, 'x') + "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 Z\xc3\xbcrich";
  m = mailMessage("p@example.org", "o@example.org", "", n);
  // Folded lines start with a space, so searching for the next header's name returns the subject
  // with its continuation lines.
  std::string subject = m.substr(0, m.find("\nFrom:"));
  EXPECT_TRUE(subject.starts_with("Subject: =?UTF-8?B?")) << subject;
  EXPECT_THAT(subject, HasSubstr("?=\n =?UTF-8?B?"));  // folded into words of whole characters
  EXPECT_THAT(m, HasSubstr("Content-Type: text/plain; charset=utf-8\n"));
}

}  // namespace
}  // namespace pernu
