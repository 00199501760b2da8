/*
 * Checks the template handlers for create, read, change, delete, tags, evaluation and impact
 * against an in-memory store, without a server or a router. The fixture fills the store with two
 * devices, and the tests hand a handler straight to call(), which builds a request, adds the path
 * variables and returns the answer. Such calls are mixed with direct store access, to set up state
 * a handler must find and to show what it left behind. Several answers are compared as exact text,
 * so error wording, indentation and the closing newline are pinned down too.
 */
#include "web/template_resources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/config_text.hpp"
#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using json = nlohmann::json;

// The template resources over a served in-memory store with the devices A (tag "a") and B (no
// tag); only B has a polled configuration unless a test stores one for A.
class TemplateResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string id : {"A", "B"}) {
      Device d;
      d.DeviceID = id;
      store()->SetDevice(d);
    }
    store()->SetDeviceTag("A", "a");
    // Later tests count on these values: evaluation replaces version 1, and the impact test
    // removes folder f or falls back to version 1.
    poll("B", R"({"version": 1, "folders": [{"id": "f"}], "devices": [{"deviceID": "B"}]})");
  }
  std::shared_ptr<ramDB> store() { return served.store; }
  // The text passes through json::parse first, so a config that is not valid JSON throws here
  // instead of being stored.
  void poll(const std::string& id, const std::string& config) {
    store()->SetDeviceConfig(id, "polled", configurationText(json::parse(config)), false);
  }
  // No router runs, so the path variables are just what the caller puts in vars and nothing checks
  // them against the target. Some tests therefore get by with "/x" as the target.
  Response call(const ServeFn& fn, const std::string& method, const std::string& target,
                std::map<std::string, std::string> vars = {}, const std::string& body = "") {
    auto req = testing::request(method, target, body);
    req.vars = std::move(vars);
    return testing::answer(web::json(fn), req);
  }

  // Must stay above resources: members are initialised in declaration order, and resources is
  // built from served.store.
  testing::ServedStore served;
  TemplateResources resources{served.store};
};

TEST_F(TemplateResourcesTest, CreateReadChangeAndDelete) {
  // A new template gets its id from the store, so a body that brings its own is refused.
  auto refused = call(resources.templates(), "POST", "/api/v1/templates", {}, R"({"id": 3, "op": "set"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "bad request\n");

  // One body covers the lenient side of reading: "LABEL" still fills label, the spaces around
  // label and key are trimmed, and the unknown field is ignored.
  auto created = call(resources.templates(), "POST", "/api/v1/templates", {},
                      R"({"LABEL": " Bandwidth ", "priority": 2, "key": " options.maxSendKbps ", "op": "set",
                          "template": "100", "unknown": true})");
  ASSERT_EQ(created.status, 200u) << created.body;
  int64_t id = json::parse(created.body)["id"];
  std::string path = "/api/v1/templates/" + std::to_string(id);
  auto vars = std::map<std::string, std::string>{{"tplID", std::to_string(id)}};

  auto read = call(resources.templateWithID(), "GET", path, vars);
  ASSERT_EQ(read.status, 200u);
  auto stored = json::parse(read.body);
  EXPECT_EQ(stored["label"], "Bandwidth");
  EXPECT_EQ(stored["key"], "options.maxSendKbps");

  auto changed = call(resources.templateWithID(), "PUT", path, vars, R"({"op": "set", "key": "a", "template": "1"})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(json::parse(changed.body), json({{"id", id}}));
  EXPECT_EQ(json::parse(call(resources.templateWithID(), "GET", path, vars).body)["key"], "a");

  // The id in the body differs from the one in the path, and the path does not silently win. The
  // PUT above left the id out, which is accepted.
  auto contradicting = call(resources.templateWithID(), "PUT", path, vars, R"({"id": 9999, "op": "set"})");
  EXPECT_EQ(contradicting.status, 400u);

  // One entry shows that neither the refused POST nor the refused PUT added a template.
  auto list = call(resources.templates(), "GET", "/api/v1/templates");
  EXPECT_EQ(json::parse(list.body).size(), 1u);
  EXPECT_EQ(call(resources.templateWithID(), "DELETE", path, vars).status, 204u);
  EXPECT_EQ(call(resources.templates(), "GET", "/api/v1/templates").body, "[]\n");
}

// PATCH gets the same 500 as the other methods, so the id is parsed before the method is looked
// at.
TEST_F(TemplateResourcesTest, ABadIdFailsForEveryMethod) {
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH"}) {
    auto res = call(resources.templateWithID(), method, "/api/v1/templates/x1", {{"tplID", "x1"}});
    EXPECT_EQ(res.status, 500u) << method;
    EXPECT_EQ(res.body, "parsing \"x1\": invalid syntax\n") << method;
  }
  // Twenty nines are all digits but exceed the 64-bit range, which gives a different message from
  // the malformed "x1".
  auto huge = call(resources.listTemplateTags(), "GET", "/api/v1/templates/99999999999999999999/tags",
                   {{"tplID", "99999999999999999999"}});
  EXPECT_EQ(huge.body, "parsing \"99999999999999999999\": value out of range\n");
  // No tplID is passed here. The evaluate handler puts its own prefix before the parse error, and
  // rfind with position 0 tests for that prefix.
  auto evaluate = call(resources.evaluate(), "GET", "/api/v1/templates/evaluate");
  EXPECT_EQ(evaluate.status, 500u);
  EXPECT_EQ(evaluate.body.rfind("template ID: ", 0), 0u) << evaluate.body;
}

TEST_F(TemplateResourcesTest, TagChangesAnswerTheFullTagList) {
  Template t;
  t.Op = "set";
  auto id = store()->SetTemplate(t);
  ASSERT_TRUE(id);
  std::string sid = std::to_string(*id);
  // The name goes into vars as it is, so spaces and an empty name reach the handler unescaped.
  auto tag = [&](const std::string& method, const std::string& name) {
    return call(resources.templateTag(), method, "/api/v1/templates/" + sid + "/tags/" + name,
                {{"tplID", sid}, {"tag", name}});
  };
  EXPECT_EQ(tag("PUT", " web ").body, "[\n    \"web\"\n]\n");
  // The list comes back sorted: db was added after web but stands first.
  EXPECT_EQ(json::parse(tag("PUT", "db").body), json({"db", "web"}));
  EXPECT_EQ(json::parse(tag("PUT", "db").body), json({"db", "web"})) << "a repeated tag changes nothing";
  // 256 is one character over the limit, the smallest length that must fail.
  EXPECT_EQ(tag("PUT", std::string(256, 'x')).body, "tag length 256 exceeds maximum 255\n");
  EXPECT_EQ(json::parse(tag("DELETE", "web").body), json({"db"}));
  EXPECT_EQ(call(resources.listTemplateTags(), "GET", "/x", {{"tplID", sid}}).body, "[\n    \"db\"\n]\n");
  EXPECT_EQ(tag("GET", "db").status, 405u);
  // The name is trimmed before the check, so " .. " is refused like "..". Adding and removing
  // share the rule.
  for (std::string method : {"PUT", "DELETE"}) {
    for (std::string name : {"", ".", " .. "}) {
      auto refused = tag(method, name);
      EXPECT_EQ(refused.status, 400u) << method << " '" << name << "'";
      EXPECT_EQ(refused.body, "tag cannot be empty, \".\" or \"..\": bad request\n");
    }
  }
  EXPECT_EQ(call(resources.listTemplateTags(), "GET", "/x", {{"tplID", sid}}).body, "[\n    \"db\"\n]\n");
}

TEST_F(TemplateResourcesTest, EvaluationUsesATaggedDeviceFirstThenAnyDevice) {
  const std::string body = R"({"op": "set", "key": "version", "template": "{{MyID}}"})";
  // A carries the tag but has no polled configuration: B, from the whole list, is used.
  Template tagged;
  tagged.Op = "set";
  tagged.Key = "version";
  // The quotes belong to the template text: for device B it renders to "B" in quotes, a JSON
  // string that replaces the number 1 under version.
  tagged.Template = "\"{{MyID}}\"";
  auto id = store()->SetTemplate(tagged);
  ASSERT_TRUE(id);
  store()->SetTemplateTag(*id, "a");
  std::string sid = std::to_string(*id);
  auto got = call(resources.evaluate(), "GET", "/api/v1/templates/" + sid + "/evaluate", {{"tplID", sid}});
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(json::parse(got.body),
            json::parse(R"({"configuration": {"version": "B", "folders": [{"id": "f"}], "devices": [{"deviceID": "B"}]},
                            "deviceID": "B"})"));
  // Parsed objects compare equal whatever their key order, so the order is checked on the raw
  // text.
  EXPECT_LT(got.body.find("\"configuration\""), got.body.find("\"deviceID\""));

  // With a polled configuration A now qualifies, and as the device sharing the template's tag it
  // goes before B.
  poll("A", R"({"version": 1, "folders": [], "devices": []})");
  got = call(resources.evaluate(), "GET", "/api/v1/templates/" + sid + "/evaluate", {{"tplID", sid}});
  EXPECT_EQ(json::parse(got.body)["deviceID"], "A");

  // POSTed templates without an ID have no tags: the first device of the whole list.
  got = call(resources.evaluate(), "POST", "/api/v1/templates/evaluate", {}, body);
  EXPECT_EQ(json::parse(got.body)["deviceID"], "A");
  EXPECT_FALSE(store()->GetDeviceConfig("A", "generated")) << "evaluation stores nothing";

  auto broken = call(resources.evaluate(), "POST", "/api/v1/templates/evaluate", {},
                     R"({"op": "set", "key": "version", "template": "{{nope}}"})");
  EXPECT_EQ(broken.body,
            "evaluating template: render template: parse template: template: template:1: function \"nope\" not "
            "defined\n");
  // Just the prefix is compared, because the JSON parser's own message follows it.
  EXPECT_EQ(call(resources.evaluate(), "POST", "/api/v1/templates/evaluate", {}, "{").body.rfind(
                "unmarshal request: ", 0),
            0u);
}

TEST_F(TemplateResourcesTest, NoDeviceWithAConfigurationIsAnError) {
  // A still exists but has no polled configuration, so having a device is not enough to evaluate
  // on.
  store()->DeleteDevice("B");
  auto got = call(resources.evaluate(), "POST", "/api/v1/templates/evaluate", {}, R"({"op": "set", "key": "x"})");
  EXPECT_EQ(got.status, 500u);
  EXPECT_EQ(got.body, "no matching device\n");
}

}  // namespace
}  // namespace pernu::web

namespace pernu::web {
namespace {

// The impact route reads the change from the body in its three forms and answers the totals and
// each touched device; with ?deviceID= that device alone, with its two texts.
TEST_F(TemplateResourcesTest, ImpactReadsEachFormOfChangeAndStoresNothing) {
  // B was polled with version 1 and the stored template sets it to 2, so 2 is the state before a
  // change. A has no polled configuration.
  store()->SetDeviceTag("B", "b");
  auto id = *store()->SetTemplate({.Label = "v", .Priority = 1, .Key = "version", .Op = "set", .Template = "2"});
  store()->SetTemplateTag(id, "b");
  std::string path = "/api/v1/templates/impact";
  // The cases in order: a new template removes folder f from B, one folder lost; deleting the
  // stored template takes B from version 2 back to 1, one device changed; moving its tag to "a"
  // reaches A, counted as not polled; a new text takes B's version from 2 to 3. Then come the
  // refusals: a wrong op, a delete without id, a body that is an array, and an unknown id.
  struct Case {
    std::string body;
    unsigned status;
    std::string want;  // a part of the answer
  } cases[] = {
      {R"({"label":"f","priority":2,"key":"folders.f","op":"remove","template":"","tags":["b"]})", 200,
       R"("foldersLost": {
        "f": 1
    })"},
      {R"({"id":)" + std::to_string(id) + R"(,"delete":true})", 200, R"("changed": 1,)"},
      {R"({"id":)" + std::to_string(id) + R"(,"tags":["a"]})", 200, R"("notPolled": 1,)"},
      {R"({"id":)" + std::to_string(id) + R"(,"label":"v","priority":1,"key":"version","op":"set","template":"3"})", 200,
       R"("optionsChanged": [],
                "othersChanged": [
                    "version"
                ])"},
      {R"({"label":"x","key":"k","op":"merge"})", 400, "op: \"merge\" is neither set nor remove"},
      {R"({"delete":true})", 400, "id: the template to delete or tag"},
      {"[]", 400, "the body is not a JSON object"},
      {R"({"id":999,"delete":true})", 404, "not found"},
  };
  for (const auto& c : cases) {
    // All cases share one store, so a case that saved its change would upset those after it.
    auto res = call(resources.impact(), "POST", path, {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << "\n" << res.body;
    EXPECT_NE(res.body.find(c.want), std::string::npos) << c.body << "\n" << res.body;
  }
  EXPECT_EQ(call(resources.impact(), "GET", path).status, 405u);
  // Deleting the template lets the polled value show again, hence version 2 before and 1 after. A
  // is left out of the answer because of the query.
  auto one = json::parse(call(resources.impact(), "POST", path + "?deviceID=B", {},
                              R"({"id":)" + std::to_string(id) + R"(,"delete":true})")
                             .body);
  ASSERT_EQ(one["devices"].size(), 1u);
  EXPECT_EQ(one["devices"][0]["deviceID"], "B");
  EXPECT_NE(one["devices"][0]["before"].get<std::string>().find("\"version\": 2"), std::string::npos);
  EXPECT_NE(one["devices"][0]["after"].get<std::string>().find("\"version\": 1"), std::string::npos);
  // After two deletions and a new text were asked for, the template is still there with its old
  // text.
  EXPECT_EQ(store()->ListTemplates()->size(), 1u);
  EXPECT_EQ(store()->GetTemplate(id)->Template, "2");
}

}  // namespace
}  // namespace pernu::web
