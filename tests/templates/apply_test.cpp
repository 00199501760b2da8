/*
 * Checks how templates change a device configuration: rendering the text, reading the result as
 * Hjson, then setting or removing the value at a dotted key. The fixture fills a served store with
 * two tagged devices and hands each case a fresh configuration, so cases do not affect one
 * another. Folders and devices are lists in the configuration but objects keyed by ID while a
 * template works on them, and many cases test the passage between the two forms. The longest test
 * compares applying a sequence in one call with applying its templates singly.
 */
#include <gtest/gtest.h>

#include "core/shared_errors.hpp"
#include "support/served_store.hpp"
#include "support/unreachable_db.hpp"
#include "templates/config_object.hpp"
#include "templates/render.hpp"

namespace pernu::templates {
namespace {

using json = nlohmann::json;

// A device configuration as a device reports it, reduced to what the cases touch.
json configuration() {
  // f1 stands before f0, so a result ordered by ID is visibly different from the input. D9 appears
  // in a folder but not among the devices, so applying a template has to add it, while the empty
  // device ID must add nothing.
  return json::parse(R"({
    "version": 37,
    "options": {"globalAnnounceEnabled": true, "listenAddresses": ["default"], "nested": {"a": 1}},
    "folders": [
      {"id": "f1", "label": "one", "devices": [{"deviceID": "D1"}, {"deviceID": "D9"}, {"deviceID": ""}]},
      {"id": "f0", "label": "zero", "devices": []}
    ],
    "devices": [{"deviceID": "D1", "name": "one"}, {"deviceID": "D2", "name": "two"}]
  })");
}

pernu::Template tmpl(const std::string& op, const std::string& key, const std::string& text = "") {
  pernu::Template t;
  t.Op = op;
  t.Key = key;
  t.Template = text;
  return t;
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each tag belongs to one device, so a lookup by tag must give exactly one of the two. The
    // ports differ so that the rendered addresses do too.
    for (auto [id, port, tag] : {std::tuple{"D1", 8384, "web"}, std::tuple{"D2", 8385, "db"}}) {
      Device d;
      d.DeviceID = id;
      d.APIAddress = "127.0.0.1";
      d.APIPort = port;
      d.Label = std::string("label ") + id;
      served.store->SetDevice(d);
      served.store->SetDeviceTag(id, tag);
    }
  }

  // Applies the template to a fresh configuration; the configuration afterwards, or the error.
  Result<json> apply(const pernu::Template& t, json config = configuration()) {
    // An Error is true when it holds a failure. The configuration was taken by value, so a failed
    // template's partial changes are dropped with it and the caller's object stays as it was.
    if (Error e = applyTemplate(t, config, *served.store, "D1")) return e;
    return config;
  }

  // The rendered output of a template text.
  Result<json> render(const std::string& text) {
    json config = configuration();
    // Rendering expects folders and devices already keyed by ID, so that .Current.folders.f1 can
    // be reached; applyTemplate needs no such step from its caller.
    mapifyFoldersDevices(config);
    return renderTemplate(tmpl("set", "x", text), config, *served.store, "D1");
  }

  testing::ServedStore served;
};

TEST_F(Apply, SetReplacesTheValueAtTheKey) {
  // Hjson lets a newline separate the members. The old options are replaced, not merged:
  // globalAnnounceEnabled is gone afterwards.
  auto got = apply(tmpl("set", "options", "{ relaysEnabled: false\n  maxSendKbps: 100 }"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["options"], json::parse(R"({"relaysEnabled": false, "maxSendKbps": 100})"));
  EXPECT_EQ((*got)["version"], 37);

  got = apply(tmpl("set", "options.nested.a", "2"));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["options"]["nested"], json::parse(R"({"a": 2})"));

  got = apply(tmpl("set", "folders.f1.label", "renamed"));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["folders"][1]["label"], "renamed");  // lists are ordered by ID: f0, f1

  // An empty key is a single empty segment, so this adds a member named "" instead of replacing
  // the configuration. The unquoted text becomes a string.
  got = apply(tmpl("set", "", "top"));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[""], "top");
}

TEST_F(Apply, FailuresCarryTheirContext) {
  struct {
    pernu::Template t;
    const char* error;
  } cases[] = {
      {tmpl("set", "missing.deeper", "1"), "set attribute: map key \"missing\" not found"},
      {tmpl("set", "options.globalAnnounceEnabled.x", "1"),
       "set attribute: bool looking for [\"x\"]: invalid attribute type"},
      {tmpl("set", "options.listenAddresses.x", "1"),
       "set attribute: []interface {} looking for [\"x\"]: invalid attribute type"},
      {tmpl("set", "options.nested", "null"), "set attribute: <nil> looking for []: invalid attribute type"},
      {tmpl("remove", "missing.deeper"), "remove attribute: map key \"missing\" not found"},
      {tmpl("Set", "options", "{}"), "Set: unknown operation; valid operations are `remove` and `set`"},
      {tmpl("set", "options", "{{nope}}"),
       "render template: parse template: template: template:1: function \"nope\" not defined"},
      {tmpl("set", "options", "{{index .Current.folders 3}}"),
       "render template: execute template: template: template:1: executing \"template\" at <index .Current.folders "
       "3>: error calling index: value has type int; should be string"},
      {tmpl("set", "options", "{ a: 1"),
       "render template: unmarshal HJSON: End of input while parsing an object (did you forget a closing '}'?) at "
       "line 1,5 >>>  a: 1"},
  };
  // The whole text is compared, including the prefix that tells which stage failed: setting,
  // removing, rendering or choosing the operation.
  for (const auto& c : cases) {
    auto got = apply(c.t);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Text alone does not show that callers can still recognise the cause once a prefix has been
  // added, so the kind of error is checked separately.
  auto err = apply(tmpl("set", "options.nested", "null")).error();
  EXPECT_TRUE(err.is(errors::invalidAttributeType()));
}

TEST_F(Apply, RemoveTakesAKeyOrAFolderOut) {
  auto got = apply(tmpl("remove", "options.nested"));
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)["options"].contains("nested"));

  // Only the last segment may be absent. A missing one on the way, as in missing.deeper, is an
  // error, because there is nothing to descend into.
  got = apply(tmpl("remove", "options.notThere"));
  ASSERT_TRUE(got) << "removing a missing last member succeeds";

  got = apply(tmpl("remove", "folders.f1"));
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)["folders"].size(), 1u);
  EXPECT_EQ((*got)["folders"][0]["id"], "f0");

  // Goes on from the previous result, in which f0 is the only folder left, so this removal empties
  // the list.
  got = apply(tmpl("remove", "folders.f0"), *got);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["folders"].is_null()) << "an empty list becomes null";
}

TEST_F(Apply, FoldersAndDevicesAreKeyedByIDAndRepaired) {
  json config = configuration();
  // Five entries go in and two come out: the second f1 replaces the first, and the entries without
  // an ID or without an object are dropped.
  config["folders"].push_back(json::parse(R"({"id": "f1", "label": "later"})"));
  config["folders"].push_back(json::parse(R"({"label": "no id"})"));
  config["folders"].push_back("not an object");
  auto got = apply(tmpl("set", "version", "38"), config);
  ASSERT_TRUE(got);
  const json& folders = (*got)["folders"];
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["id"], "f0");
  EXPECT_EQ(folders[1]["label"], "later") << "the later of two folders with one ID wins";
  // f1 was replaced by the later entry, which shares with nobody: no device is added for it.
  EXPECT_EQ((*got)["devices"].size(), 2u);

  // With the original f1 back, its devices are D1, D9 and the empty ID. D1 is already listed, so
  // only D9 is added, making three.
  got = apply(tmpl("set", "version", "38"));
  ASSERT_TRUE(got);
  const json& devices = (*got)["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[2], json::parse(R"({"deviceID": "D9", "addresses": ["dynamic"]})"))
      << "a device a folder is shared with is added, an empty ID is not";
}

// Each text is rendered, read as Hjson and compared as a JSON value, so the type counts as well as
// the characters: a bare D1 becomes a string, 2 a number and true a boolean. The space that the
// range over the folders leaves at the end is not part of the resulting string.
TEST_F(Apply, TheTemplateFunctionsAndTheirData) {
  struct {
    const char* text;
    const char* want;  // JSON of the rendered value
  } cases[] = {
      {"{{MyID}}", R"("D1")"},
      {"{{.MyID}}", R"("D1")"},
      {"[{{range AllDevices}}\"{{.DeviceID}} {{.Address}} {{.Label}}\",{{end}}]",
       R"(["D1 127.0.0.1:8384 label D1", "D2 127.0.0.1:8385 label D2"])"},
      {"{{len .AllDevices}}", "2"},
      {"[{{range DevicesWithTag \"db\"}}\"{{.DeviceID}}\"{{end}}]", R"(["D2"])"},
      {"{{range .DevicesWithTag \"web\"}}\"{{.Tags}}\"{{end}}", R"("[web]")"},
      {"{{(index Current \"options\").globalAnnounceEnabled}}", "true"},
      {"{{range $id, $f := .Current.folders}}{{$id}}={{$f.label}} {{end}}", R"("f0=zero f1=one")"},
      {"{{json .Current.options.listenAddresses}}", R"(["default"])"},
      {"{{json (strings \"a\" \"b\")}}", R"(["a", "b"])"},
      {"{{json (set \"nested.b\" (strings \"x\") .Current.options)}}",
       R"({"globalAnnounceEnabled": true, "listenAddresses": ["default"], "nested": {"a": 1, "b": ["x"]}})"},
      {"{{json \"<&>\"}}", R"("<&>")"},
      // Values that referred to what set replaced read as empty, never as freed memory.
      {"{{$o := .Current.options}}{{$n := $o.nested}}{{$r := set \"options\" 1 .Current}}{{$o.nested}} {{$n.a}} {{len $n}}",
       R"("<no value> <no value> 0")"},
  };
  for (const auto& c : cases) {
    auto got = render(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, json::parse(c.want)) << c.text;
  }
}

TEST_F(Apply, SetInsideATemplateChangesTheConfigurationBeingBuilt) {
  json config = configuration();
  // The inner set runs during rendering, and its change stays although the operation itself writes
  // only version. len counts the members of the object that set returns: version, options, folders
  // and devices, hence 4.
  ASSERT_FALSE(applyTemplate(tmpl("set", "version", "{{set \"options.nested.a\" 5.0 .Current | len}}"), config,
                             *served.store, "D1"));
  EXPECT_EQ(config["version"], 4) << "set gives back the object it changed: the configuration";
  EXPECT_EQ(config["options"]["nested"]["a"], 5);
}

TEST_F(Apply, TheFirstFolderCanBeAddedAfterAnotherTemplate) {
  json config = configuration();
  // The first template turns the empty list into null, so the second has to accept null as a place
  // to put folders.new.
  config["folders"] = json::array();
  ASSERT_FALSE(applyTemplate(tmpl("set", "version", "38"), config, *served.store, "D1"));
  EXPECT_TRUE(config["folders"].is_null()) << "an empty list is written as null";
  ASSERT_FALSE(applyTemplate(tmpl("set", "folders.new", "{id: \"new\"}"), config, *served.store, "D1"));
  EXPECT_EQ(config["folders"], json::parse(R"([{"id": "new"}])"));
}

TEST_F(Apply, LaterTemplatesSeeEarlierOnes) {
  json config = configuration();
  ASSERT_FALSE(applyTemplate(tmpl("set", "options.nested.a", "7"), config, *served.store, "D1"));
  // The rendered text is 7, which is read back as a number, so the copy equals the integer and not
  // the string "7".
  ASSERT_FALSE(applyTemplate(tmpl("set", "options.copy", "{{.Current.options.nested.a}}"), config, *served.store, "D1"));
  EXPECT_EQ(config["options"]["copy"], 7);
}

// applyTemplates keeps the working form between templates where it can; every sequence must give
// what applying the templates one by one gives, also to what Current shows each template.
TEST_F(Apply, ASequenceGivesWhatOneByOneGives) {
  using Seq = std::vector<pernu::Template>;
  // All sequences but the last begin with a plain set, so the working form already exists when the
  // next template runs. What follows touches the things the conversion repairs: an ID that changes
  // and so moves its entry to another key, entries that are not objects, and devices that folders
  // still name. Removing devices.D9, for instance, does not last, because f1 is still shared with
  // D9.
  std::vector<Seq> sequences = {
      {tmpl("set", "version", "1"), tmpl("set", "folders.f1.label", "x"), tmpl("set", "options.a", "1")},
      {tmpl("set", "version", "1"), tmpl("set", "folders.f1.id", "f9"), tmpl("set", "folders.f9.label", "moved")},
      {tmpl("set", "version", "1"), tmpl("set", "folders.f1", "{id: \"other\"}")},
      {tmpl("set", "version", "1"), tmpl("set", "folders.f1", "\"not an object\"")},
      {tmpl("set", "version", "1"), tmpl("set", "folders.new", "{id: \"new\", devices: [{deviceID: \"NEW\"}]}")},
      {tmpl("set", "version", "1"), tmpl("set", "folders.f0.devices", "[{deviceID: \"Z\"}, 5]")},
      {tmpl("set", "version", "1"), tmpl("remove", "devices.D9"), tmpl("remove", "devices.D1")},
      {tmpl("set", "version", "1"), tmpl("remove", "folders.f1"), tmpl("remove", "folders.f0")},
      {tmpl("set", "version", "1"), tmpl("set", "devices.D2", "{deviceID: \"D3\"}")},
      {tmpl("set", "version", "1"), tmpl("set", "devices.D2.deviceID", "D4")},
      {tmpl("set", "version", "1"), tmpl("set", "devices.D2.name", "renamed")},
      {tmpl("set", "version", "1"), tmpl("set", "x", "{{set \"folders.f1.id\" \"zz\" .Current | len}}")},
      {tmpl("set", "version", "1"), tmpl("remove", "folders"), tmpl("set", "devices.D1.name", "n")},
      {tmpl("set", "version", "1"), tmpl("set", "folders.f1.nope.x", "1"), tmpl("set", "version", "3")},
      {tmpl("set", "version", "1"), tmpl("set", "options", "{{nope}}")},
      {tmpl("remove", "folders.f1")},
  };
  // JSON is also valid Hjson, so the rendered text is read back as an object holding both
  // collections in the form Current had.
  const auto snapshot = tmpl("set", "seen", "{folders: {{json .Current.folders}}, devices: {{json .Current.devices}}}");
  for (size_t n = 0; n < sequences.size(); ++n) {
    // Each template followed by one that records what Current shows.
    Seq seq;
    for (const auto& t : sequences[n]) {
      seq.push_back(t);
      seq.push_back(snapshot);
      // Numbers the key by the length so far, giving seen2, seen4 and so on; with one fixed key
      // each record would overwrite the one before, and only the last view would be compared.
      seq.back().Key = "seen" + std::to_string(seq.size());
    }
    json oneByOne = configuration();
    Error oneByOneError;
    for (const auto& t : seq) {
      // Stores the error and tests it at once. The loop ends at the first failure, so its text can
      // be compared with the one applyTemplates returns.
      if ((oneByOneError = applyTemplate(t, oneByOne, *served.store, "D1"))) break;
    }
    json together = configuration();
    Error togetherError = applyTemplates(seq, together, *served.store, "D1");
    EXPECT_EQ(bool(oneByOneError), bool(togetherError)) << "sequence " << n;
    // After a failure only the error texts must agree; the configurations reached by then are not
    // compared.
    if (oneByOneError || togetherError) {
      EXPECT_EQ(togetherError ? togetherError.text() : "", oneByOneError ? oneByOneError.text() : "")
          << "sequence " << n;
      continue;
    }
    EXPECT_EQ(together, oneByOne) << "sequence " << n;
  }
}

// A failing store does not make rendering fail: both device functions give empty lists, so the
// template still yields a value, with each length 0.
TEST(ApplyWithoutStore, DeviceListsAreEmptyWhenTheStoreFails) {
  testing::UnreachableDb store;
  store.devicesFail = true;
  json config = configuration();
  mapifyFoldersDevices(config);
  auto got = renderTemplate(tmpl("set", "x", "[{{len AllDevices}}, {{len (DevicesWithTag \"x\")}}]"), config, store, "D1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, json::parse("[0, 0]"));
}

TEST(ConfigObject, SplitKeyAndSliceify) {
  // Splitting never drops a segment: an empty key gives one empty segment, and two dots in a row
  // give an empty one between a and b.
  EXPECT_EQ(splitKey(""), std::vector<std::string>{""});
  EXPECT_EQ(splitKey("a..b"), (std::vector<std::string>{"a", "", "b"}));
  json config = json::parse(R"({"folders": {"b": {"id": "b"}, "a": {"id": "a"}}, "devices": {}})");
  // The keys go away and the values become a list ordered by ID; an object without members becomes
  // null, not an empty list.
  sliceifyFoldersDevices(config);
  EXPECT_EQ(config, json::parse(R"({"folders": [{"id": "a"}, {"id": "b"}], "devices": null})"));
}

}  // namespace
}  // namespace pernu::templates
