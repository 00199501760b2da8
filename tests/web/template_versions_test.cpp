// A template's versions, worked back from its present state through its audit entries, and a
// version restored in one audited change.
#include "web/template_versions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

// The default target "7" matches the ID of the template under test.
AuditEntry entry(int64_t id, const std::string& action, json details, const std::string& target = "7") {
  return {.ID = id, .Actor = "ann", .Action = action, .Target = target, .Details = details.dump()};
}

// Holds no tags, since those are recorded apart from the fields, by the tag entries or the "tags"
// part of a restore. Only label and text vary, enough to tell versions apart.
json fields(const std::string& label, const std::string& text) {
  return {{"label", label}, {"priority", 1}, {"key", "options.x"}, {"op", "set"}, {"template", text}};
}

// "version label text tags", newest first.
std::vector<std::string> lines(const std::vector<TemplateVersion>& versions) {
  std::vector<std::string> out;
  // Tags are joined in the order the version holds them, so the expected lines also check that
  // order.
  for (const auto& v : versions) {
    std::string tags;
    for (const auto& t : v.tmpl.Tags) tags += (tags.empty() ? "" : ",") + t;
    out.push_back(std::to_string(v.version) + " " + v.tmpl.Label + " " + v.tmpl.Template + " [" + tags + "]");
  }
  return out;
}

TEST(TemplateVersions, AreWorkedBackFromThePresentThroughEachEntry) {
  // The tags are given out of order on purpose of the check: the newest version must list them as
  // [a,b].
  Template now{.ID = 7, .Label = "c", .Priority = 1, .Key = "options.x", .Op = "set", .Template = "3", .Tags = {"b", "a"}};
  std::vector<AuditEntry> newestFirst = {
      entry(9, "template.restored", {{"version", 2}, {"old", fields("b", "2")}, {"new", fields("c", "3")},
                                      {"tags", {{"old", {"a"}}, {"new", {"a", "b"}}}}}),
      entry(8, "device.tagged", {{"tag", "x"}}),  // not the template's
      entry(6, "template.tagged", {{"tag", "a"}}),
      entry(5, "template.changed", {{"old", fields("a", "1")}, {"new", fields("b", "2")}}),
      entry(4, "template.untagged", {{"tag", "old"}}),
      entry(2, "template.created", {{"new", fields("a", "1")}}),
  };
  // Each version bears the ID of the entry that led to it, and undoing that entry gives the next
  // older one. Undoing 9 brings back b, 2 and [a]; undoing 6 takes tag a away; undoing 5 brings
  // back a and 1; undoing 4 puts tag old back, which is the state entry 2 created. Entry 8 has the
  // same target but a device action, so it yields no version.
  EXPECT_THAT(lines(templateVersions(now, newestFirst)),
              ElementsAre("9 c 3 [a,b]", "6 b 2 [a]", "5 b 2 []", "4 a 1 []", "2 a 1 [old]"));
  // The trail pruned before the creation: the oldest kept entry's earlier state is version 0.
  newestFirst.pop_back();
  EXPECT_THAT(lines(templateVersions(now, newestFirst)).back(), "0 a 1 [old]");
  // Without any entries the present state is still listed, as version 0.
  EXPECT_THAT(lines(templateVersions(now, {})), ElementsAre("0 c 3 [a,b]"));
}

// Runs requests through the whole API rather than single handlers, so routing, login, rights and
// the audit entries written by each change take part.
class TemplateVersionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user must be in the store before the login below, which gets its token by name and
    // password.
    served.store->SetUser({.Username = "reader", .Hash = mustBcryptStr("reader-password")});
    server = testing::apiOver(io, served.store);
    admin = testing::logIn(server->handler(), "admin", "admin-password");
    reader = testing::logIn(server->handler(), "reader", "reader-password");
  }
  // A null who means admin. A default argument cannot name a non-static member, so the choice is
  // made in the body.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                const testing::Login* who = nullptr) {
    auto req = testing::withToken(testing::request(method, target, body), who ? *who : admin);
    req.remoteAddress = "127.0.0.1:1";
    return testing::answer(server->handler(), std::move(req));
  }
  testing::ServedStore served{ramDB::Options{.adminPassword = "admin-password"}};
  // Declared before server so that it is destroyed after it, as the API is built on this context's
  // executor.
  asio::io_context io;
  std::shared_ptr<api> server;
  testing::Login admin, reader;
};

TEST_F(TemplateVersionRoutes, ListAndRestoreAVersionAsOneNewVersion) {
  // The first template in a fresh store gets id 1, which the paths below rely on. With the two
  // tags and the change this makes four versions, newest first: lab added, fields changed, site
  // added, created.
  ASSERT_EQ(call("POST", "/api/v1/templates", R"({"label":"nat","priority":1,"key":"options.natEnabled","op":"set","template":"true"})").status,
            200u);
  call("PUT", "/api/v1/templates/1/tags/site");
  call("PUT", "/api/v1/templates/1", R"({"label":"nat off","priority":2,"key":"options.natEnabled","op":"set","template":"false"})");
  call("PUT", "/api/v1/templates/1/tags/lab");
  auto versions = json::parse(call("GET", "/api/v1/templates/1/versions").body);
  ASSERT_EQ(versions.size(), 4u) << versions.dump();
  EXPECT_EQ(versions[0]["template"]["tags"], json({"lab", "site"}));
  EXPECT_EQ(versions[3]["action"], "template.created");
  EXPECT_EQ(versions[3]["actor"], "admin");
  EXPECT_EQ(versions[3]["template"]["template"], "true");
  EXPECT_EQ(versions[3]["template"]["tags"], json::array());
  EXPECT_EQ(versions[2]["template"]["tags"], json({"site"}));

  // This version has label nat, text true and the tag site. Going back to it must both undo the
  // field change and drop the tag lab.
  int64_t tagged = versions[2]["version"];
  auto restored = call("POST", "/api/v1/templates/1/versions/" + std::to_string(tagged) + "/restore");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  auto now = served.store->GetTemplate(1).value();
  EXPECT_EQ(now.Template, "true");
  EXPECT_EQ(now.Label, "nat");
  EXPECT_EQ(now.Priority, 1);
  EXPECT_THAT(now.Tags, ElementsAre("site"));
  auto after = json::parse(call("GET", "/api/v1/templates/1/versions").body);
  // Five and not more: fields and tags are restored under a single audit entry.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0]["action"], "template.restored");
  EXPECT_EQ(after[0]["template"], versions[2]["template"]);
  EXPECT_EQ(after[1]["template"], versions[0]["template"]) << "the restore undone is the state before it";
  // The entry's details name the version that was restored, not the new one it produced.
  auto entries = served.store->ListAudit({.action = "template.restored"}).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::parse(entries[0].Details)["version"], tagged);

  EXPECT_EQ(call("POST", "/api/v1/templates/1/versions/12345/restore").status, 404u);
  EXPECT_EQ(call("GET", "/api/v1/templates/9/versions").status, 404u);
  // The reader is logged in but lacks the rights: listing versions answers 403, while the restore
  // answers 401.
  EXPECT_EQ(call("GET", "/api/v1/templates/1/versions", "", &reader).status, 403u);
  EXPECT_EQ(call("POST", "/api/v1/templates/1/versions/" + std::to_string(tagged) + "/restore", "", &reader).status, 401u);
}

}  // namespace
}  // namespace pernu::web
