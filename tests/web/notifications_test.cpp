// The notification rules of the API: kept as checked, their secret never shown, every change in
// the audit trail, a test on each channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_recorder.hpp"
#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Takes notification rules through their life over HTTP and holds three views against each other:
// the JSON answered, the rule in the store and the entries in the audit trail. The webhook secret
// is the thread through them, as the store must keep it while answers and trail may only tell that
// there is one. The sender is a real one with default settings, so a test notification truly goes
// out to a local recorder, while mail fails for want of a server.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    sender = std::make_shared<notificationSender>(io.get_executor(), notificationSender::Settings{},
                                                  newServiceHTTPClient(std::chrono::seconds(2)));
    server = testing::apiOver(io, served.store, sender);
    admin = testing::logIn(server->handler(), "admin", "admin-password");
  }
  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto req = testing::withToken(testing::request(method, target, body), admin);
    // Gives the audit entries an address to show; the port is expected to be dropped.
    req.remoteAddress = "127.0.0.1:5000";
    return testing::answer(server->handler(), std::move(req));
  }
  // Filtering by action keeps the login from SetUp out of the counts.
  std::vector<AuditEntry> entries(const std::string& action) {
    return served.store->ListAudit({.action = action}).value();
  }

  // The sender is built on the io_context's executor, so the context is declared before it and
  // destroyed after it.
  testing::ServedStore served{ramDB::Options{.adminPassword = "admin-password"}};
  asio::io_context io;
  std::shared_ptr<notificationSender> sender;
  std::shared_ptr<api> server;
  testing::Login admin;
};

// The blanks around the label are deliberate, as it must come back trimmed to "HQ down". The
// secret is a string that occurs nowhere else in the rule, so searching a text for it is
// conclusive.
constexpr const char* kRule =
    R"({"label":" HQ down ","condition":"offline","tags":["site-hq"],"for":"15m","email":["ops@example.org"],
        "webhook":"https://hooks.example.org/x","webhookSecret":"s3cret"})";

TEST_F(Notifications, ARuleIsKeptCheckedAndItsSecretNeverShown) {
  auto created = call("POST", "/api/v1/notifications", kRule);
  ASSERT_EQ(created.status, 200u) << created.body;
  auto rule = json::parse(created.body);
  EXPECT_EQ(rule["id"], 1);
  EXPECT_EQ(rule["label"], "HQ down");
  EXPECT_EQ(rule["tags"], json({"site-hq"}));
  // This flag is all a client learns about the secret.
  EXPECT_EQ(rule["webhookSigned"], true);
  EXPECT_EQ(rule["firing"], json::array());
  EXPECT_THAT(created.body, ::testing::Not(HasSubstr("s3cret")));
  // The store holds the secret itself, unlike the answer just checked.
  EXPECT_EQ(served.store->GetNotificationRule(1)->WebhookSecret, "s3cret");

  // Changed without naming the secret: it stays; naming it empty takes it away.
  auto changed = call("PUT", "/api/v1/notifications/1", R"({"label":"HQ","condition":"offline","email":["ops@example.org"]})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["webhookSigned"], true);
  EXPECT_EQ(served.store->GetNotificationRule(1)->WebhookSecret, "s3cret");
  // An empty string is not the same as a missing member: missing keeps the stored secret, empty
  // clears it.
  call("PUT", "/api/v1/notifications/1", R"({"label":"HQ","condition":"offline","email":["a@example.org"],"webhookSecret":""})");
  EXPECT_EQ(served.store->GetNotificationRule(1)->WebhookSecret, "");

  auto list = json::parse(call("GET", "/api/v1/notifications").body);
  ASSERT_EQ(list.size(), 1u);
  // The address from this last PUT has replaced the earlier one instead of joining it.
  EXPECT_EQ(list[0]["email"], json({"a@example.org"}));
  EXPECT_EQ(json::parse(call("GET", "/api/v1/notifications/1").body)["label"], "HQ");

  EXPECT_EQ(call("DELETE", "/api/v1/notifications/1").status, 204u);
  EXPECT_EQ(call("GET", "/api/v1/notifications/1").status, 404u);
  EXPECT_EQ(call("DELETE", "/api/v1/notifications/1").status, 404u);
  // A PUT only changes a rule that exists; it does not create one under the given ID.
  EXPECT_EQ(call("PUT", "/api/v1/notifications/1", kRule).status, 404u);
  // An ID that is not a number is answered like an unknown one, with 404 and not 400.
  EXPECT_EQ(call("GET", "/api/v1/notifications/x").status, 404u);
}

TEST_F(Notifications, EachChangeIsAuditedWithoutTheSecret) {
  call("POST", "/api/v1/notifications", kRule);
  call("PUT", "/api/v1/notifications/1", R"({"label":"HQ","condition":"offline","email":["ops@example.org"]})");
  call("DELETE", "/api/v1/notifications/1");
  auto created = entries("notification.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Target, "1");
  EXPECT_EQ(created[0].Address, "127.0.0.1");
  auto details = json::parse(created[0].Details);
  EXPECT_EQ(details["new"]["label"], "HQ down");
  // The trail says "set" where the secret would be, so it shows that there is one but not which.
  EXPECT_EQ(details["new"]["webhookSecret"], "set");
  auto changed = entries("notification.changed");
  ASSERT_EQ(changed.size(), 1u);
  // The PUT left the webhook out, and the old side of the entry still tells where it pointed.
  EXPECT_EQ(json::parse(changed[0].Details)["old"]["webhook"], "https://hooks.example.org/x");
  EXPECT_EQ(json::parse(changed[0].Details)["new"]["webhookSecret"], "set");  // kept
  EXPECT_EQ(entries("notification.deleted").size(), 1u);
  // Goes over the whole trail without a filter, so the entry of the deletion is searched as well.
  for (const auto& e : served.store->ListAudit({}).value()) EXPECT_THAT(e.Details, ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(Notifications, ABadRuleIsRefusedWithTheReasonAndLeavesNothing) {
  // The reason is matched as a part of the answer. In the address with "\nBcc:" the raw string
  // leaves the escape to the JSON parser, which turns it into a real line break, the kind that
  // could add a header to a mail.
  struct Case {
    std::string body, reason;
  } cases[] = {
      {"not json", "the body is not a JSON object"},
      {"[1]", "the body is not a JSON object"},
      {R"({"label":"x","condition":"offline"})", "no channel"},
      {R"({"label":"x","condition":"sometimes","email":["a@b.c"]})", "condition: \"sometimes\" is none of"},
      {R"({"label":"x","condition":"offline","for":"soon","email":["a@b.c"]})", "for: "},
      {R"({"label":"x","condition":"offline","email":["a@b.c\nBcc: x@y.z"]})", "is not an address"},
      {R"({"label":"x","condition":"offline","webhook":"ftp://h/x"})", "is not an http or https URL"},
      {R"({"label":"x","condition":"offline","tags":"a","email":["a@b.c"]})", "tags"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/api/v1/notifications", c.body);
    EXPECT_EQ(res.status, 400u) << c.body;
    EXPECT_THAT(res.body, HasSubstr(c.reason)) << c.body;
  }
  // The store and the trail are both checked, since a refused rule must leave neither a rule nor
  // an entry.
  EXPECT_TRUE(served.store->ListNotificationRules()->empty());
  EXPECT_TRUE(entries("notification.created").empty());
  // A good rule is needed first, or the PUT below would get 404. Its body is valid but for the ID
  // 2, which contradicts the 1 in the path.
  call("POST", "/api/v1/notifications", kRule);
  EXPECT_EQ(call("PUT", "/api/v1/notifications/1", R"({"id":2,"label":"x","condition":"offline","email":["a@b.c"]})").status,
            400u);
}

TEST_F(Notifications, ATestGoesToEachChannelAndAnswersItsError) {
  testing::HttpRecorder hook;
  hook.script({{.close = true}});  // an idle connection would hold the request's context up
  // The rule has both channels, one that works and one that cannot, to show that the failure of
  // one does not stop the other.
  std::string rule = R"({"label":"t","condition":"offline","webhook":")" + hook.url() + R"(/in","email":["ops@example.org"]})";
  ASSERT_EQ(call("POST", "/api/v1/notifications", rule).status, 200u);
  auto res = call("POST", "/api/v1/notifications/1/test");
  // The request succeeds although mail failed: errors are reported per channel in the body, and an
  // empty string means the channel had none.
  ASSERT_EQ(res.status, 200u) << res.body;
  auto answers = json::parse(res.body);
  EXPECT_EQ(answers["webhook"], "");
  EXPECT_EQ(answers["email"], "ops@example.org: no SMTP server is set (--smtp-server)");
  // Exactly one request also shows that creating the rule sent nothing to the webhook by itself.
  ASSERT_EQ(hook.requests().size(), 1u);
  EXPECT_EQ(hook.requests()[0].headers["x-pernu-event"], "test");
  // Both the header and the body mark the message as a test, so a receiver can tell it from a real
  // alarm.
  EXPECT_EQ(json::parse(hook.requests()[0].body)["test"], true);
  EXPECT_EQ(call("POST", "/api/v1/notifications/2/test").status, 404u);
}

}  // namespace
}  // namespace pernu::web
