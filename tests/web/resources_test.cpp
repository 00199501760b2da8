/*
 * Calls the handlers that Resources returns, over an in-memory store, and compares status codes
 * and whole answer bodies, so white space and the closing newline count too. Each fixture test
 * starts from a fresh store with three tagged devices and sets the path variables by hand, because
 * no router takes part. After a write, a test often reads the store as well, to show what was kept
 * or that a refused request left nothing behind. One test stands apart from the fixture: it drives
 * RenderedList with a record type that counts how often it is written.
 */
#include "web/resources.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "storage/memory/ram_db.hpp"
#include "storage/record_json.hpp"
#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

// The resources over a served in-memory store holding the devices A, B and C, tagged A: a,
// B: b, C: a and b.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<testing::ServedStore>();
    store = served->store;
    for (std::string id : {"A", "B", "C"}) {
      Device d;
      d.DeviceID = id;
      store->SetDevice(d);
    }
    store->SetDeviceTag("A", "a");
    store->SetDeviceTag("B", "b");
    store->SetDeviceTag("C", "b");
    store->SetDeviceTag("C", "a");
    resources = std::make_unique<Resources>(store);
  }
  // Wraps fn in json(), which turns its result or its error into a full Response, so a test sees
  // status and body as a client would. The target is not matched against any route, which is why
  // many tests can pass "/" and give the variables only.
  Response call(const ServeFn& fn, const std::string& method, const std::string& target,
                std::map<std::string, std::string> vars = {}, const std::string& body = "") {
    auto req = testing::request(method, target, body);
    req.vars = std::move(vars);
    return testing::answer(json(fn), req);
  }
  // The device IDs of a device list answer, in order.
  static std::string idsOf(const std::string& body) {
    // The IDs are joined without a separator, which is unambiguous only while each ID is one
    // letter. An empty list gives "".
    std::string ids;
    auto doc = nlohmann::json::parse(body);
    for (const auto& d : doc) ids += d["deviceID"].get<std::string>();
    return ids;
  }

  // Declared first and so destroyed last, after resources and the shared store pointer.
  std::unique_ptr<testing::ServedStore> served;
  std::shared_ptr<ramDB> store;
  std::unique_ptr<Resources> resources;
};

// With tags a and b, the devices of a come first, A and C; then b adds B, its C being there
// already, which gives ACB. The %20 decodes to a blank that is trimmed off, and empty items are
// dropped. A list made of empty items only does not filter at all and gives ABC, while an unknown
// tag gives nothing.
TEST_F(ResourcesTest, TheTagFilterIsAUnionInOrderOfFirstAppearance) {
  struct Case {
    std::string target, ids;
  } cases[] = {
      {"/api/v1/devices", "ABC"},
      {"/api/v1/devices?tags=a,%20b,,", "ACB"},
      {"/api/v1/devices?tags=b", "BC"},
      {"/api/v1/devices?tags=,", "ABC"},
      {"/api/v1/devices?tags=", "ABC"},
      {"/api/v1/devices?tags=nothing", ""},
      {"/api/v1/devices?tags=b&tags=a", "BC"},  // only the first parameter counts
  };
  for (const auto& c : cases) {
    auto res = call(resources->listDevices(), "GET", c.target);
    EXPECT_EQ(res.status, 200u) << c.target;
    EXPECT_EQ(idsOf(res.body), c.ids) << c.target;
  }
  EXPECT_EQ(call(resources->listDevices(), "GET", "/api/v1/devices?tags=nothing").body, "[]\n");
}

// The whole list is answered from the text kept since the last request while the store holds the
// same devices, and follows every change.
TEST_F(ResourcesTest, TheDeviceListFollowsEveryChange) {
  // Each call asks listDevices() for a new function, so whatever is kept between two requests has
  // to outlast that function.
  auto list = [&] { return call(resources->listDevices(), "GET", "/api/v1/devices").body; };
  std::string first = list();
  // Equal bodies alone do not show that the text was reused; the RenderedList test below counts
  // the writing.
  EXPECT_EQ(list(), first);
  // The changes run in this order on one store. C gets a label only because its own is still
  // empty, and B has to exist for its new tag, so it is deleted last.
  std::vector<std::function<void()>> changes = {
      [&] { store->SetDeviceTag("B", "c"); },
      [&] {
        Device d = *store->GetDevice("A");
        d.Label = "renamed";
        store->SetDevice(d);
      },
      [&] { store->SetDeviceLabelIfEmpty("C", "named"); },
      [&] { store->DeleteDevice("B"); },
  };
  std::string before = first;
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    std::string after = list();
    // The list is compared with the one just before this change, so an answer that is one change
    // behind fails. The next check renders the store's devices afresh, so an answer that is new
    // but wrong fails too.
    EXPECT_NE(after, before) << "change " << i;
    EXPECT_EQ(after, renderJson(jsonListOf(*store->ListDevices())) + "\n") << "change " << i;
    before = after;
  }
}

// A record that compares by value, so two lists built separately from the same numbers are equal.
struct Counted {
  int value;
  bool operator==(const Counted&) const = default;
};
// Shared by the whole file, so a test has to set it to zero before it counts.
int written = 0;
void writeJson(JsonWriter& w, const Counted& c) {
  ++written;
  w.integer(c.value);
}

// The first list writes two records and its repeat none. In {1, 3} only one record differs, yet
// both are written again, and the empty list writes none: 2 + 0 + 2 + 0 = 4.
TEST(RenderedList, WritesTheRecordsOnlyWhenTheyChanged) {
  RenderedList<Counted> list;
  // Rendering at once makes the count cover both what answer() writes itself and what is left to
  // the returned body.
  auto text = [](const JsonBody& body) { return renderJson(body); };
  written = 0;
  EXPECT_EQ(text(list.answer({{1}, {2}})), "[\n    1,\n    2\n]");
  EXPECT_EQ(text(list.answer({{1}, {2}})), "[\n    1,\n    2\n]");
  EXPECT_EQ(written, 2);
  EXPECT_EQ(text(list.answer({{1}, {3}})), "[\n    1,\n    3\n]");
  EXPECT_EQ(text(list.answer({})), "[]");
  EXPECT_EQ(written, 4);
}

// The body names no device, so the ID comes from the path. The key APIKEY matches without regard
// to case, the unknown key extra is ignored, and blanks and tabs around the strings are cut.
TEST_F(ResourcesTest, DeviceWritesTakeThePathIdAndTrim) {
  auto put =
      call(resources->device(), "PUT", "/api/v1/devices/D", {{"deviceID", "D"}},
           R"({"APIKEY":" key ","apiAddress":"\t10.0.0.1 ","label":" My device ","apiPort":8384,"extra":1})");
  ASSERT_EQ(put.status, 200u) << put.body;
  auto answered = nlohmann::json::parse(put.body);
  EXPECT_EQ(answered["deviceID"], "D");
  EXPECT_EQ(answered["apiKey"], "key");
  EXPECT_EQ(answered["apiAddress"], "10.0.0.1");
  EXPECT_EQ(answered["label"], "My device");
  EXPECT_EQ(answered["createdAt"], "0001-01-01T00:00:00Z");  // as decoded, not read back
  auto stored = store->GetDevice("D").value();
  EXPECT_EQ(stored.Label, "My device");
  EXPECT_EQ(stored.APIPort, 8384);

  // A body that names another device than the path is refused with 400, and neither of the two IDs
  // may appear in the store. The body after it cannot be decoded at all, since the port is a
  // string, and that answers 500 instead.
  auto other =
      call(resources->device(), "PUT", "/api/v1/devices/E", {{"deviceID", "E"}}, R"({"deviceID":"F"})");
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(other.body, "bad request\n");
  EXPECT_FALSE(store->GetDevice("E").ok());
  EXPECT_FALSE(store->GetDevice("F").ok());
  EXPECT_EQ(
      call(resources->device(), "PUT", "/api/v1/devices/E", {{"deviceID", "E"}}, R"({"apiPort":"x"})").status,
      500u);

  auto removed = call(resources->device(), "DELETE", "/api/v1/devices/D", {{"deviceID", "D"}});
  EXPECT_EQ(removed.status, 204u);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(store->GetDevice("D").ok());
}

// The limit applies after trimming: 256 letters between two blanks are 258 bytes, but the message
// says 256.
TEST_F(ResourcesTest, TagsAreTrimmedAndAtMost255Bytes) {
  auto tag = [&](const std::string& method, const std::string& name) {
    return call(resources->deviceTag(), method, "/", {{"deviceID", "A"}, {"tag", name}});
  };
  EXPECT_EQ(tag("PUT", std::string(255, 't')).status, 204u);
  auto tooLong = tag("PUT", " " + std::string(256, 't') + " ");
  EXPECT_EQ(tooLong.status, 500u);
  EXPECT_EQ(tooLong.body, "tag length 256 exceeds maximum 255\n");
  EXPECT_EQ(tag("PUT", "  red ").status, 204u);
  auto tags = call(resources->listDeviceTags(), "GET", "/", {{"deviceID", "A"}});
  // The tags come sorted and not in the order they were added: red was put after the 255 letters
  // but stands before them.
  EXPECT_EQ(tags.body, "[\n    \"a\",\n    \"red\",\n    \"" + std::string(255, 't') + "\"\n]\n");
  EXPECT_EQ(tag("DELETE", " red").status, 204u);
  EXPECT_EQ(store->ListDeviceTags("A").value().size(), 2u);
  // Deleting a tag that no device has still answers 204. The next call trims " a " to a and takes
  // it from both A and C, so the filter then finds no device.
  EXPECT_EQ(call(resources->deleteTag(), "DELETE", "/", {{"tag", "unused"}}).status, 204u);
  EXPECT_EQ(call(resources->deleteTag(), "DELETE", "/", {{"tag", " a "}}).status, 204u);
  EXPECT_EQ(idsOf(call(resources->listDevices(), "GET", "/api/v1/devices?tags=a").body), "");
}

// "", "." and ".." (after trimming) name nothing of their own: every route refuses them as tags,
// device IDs and folder IDs, and nothing changes.
TEST_F(ResourcesTest, EmptyAndDotNamesAreRefused) {
  // The field call sends one candidate name to one route; what is the word the error message has
  // to begin with.
  struct Case {
    std::string name;
    std::function<Response(const std::string&)> call;
    std::string what;
  };
  // Everything but the name is valid in these requests, bodies included, so a refusal can only be
  // due to the name.
  const std::vector<Case> routes = {
      {"device tag PUT", [&](const std::string& n) { return call(resources->deviceTag(), "PUT", "/", {{"deviceID", "A"}, {"tag", n}}); }, "tag"},
      {"device tag DELETE", [&](const std::string& n) { return call(resources->deviceTag(), "DELETE", "/", {{"deviceID", "A"}, {"tag", n}}); }, "tag"},
      {"tag DELETE", [&](const std::string& n) { return call(resources->deleteTag(), "DELETE", "/", {{"tag", n}}); }, "tag"},
      {"device PUT", [&](const std::string& n) { return call(resources->device(), "PUT", "/", {{"deviceID", n}}, "{}"); }, "device ID"},
      {"device DELETE", [&](const std::string& n) { return call(resources->device(), "DELETE", "/", {{"deviceID", n}}); }, "device ID"},
      {"folder GET", [&](const std::string& n) { return call(resources->folder(), "GET", "/", {{"folderID", n}}); }, "folder ID"},
      {"folder PUT", [&](const std::string& n) { return call(resources->folder(), "PUT", "/", {{"folderID", n}}, R"({"label":"L"})"); }, "folder ID"},
  };
  for (const auto& route : routes) {
    for (std::string name : {"", ".", "..", " .. ", "  "}) {
      if (route.what != "tag" && name.find(' ') != std::string::npos) continue;  // only tags are trimmed
      auto res = route.call(name);
      EXPECT_EQ(res.status, 400u) << route.name << " '" << name << "'";
      EXPECT_EQ(res.body, route.what + " cannot be empty, \".\" or \"..\": bad request\n") << route.name;
    }
  }
  // The store has to look as SetUp left it, although the loop also sent deletes and writes to it.
  EXPECT_EQ(store->ListDeviceTags("A").value(), std::vector<std::string>{"a"});
  EXPECT_EQ(store->ListFolders().value().size(), 0u);
  EXPECT_EQ(store->ListDevices().value().size(), 3u);
  EXPECT_EQ(call(resources->deviceTag(), "PUT", "/", {{"deviceID", "A"}, {"tag", "..."}}).status, 204u)
      << "only the exact names are refused";
}

// A folder that nobody has is no error: it answers 200 with an empty array. The ID may hold a
// slash. A body that names another folder is refused, while one without a folder takes the ID from
// the path.
TEST_F(ResourcesTest, FoldersAnswerEmptyListsAndCheckThePathAgainstTheBody) {
  auto none = call(resources->folder(), "GET", "/", {{"folderID", "a/b"}});
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(call(resources->folder(), "PUT", "/", {{"folderID", "a/b"}}, R"({"folder":"other"})").status,
            400u);
  EXPECT_EQ(call(resources->folder(), "PUT", "/", {{"folderID", "a/b"}}, R"({"label":"  Photos "})").status,
            204u);
  // One entry only: the refused write left no folder behind.
  auto folders = call(resources->listFolders(), "GET", "/");
  EXPECT_EQ(folders.body,
            "[\n    {\n        \"folder\": \"a/b\",\n        \"label\": \"Photos\"\n    }\n]\n");
}

// HEAD is refused on a read route like the other methods. Device A exists but has no status and no
// configuration, so reading those fails with 500, whereas its list of errors is merely empty and
// answers 200.
TEST_F(ResourcesTest, WrongMethodsAndStoreErrors) {
  struct Case {
    ServeFn fn;
    std::string method;
    unsigned status;
  } cases[] = {
      {resources->listDevices(), "POST", 405},     {resources->listDeviceErrors(), "PUT", 405},
      {resources->device(), "POST", 405},          {resources->deviceConfig(), "PUT", 405},
      {resources->deviceStatus(), "DELETE", 405},  {resources->deviceVersion(), "HEAD", 405},
      {resources->listDeviceTags(), "PUT", 405},   {resources->deviceTag(), "GET", 405},
      {resources->listTags(), "DELETE", 405},      {resources->deleteTag(), "GET", 405},
      {resources->listFolders(), "PUT", 405},      {resources->folder(), "DELETE", 405},
      {resources->deviceStatus(), "GET", 500},     {resources->deviceConfig(), "GET", 500},
      {resources->listDeviceErrors(), "GET", 200},
  };
  for (const auto& c : cases) {
    // One set of variables serves all the routes; each handler picks those it needs.
    auto res =
        call(c.fn, c.method, "/", {{"deviceID", "A"}, {"stage", "polled"}, {"tag", "a"}, {"folderID", "f"}});
    EXPECT_EQ(res.status, c.status) << c.method;
    if (c.status == 405) {
      EXPECT_EQ(res.body, "no such method\n");
    }
  }
}

// A number beyond a double's range is a decoding error like any other: answered, never a dropped
// connection.
TEST_F(ResourcesTest, NumbersOutOfRangeAreDecodingErrors) {
  // A double ends at about 1.8e308, so neither 1e400 nor 1e999 fits. In the folder case the label
  // is fine and the number sits under another key, yet the whole body is refused.
  struct Case {
    ServeFn fn;
    std::map<std::string, std::string> vars;
    std::string body;
  } cases[] = {
      {resources->device(), {{"deviceID", "A"}}, R"({"apiPort": 1e400})"},
      {resources->device(), {{"deviceID", "A"}}, R"({"apiPort": -1e400})"},
      {resources->folder(), {{"folderID", "f"}}, R"({"label": "x", "n": 1e999})"},
  };
  for (const auto& c : cases) {
    auto res = call(c.fn, "PUT", "/", c.vars, c.body);
    EXPECT_EQ(res.status, 500u) << c.body;
    EXPECT_NE(res.body.find("number overflow"), std::string::npos) << res.body;
  }
}

}  // namespace
}  // namespace pernu::web
