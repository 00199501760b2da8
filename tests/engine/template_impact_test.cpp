/*
 * Checks how a change to a template would alter the devices' configurations before anything is
 * saved. Fleet builds an in-memory store with devices, tags, polled configurations and one stored
 * template, and its impact method hands a proposed change to templateImpact. The first test runs a
 * table of changes through it and compares the sums with the per-device results, then looks at the
 * store again. The others look at one device's details, at errors, and at which configuration
 * counts as the present one.
 */
#include "engine/template_impact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/shared_errors.hpp"
#include "support/process.hpp"
#include "support/served_store.hpp"

namespace pernu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fleet of real configurations (a device's answer, given two folders): A and B carry "hq", B
// also "nas", C nothing, D carries "hq" and was never polled. One template, for "hq", sets an
// option.
struct Fleet {
  Fleet() {
    auto config = nlohmann::json::parse(
        testing::readText(std::string(PERNU_SOURCE_DIR) + "/bench/fleet/samples/syncthing-system-config.json"));
    // The sample's own folders are replaced, so the tests can name "photos" and "docs" whatever
    // the sample holds.
    config["folders"] = nlohmann::json::parse(R"([{"id":"photos","label":"Photos","devices":[]},
                                                  {"id":"docs","label":"Docs","devices":[]}])");
    for (const char* id : {"A", "B", "C", "D"}) store->SetDevice({.DeviceID = id});
    // D is left out on purpose: it carries "hq" but has no configuration to compare, so it can
    // show up only in notPolled.
    for (const char* id : {"A", "B", "C"}) store->SetDeviceConfig(id, "polled", config.dump(), false);
    store->SetDeviceTag("A", "hq");
    store->SetDeviceTag("B", "hq");
    store->SetDeviceTag("B", "nas");
    store->SetDeviceTag("D", "hq");
    // The store gives the new template its ID. The tests need it to say which template a change
    // replaces, deletes or retags.
    bandwidth = *store->SetTemplate(tmpl("set", "options.maxRecvKbps", "100", 1));
    store->SetTemplateTag(bandwidth, "hq");
  }
  // Leaves the ID unset, which makes a change built from it a new template and not a replacement
  // for the stored one.
  static Template tmpl(const char* op, const char* key, const char* text, int64_t priority = 1) {
    return Template{.Label = key, .Priority = priority, .Key = key, .Op = op, .Template = text};
  }
  Result<TemplateImpact> impact(TemplateChange change, bool texts = false) {
    return templateImpact(*store, change, texts);
  }
  testing::ServedStore served;
  std::shared_ptr<ramDB> store = served.store;
  int64_t bandwidth = 0;
};

// Devices that failed or were never polled are in neither list, so a case has to check those
// through the failed and notPolled counts.
std::vector<std::string> ids(const TemplateImpact& impact, bool changed) {
  std::vector<std::string> out;
  for (const auto& d : impact.devices) {
    if (d.polled && !d.failed && d.changed == changed) out.push_back(d.deviceID);
  }
  return out;
}

TEST(TemplateImpact, EachKindOfChangeIsSummedUpOverTheDevicesItTouches) {
  Fleet f;
  using K = TemplateChange::Kind;
  // One proposed change and what it does to the fleet. When its tags move to "nas", for example, A
  // loses the option and is changed, B still gets it through its other tag and is unchanged, and D
  // is touched but not polled.
  struct Case {
    const char* name;
    TemplateChange change;
    std::vector<std::string> changed, unchanged;
    int64_t failed;
    std::map<std::string, int64_t> foldersLost;
  } cases[] = {
      {"an option changed",
       {K::set, {.ID = f.bandwidth, .Label = "b", .Priority = 1, .Key = "options.maxRecvKbps", .Op = "set", .Template = "200"}},
       {"A", "B"}, {}, 0, {}},
      {"the same text again",
       {K::set, {.ID = f.bandwidth, .Label = "b", .Priority = 1, .Key = "options.maxRecvKbps", .Op = "set", .Template = "100"}},
       {}, {"A", "B"}, 0, {}},
      {"a new template of nas removing a folder",
       {K::set, Fleet::tmpl("remove", "folders.photos", ""), std::vector<std::string>{"nas"}},
       {"B"}, {}, 0, {{"photos", 1}}},
      {"a new template without tags touches nobody", {K::set, Fleet::tmpl("remove", "folders.photos", "")}, {}, {}, 0, {}},
      {"a render failure", {K::set, Fleet::tmpl("set", "options.x", "{{ .Nope }}"), std::vector<std::string>{"hq"}},
       {}, {}, 2, {}},
      {"the template deleted", {K::remove, {.ID = f.bandwidth}}, {"A", "B"}, {}, 0, {}},
      {"its tags moved to nas", {K::retag, {.ID = f.bandwidth}, std::vector<std::string>{"nas"}}, {"A"}, {"B"}, 0, {}},
  };
  // The cases share one fleet, which works because computing an impact stores nothing; a change
  // that was saved would shift the starting point of the next case.
  for (const auto& c : cases) {
    auto impact = f.impact(c.change);
    ASSERT_TRUE(impact.ok()) << c.name << ": " << impact.error().text();
    EXPECT_EQ(ids(*impact, true), c.changed) << c.name;
    EXPECT_EQ(ids(*impact, false), c.unchanged) << c.name;
    EXPECT_EQ(impact->changed, int64_t(c.changed.size())) << c.name;
    EXPECT_EQ(impact->failed, c.failed) << c.name;
    EXPECT_EQ(impact->foldersLost, c.foldersLost) << c.name;
    // A change counts as destructive when a device loses a folder or a render fails. Changing or
    // dropping an option alone does not.
    EXPECT_EQ(impact->destructive(), c.failed > 0 || !c.foldersLost.empty()) << c.name;
    // Relies on the devices coming in ID order, which puts D last whenever "hq" is touched. The
    // check for an empty list must come first, because the template without tags yields no devices
    // and back() would have nothing to return.
    bool touchesHq = !impact->devices.empty() && impact->devices.back().deviceID == "D";
    EXPECT_EQ(impact->notPolled, touchesHq ? 1 : 0) << c.name << ": D carries hq and was never polled";
  }
  // Nothing was stored.
  EXPECT_EQ(f.store->ListTemplates()->size(), 1u);
  // The first case proposed 200 and a later one deleted this template, so finding 100 here shows
  // that neither got through to the store.
  EXPECT_EQ(f.store->GetTemplate(f.bandwidth)->Template, "100");
}

TEST(TemplateImpact, TheSummaryNamesWhatChangedAndTheTextsComeWhenAsked) {
  Fleet f;
  // The template has no ID and is added beside the stored one. The bandwidth option is thus the
  // same before and after, which is why optionsChanged stays empty below.
  TemplateChange change{TemplateChange::Kind::set, Fleet::tmpl("remove", "folders.photos", ""),
                        std::vector<std::string>{"hq"}};
  auto impact = f.impact(change, true);
  ASSERT_TRUE(impact.ok()) << impact.error().text();
  const DeviceImpact& a = impact->devices[0];
  EXPECT_EQ(a.deviceID, "A");
  EXPECT_THAT(a.foldersRemoved, ElementsAre("photos"));
  EXPECT_THAT(a.foldersAdded, IsEmpty());
  EXPECT_THAT(a.optionsChanged, IsEmpty());
  // The texts show the same removal as the summary: "photos" is in the text before and missing
  // from the one after, while "docs" survives.
  EXPECT_NE(a.before.find("\"photos\""), std::string::npos);
  EXPECT_EQ(a.after.find("\"photos\""), std::string::npos);
  EXPECT_NE(a.after.find("\"docs\""), std::string::npos);

  // Of the devices just B carries "nas", so exactly one entry is expected, and it must be the
  // failed one.
  TemplateChange failing{TemplateChange::Kind::set, Fleet::tmpl("set", "options.x", "{{ .Nope }}"),
                         std::vector<std::string>{"nas"}};
  auto failed = f.impact(failing);
  ASSERT_EQ(failed->devices.size(), 1u);
  // A template that cannot be rendered is reported on the device and does not make the whole call
  // fail.
  EXPECT_TRUE(failed->devices[0].failed);
  EXPECT_THAT(failed->devices[0].error, ::testing::HasSubstr("Applying template"));

  // An unknown ID is an error of the call itself and not an impact on zero devices.
  EXPECT_TRUE(f.impact({TemplateChange::Kind::remove, {.ID = 99}}).error().is(errors::notFound()));
}

// A generation stored after everything it is made from is what the device has now, as the pusher
// sees it; an older one is generated again.
TEST(TemplateImpact, ACurrentStoredGenerationIsTheDevicesConfigurationNow) {
  Fleet f;
  // Proposes exactly what is stored already, so a difference can come only from the configuration
  // it is compared with.
  TemplateChange same{TemplateChange::Kind::set,
                      {.ID = f.bandwidth, .Label = "b", .Priority = 1, .Key = "options.maxRecvKbps", .Op = "set", .Template = "100"}};
  auto polled = f.store->GetDeviceConfig("A", "polled")->Configuration;
  f.store->SetDeviceConfig("A", "generated", polled, true);  // without the option: the change adds it
  auto impact = f.impact(same);
  ASSERT_TRUE(impact.ok());
  // B has no stored generation. Its present configuration is generated with the option at 100,
  // equals the proposed one and so does not appear here.
  EXPECT_EQ(ids(*impact, true), std::vector<std::string>{"A"});
  EXPECT_THAT(impact->devices[0].optionsChanged, ElementsAre("maxRecvKbps"));
  // The template changed since: the stored generation is out of date and not taken.
  f.store->SetTemplate({.ID = f.bandwidth, .Label = "b", .Priority = 1, .Key = "options.maxRecvKbps", .Op = "set", .Template = "100"});
  // A is now generated from the template again, which brings the option back at 100, and the same
  // change no longer alters anything.
  EXPECT_EQ(ids(*f.impact(same), true), std::vector<std::string>{});
}

}  // namespace
}  // namespace pernu
