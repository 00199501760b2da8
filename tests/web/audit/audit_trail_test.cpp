// What the API records in the audit trail: one entry per change, with who, how, from where, what
// and the change's details; nothing for a change refused or failed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

// Sends requests straight into the API's handler and reads the resulting trail back from the store
// the API was built over. The fixture adds a second user beside the admin and logs the admin in,
// so the trail is not empty when a test begins. The tests therefore compare sizes before and after
// a request, or read from the front, where the newest entry stands. One login serves both ways of
// authenticating, and the trail has to tell them apart.
class AuditTrail : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a name and a hash are given. RefusedAndFailedChangesLeaveNone relies on such a user
    // being able to log in but not to change a device.
    User reader{.Username = "reader", .Hash = mustBcryptStr("reader-password")};
    served.store->SetUser(reader);
    server = testing::apiOver(io, served.store);
    // This login leaves an entry of its own, the oldest of the four that
    // LoginsAndLogoutsAreRecordedWithTheirMethod looks at.
    admin = testing::logIn(server->handler(), "admin", "admin-password");
  }

  Response call(const std::string& method, const std::string& target, const std::string& body,
                const testing::Login& login, bool session = false) {
    auto req = testing::request(method, target, body);
    // An IPv6 peer with brackets and port, since the trail must hold the bare host: "[::1]:40000"
    // is expected back as "::1".
    req.remoteAddress = "[::1]:40000";
    req = session ? testing::withSession(std::move(req), login) : testing::withToken(std::move(req), login);
    return testing::answer(server->handler(), std::move(req));
  }

  std::vector<AuditEntry> entries() { return served.store->ListAudit({}).value(); }

  // Members are destroyed in reverse order, so the fixture lets go of the server before the
  // io_context and the store it was built over. Keep these two declared first.
  testing::ServedStore served{ramDB::Options{.adminPassword = "admin-password"}};
  asio::io_context io;
  std::shared_ptr<api> server;
  testing::Login admin;
};

// The cases are one story and cannot be reordered: the device is created before it is changed,
// tagged and deleted, and template 1 exists only because the POST before it made it. The second
// PUT sends apiPort 8384 again, and the expected details leave it out: only what differs is
// listed, with old and new values, while a new API key is just "changed".
TEST_F(AuditTrail, EachChangeLeavesOneEntryWithItsDetails) {
  const std::string device = "/api/v1/devices/D2";
  const std::string tmpl = R"({"label":"t","priority":1,"key":"options.x","op":"set","template":"1"})";
  // target is the URL requested and target_ the object the entry must name. The tag is deleted
  // after both of its uses were removed, and still has to leave an entry, with empty details.
  struct Case {
    std::string method, target, body;
    bool session;
    std::string action, target_;
    nlohmann::json details;
  } cases[] = {
      {"PUT",
       device,
       R"({"deviceID":"D2","apiKey":"k","apiPort":8384,"label":"nas"})",
       false,
       "device.created",
       "D2",
       {{"label", "nas"}, {"apiAddress", ""}, {"apiPort", 8384}}},
      {"PUT",
       device,
       R"({"deviceID":"D2","apiKey":"secret-key-2","apiPort":8384,"label":"nas-2"})",
       true,
       "device.changed",
       "D2",
       {{"label", {{"old", "nas"}, {"new", "nas-2"}}}, {"apiKey", "changed"}}},
      {"PUT", device + "/tags/red", "", false, "device.tagged", "D2", {{"tag", "red"}}},
      {"DELETE", device + "/tags/red", "", false, "device.untagged", "D2", {{"tag", "red"}}},
      {"POST",
       "/api/v1/templates",
       tmpl,
       false,
       "template.created",
       "1",
       {{"new", {{"label", "t"}, {"priority", 1}, {"key", "options.x"}, {"op", "set"}, {"template", "1"}}}}},
      {"PUT",
       "/api/v1/templates/1",
       R"({"label":"t","priority":2,"key":"options.x","op":"set","template":"2"})",
       false,
       "template.changed",
       "1",
       {{"old", {{"label", "t"}, {"priority", 1}, {"key", "options.x"}, {"op", "set"}, {"template", "1"}}},
        {"new", {{"label", "t"}, {"priority", 2}, {"key", "options.x"}, {"op", "set"}, {"template", "2"}}}}},
      {"PUT", "/api/v1/templates/1/tags/red", "", false, "template.tagged", "1", {{"tag", "red"}}},
      {"DELETE", "/api/v1/templates/1/tags/red", "", false, "template.untagged", "1", {{"tag", "red"}}},
      {"DELETE", "/api/v1/tags/red", "", false, "tag.deleted", "red", nlohmann::json::object()},
      {"PUT",
       "/api/v1/folders/f1",
       R"({"label":"Photos"})",
       false,
       "folder.labelled",
       "f1",
       {{"label", "Photos"}}},
      {"PUT",
       "/api/v1/user",
       R"({"name":"Ann","email":"ann@example.com","password":"0123456789"})",
       false,
       "user.changed",
       "admin",
       {{"name", {{"old", "Admin Istrator"}, {"new", "Ann"}}},
        {"email", {{"old", "admin@example.com"}, {"new", "ann@example.com"}}},
        {"password", "changed"}}},
      {"DELETE",
       "/api/v1/templates/1",
       "",
       false,
       "template.deleted",
       "1",
       {{"old", {{"label", "t"}, {"priority", 2}, {"key", "options.x"}, {"op", "set"}, {"template", "2"}}}}},
      {"DELETE", device, "", true, "device.deleted", "D2", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    // Read anew for each case, so the check below pins exactly one entry per request, not just a
    // right total at the end.
    size_t before = entries().size();
    auto res = call(c.method, c.target, c.body, admin, c.session);
    // Fatal, because later cases build on the state this one leaves.
    ASSERT_LT(res.status, 300u) << c.method << " " << c.target << ": " << res.body;
    auto all = entries();
    ASSERT_EQ(all.size(), before + 1) << c.method << " " << c.target;
    const AuditEntry& e = all.front();
    EXPECT_EQ(e.Action, c.action) << c.target;
    EXPECT_EQ(e.Target, c.target_) << c.action;
    EXPECT_EQ(e.Actor, "admin") << c.action;
    EXPECT_EQ(e.Via, c.session ? "cookie" : "token") << c.action;
    EXPECT_EQ(e.Address, "::1") << c.action;
    // Compared as parsed JSON, so the order of members in the stored text does not matter.
    EXPECT_EQ(nlohmann::json::parse(e.Details), c.details) << c.action;
    // Neither an API key nor a password hash is ever kept.
    EXPECT_EQ(e.Details.find("secret-key-2"), std::string::npos);
    // The prefix of a bcrypt hash. The user.changed case, which sets a password, is the one most
    // likely to let it through.
    EXPECT_EQ(e.Details.find("$2b$"), std::string::npos);
  }
}

TEST_F(AuditTrail, RefusedAndFailedChangesLeaveNone) {
  size_t before = entries().size();
  auto reader = testing::logIn(server->handler(), "reader", "reader-password");
  // The size was read before this login, which is recorded itself. With n entries at the start, n
  // + 1 must remain after the three requests below.
  before += 1;  // the reader's login
  EXPECT_EQ(call("PUT", "/api/v1/devices/D9", R"({"apiPort":1})", reader).status, 401u);
  EXPECT_EQ(call("POST", "/api/v1/templates", R"({"label":"t","op":"bogus"})", admin).status, 500u);
  // %20 decodes to a tag of one blank. Only some error status is asked for, not a particular one.
  EXPECT_GE(call("PUT", "/api/v1/devices/D9/tags/%20", "", admin).status, 400u);
  EXPECT_EQ(entries().size(), before);
}

TEST_F(AuditTrail, LoginsAndLogoutsAreRecordedWithTheirMethod) {
  testing::logIn(server->handler(), "admin", "wrong-password");
  auto ann = testing::logIn(server->handler(), "reader", "reader-password");
  // Sent with the session cookie, which is why the logout is expected with "cookie" while both
  // logins have "password".
  auto res = call("POST", "/api/v1/logout", "", ann, true);
  ASSERT_EQ(res.status, 200u) << res.body;
  auto all = entries();
  // Guards the indexing below, which reads all[0] to all[3]: the logout, the reader's login, the
  // refused attempt and the login from SetUp.
  ASSERT_GE(all.size(), 4u);
  struct Want {
    std::string action, actor, via;
  } want[] = {{"logout", "reader", "cookie"},
              {"login.succeeded", "reader", "password"},
              {"login.refused", "admin", "password"},
              {"login.succeeded", "admin", "password"}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(all[i].Action, want[i].action) << i;
    EXPECT_EQ(all[i].Actor, want[i].actor) << i;
    EXPECT_EQ(all[i].Via, want[i].via) << i;
  }
}

TEST_F(AuditTrail, TheRouteFiltersAndPagesForAdministrators) {
  for (const char* tag : {"a", "b", "c"})
    call("PUT", std::string("/api/v1/devices/D1/tags/") + tag, "", admin);
  call("PUT", "/api/v1/devices/D1", R"({"apiPort":1})", admin);
  // Three tags were set in the order a, b, c. Newest first with a limit of 2 gives c and b, and
  // leaves a for the next page.
  auto page = call("GET", "/api/v1/audit?action=device.tagged&limit=2", "", admin);
  ASSERT_EQ(page.status, 200u) << page.body;
  auto first = nlohmann::json::parse(page.body);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["details"]["tag"], "c");
  EXPECT_EQ(first[1]["details"]["tag"], "b");
  for (const char* member : {"time", "actor", "via", "address", "action", "target", "details"}) {
    EXPECT_TRUE(first[0].contains(member)) << member;
  }
  // The cursor is the id of the last entry received and is exclusive: b must not come again, so a
  // is all that is left.
  auto next = call("GET", "/api/v1/audit?action=device.tagged&before=" + first[1]["id"].dump(), "", admin);
  auto rest = nlohmann::json::parse(next.body);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["details"]["tag"], "a");
  // Malformed or out-of-range values are refused, not ignored. A limit of 0 is an error too, not a
  // way to ask for no limit.
  for (const char* bad : {"since=yesterday", "limit=0", "limit=x", "before=-3"}) {
    auto res = call("GET", std::string("/api/v1/audit?") + bad, "", admin);
    EXPECT_EQ(res.status, 400u) << bad << ": " << res.body;
  }
}

}  // namespace
}  // namespace pernu::web
