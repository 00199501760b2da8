/*
 * Holds the behaviour that the in-memory store and the PostgreSQL store have to share, as
 * parameterized tests of the DbContract fixture. The fixture supplies the store, a clock that
 * moves only through advance, and postgres(), which tells the tests which store they are running
 * on. A typical test writes through the store, advances the clock, reads back and compares the
 * record's times with the clock. Where the two stores are allowed to differ, the test branches on
 * postgres() and pins down both answers, so these branches are the list of accepted differences.
 */
#include "storage/db_contract.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/shared_errors.hpp"
#include "storage/record_json.hpp"

namespace pernu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a poll records of a device: bare records naming it (and a folder).
struct PollRecords {
  DeviceStatus status;
  DeviceVersion version;
  DeviceFolderSummary summary;
};

// Only the summary gets a folder. The other fields keep their defaults, which is enough for tests
// that ask whether a write is accepted or moves something, not what it stores.
PollRecords pollRecords(const std::string& deviceID, const std::string& folder) {
  PollRecords r;
  r.status.Device = r.version.Device = r.summary.Device = deviceID;
  r.summary.Folder = folder;
  return r;
}

// The API key is derived from the ID, "key-D1" for D1, so a test can tell whose key it read back.
// Times and tags are left unset, because SetDevice stamps the times itself and takes no tags.
Device device(const std::string& id, const std::string& label = "") {
  Device d;
  d.DeviceID = id;
  d.APIKey = "key-" + id;
  d.APIPort = 8384;
  d.Label = label;
  return d;
}

// The ID stays unset, which makes SetTemplate create a template; a test that wants an update fills
// in the ID afterwards. Passing an operation other than "set" or "remove" is how tests provoke a
// refused write.
Template tmpl(int64_t priority, const std::string& label, const std::string& op = "set") {
  Template t;
  t.Label = label;
  t.Priority = priority;
  t.Key = "options";
  t.Op = op;
  t.Template = "{}";
  return t;
}

// Keeps the order of the listing, so comparing the result with ElementsAre checks the sorting as
// well as the content.
std::vector<std::string> ids(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.DeviceID);
  return out;
}

TEST_P(DbContract, DeviceWrittenIsReadBackByTheSameCaller) {
  // An Error counts as true when it holds a failure, so ASSERT_FALSE around a write means that the
  // write succeeded. The same reading applies to the other calls here that return an Error.
  ASSERT_FALSE(store->SetDevice(device("D1", "first")));
  auto d = store->GetDevice("D1");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->Label, "first");
  EXPECT_EQ(d->APIKey, "key-D1");
  EXPECT_TRUE(d->CreatedAt.sameInstant(clock));
  EXPECT_FALSE(store->GetDevice("nope").ok());
}

TEST_P(DbContract, RewritingADeviceKeepsCreatedAtAndItsTags) {
  store->SetDevice(device("D1"));
  store->SetDeviceTag("D1", "office");
  Time created = clock;
  advance(60);
  Device changed = device("D1", "renamed");
  // Neither of these two fields may have an effect: tags change only through the tag calls, and
  // the creation time is the one stamped by the first write.
  changed.Tags = {"ignored"};
  changed.CreatedAt = Time::local(1);
  store->SetDevice(changed);
  auto d = store->GetDevice("D1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Label, "renamed");
  EXPECT_TRUE(d->CreatedAt.sameInstant(created));
  EXPECT_TRUE(d->UpdatedAt.sameInstant(clock));
  EXPECT_THAT(d->Tags, ElementsAre("office"));
}

TEST_P(DbContract, DevicesAreListedByIdWithTheirTagsAscending) {
  // Written out of order, so that a store which lists devices as they were inserted fails.
  for (const char* id : {"C", "A", "B"}) store->SetDevice(device(id));
  store->SetDeviceTag("A", "zeta");
  store->SetDeviceTag("A", "alpha");
  store->SetDeviceTag("C", "alpha");
  auto all = store->ListDevices();
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(ids(*all), ElementsAre("A", "B", "C"));
  EXPECT_THAT((*all)[0].Tags, ElementsAre("alpha", "zeta"));
  EXPECT_THAT((*all)[1].Tags, IsEmpty());
  EXPECT_THAT((*all)[2].Tags, ElementsAre("alpha"));
  auto tagged = store->ListDevicesWithTag("alpha");
  ASSERT_TRUE(tagged.ok());
  EXPECT_THAT(ids(*tagged), ElementsAre("A", "C"));
  // Filtering by one tag must not shorten the tag list of the devices found: A was selected by
  // "alpha" and still shows "zeta".
  EXPECT_THAT((*tagged)[0].Tags, ElementsAre("alpha", "zeta"));
  EXPECT_THAT((*tagged)[1].Tags, ElementsAre("alpha"));
  // An unknown tag is an empty listing, not an error.
  EXPECT_THAT(*store->ListDevicesWithTag("none"), IsEmpty());
}

TEST_P(DbContract, TaggingIsASetAndTheTagListOutlivesItsUsers) {
  store->SetDevice(device("D1"));
  Time created = clock;
  advance(5);
  store->SetDeviceTag("D1", "b");
  store->SetDeviceTag("D1", "a");
  // The second "b" must be accepted without listing the tag twice.
  store->SetDeviceTag("D1", "b");
  // An unknown device gets no tag; the in-memory store takes the write, PostgreSQL refuses it.
  Error ghost = store->SetDeviceTag("ghost", "c");
  if (postgres()) {
    EXPECT_EQ(ghost.text(), "getDeviceID: sql: no rows in result set");
  } else {
    EXPECT_FALSE(ghost);
  }
  EXPECT_THAT(*store->ListDeviceTags("D1"), ElementsAre("a", "b"));
  EXPECT_THAT(*store->ListDeviceTags("ghost"), IsEmpty());
  // The tag meant for the unknown device leaves no name behind in either store: "c" is missing
  // here.
  EXPECT_THAT(*store->ListTags(), ElementsAre("a", "b"));
  // Tagging counts as a change of the device, so its update time moves while its creation time
  // stays.
  EXPECT_TRUE(store->GetDevice("D1")->UpdatedAt.sameInstant(clock));
  EXPECT_TRUE(store->GetDevice("D1")->CreatedAt.sameInstant(created));

  store->DeleteDeviceTag("D1", "b");
  EXPECT_THAT(*store->ListDeviceTags("D1"), ElementsAre("a"));
  // "b" has lost its last device and is still a known tag. Taking a tag from a device and deleting
  // the tag are separate operations.
  EXPECT_THAT(*store->ListTags(), ElementsAre("a", "b"));
  EXPECT_THAT(*store->ListDevicesWithTag("b"), IsEmpty());

  // Removing a tag that does not exist: PostgreSQL looks the tag up by making it.
  EXPECT_FALSE(store->DeleteDeviceTag("D1", "never"));
  if (postgres()) {
    EXPECT_THAT(*store->ListTags(), ElementsAre("a", "b", "never"));
  } else {
    EXPECT_THAT(*store->ListTags(), ElementsAre("a", "b"));
  }
}

TEST_P(DbContract, DeleteTagRemovesItFromDevicesAndTemplates) {
  store->SetDevice(device("D1"));
  auto id = store->SetTemplate(tmpl(0, "t"));
  ASSERT_TRUE(id.ok());
  store->SetDeviceTag("D1", "gone");
  store->SetDeviceTag("D1", "kept");
  store->SetTemplateTag(*id, "gone");
  // Unlike DeleteDeviceTag, this removes the name itself, and with it the links from devices and
  // from templates, which the checks below look at separately.
  store->DeleteTag("gone");
  EXPECT_THAT(*store->ListTags(), ElementsAre("kept"));
  EXPECT_THAT(*store->ListDeviceTags("D1"), ElementsAre("kept"));
  EXPECT_THAT(*store->ListTemplateTags(*id), IsEmpty());
  EXPECT_THAT(*store->ListTemplatesWithTag("gone"), IsEmpty());
}

TEST_P(DbContract, ALabelIsGivenOnlyToADeviceWithout) {
  store->SetDevice(device("D1"));
  store->SetDevice(device("D2", "operator's name"));
  Time created = clock;
  advance(10);
  store->SetDeviceLabelIfEmpty("D1", "laptop");
  store->SetDeviceLabelIfEmpty("D2", "laptop");
  // Offering a label to an unknown device must not create that device; the last check of the test
  // looks for it.
  store->SetDeviceLabelIfEmpty("ghost", "laptop");
  auto d1 = store->GetDevice("D1");
  auto d2 = store->GetDevice("D2");
  EXPECT_EQ(d1->Label, "laptop");
  EXPECT_TRUE(d1->UpdatedAt.sameInstant(clock));
  EXPECT_EQ(d2->Label, "operator's name");
  EXPECT_TRUE(d2->UpdatedAt.sameInstant(created));  // not written again
  EXPECT_FALSE(store->GetDevice("ghost").ok());
}

// Readers keep their listing while the version stands, so every change to which devices there are
// and how to reach them must move it; labels, tags and the writes of every poll must not (a fleet's
// first round of polls labels every device, and each move has every server list the fleet again).
TEST_P(DbContract, ThePollTargetsVersionMovesWithTheDevicesAndTheirAddressesOnly) {
  store->SetDevice(device("D1", "named"));
  store->SetDevice(device("D2"));
  store->SetDeviceTag("D1", "old");
  auto reachedAt = [](const std::string& id, const std::string& address, int64_t port, const std::string& key) {
    Device d = device(id);
    d.APIAddress = address;
    d.APIPort = port;
    d.APIKey = key;
    return d;
  };
  Backup backup;
  backup.Devices = {device("R1", "restored")};
  // The names bind to the members of PollRecords in the order of their declaration, so a change of
  // that order has to be repeated here.
  auto [status, version, summary] = pollRecords("D1", "photos");
  // The steps run in this order on one store and build on each other. The port row changes only
  // 8384 to 8385 and the key row only "key" to "other", so each of these fields has to count by
  // itself. The rows after the restore still write to D1 and D2, and PostgreSQL refuses a status
  // for a device it does not have, so restoring must leave existing devices in place.
  struct Step {
    const char* name;
    std::function<Error()> write;
    bool moves;
  } steps[] = {
      {"a new device", [&] { return store->SetDevice(device("D3")); }, true},
      {"a new address", [&] { return store->SetDevice(reachedAt("D3", "192.0.2.1", 8384, "key")); }, true},
      {"a new port", [&] { return store->SetDevice(reachedAt("D3", "192.0.2.1", 8385, "key")); }, true},
      {"a new API key", [&] { return store->SetDevice(reachedAt("D3", "192.0.2.1", 8385, "other")); }, true},
      {"a device deleted", [&] { return store->DeleteDevice("D3"); }, true},
      {"a backup restored", [&] { return store->Restore(backup); }, true},
      {"a tag given", [&] { return store->SetDeviceTag("D2", "new"); }, false},
      {"a tag taken", [&] { return store->DeleteDeviceTag("D2", "new"); }, false},
      {"a tag deleted that a device has", [&] { return store->DeleteTag("old"); }, false},
      {"a label given to a device without", [&] { return store->SetDeviceLabelIfEmpty("D2", "laptop"); }, false},
      {"a label offered to a named device", [&] { return store->SetDeviceLabelIfEmpty("D1", "laptop"); }, false},
      {"a status", [&] { return store->SetDeviceStatus(status); }, false},
      {"a version", [&] { return store->SetDeviceVersion(version); }, false},
      {"an error", [&] { return store->SetDeviceError("D1", Error::make("timeout")); }, false},
      {"a folder summary", [&] { return store->SetDeviceFolderSummary(summary); }, false},
      {"folder errors", [&] { return store->SetDeviceFolderErrors({"D1", "photos", {}}); }, false},
      {"a polled configuration", [&] { return store->SetDeviceConfig("D1", "polled", "{}", false); }, false},
  };
  for (const auto& step : steps) {
    auto before = store->PollTargetsVersion();
    ASSERT_TRUE(before.ok()) << before.error().text();
    // The write has to succeed first. Otherwise a refused write would pass as one that rightly
    // left the version alone.
    ASSERT_FALSE(step.write()) << step.name;
    auto after = store->PollTargetsVersion();
    ASSERT_TRUE(after.ok()) << after.error().text();
    // Versions are compared only for being different. Nothing here requires them to grow or to be
    // numbers in sequence.
    EXPECT_EQ(*after != *before, step.moves) << step.name;
  }
}

TEST_P(DbContract, DevicesSeenGiveTheirVersionAndTheirLastStatusTime) {
  for (const char* id : {"D3", "D1", "D2", "D4"}) ASSERT_FALSE(store->SetDevice(device(id, id)));
  DeviceVersion version;
  version.Device = "D1";
  version.Version = "v1.27.0";
  ASSERT_FALSE(store->SetDeviceVersion(version));
  version.Device = "D2";
  version.Version = "v1.26.1";
  ASSERT_FALSE(store->SetDeviceVersion(version));
  // The two statuses are written 30 seconds apart: D3's after the first advance, D1's after the
  // second. When the list is read, D1's time is therefore the clock itself and D3's is 30 seconds
  // earlier.
  advance(30);
  DeviceStatus status;
  status.Device = "D3";
  ASSERT_FALSE(store->SetDeviceStatus(status));
  advance(30);
  status.Device = "D1";
  ASSERT_FALSE(store->SetDeviceStatus(status));

  // D1 has a version and a status, D2 only a version, D3 only a status. One of them is enough to
  // be listed, and the missing half shows as an unset time or an empty version. The list is sorted
  // by ID, though the devices were written in another order.
  auto seen = store->ListDevicesSeen();
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  ASSERT_EQ(seen->size(), 3u) << "D4 has neither";
  EXPECT_EQ((*seen)[0].DeviceID, "D1");
  EXPECT_EQ((*seen)[0].Version, "v1.27.0");
  ASSERT_TRUE((*seen)[0].LastStatusAt);
  EXPECT_TRUE((*seen)[0].LastStatusAt->sameInstant(clock));
  EXPECT_EQ((*seen)[1].DeviceID, "D2");
  EXPECT_EQ((*seen)[1].Version, "v1.26.1");
  EXPECT_FALSE((*seen)[1].LastStatusAt);
  EXPECT_EQ((*seen)[2].DeviceID, "D3");
  EXPECT_EQ((*seen)[2].Version, "");
  ASSERT_TRUE((*seen)[2].LastStatusAt);
  EXPECT_TRUE((*seen)[2].LastStatusAt->sameInstant(clock.addSeconds(-30)));
}

TEST_P(DbContract, TemplateIdsGrowAndAreNotReused) {
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(*store->SetTemplate(tmpl(0, "t")));
  EXPECT_THAT(got, ElementsAre(1, 2, 3));
  store->DeleteTemplate(3);
  // Removing the highest ID is the telling case: a store that takes the largest remaining ID plus
  // one would hand out 3 again, since 1 and 2 are left.
  EXPECT_EQ(*store->SetTemplate(tmpl(0, "t")), 4);
  EXPECT_FALSE(store->GetTemplate(3).ok());
}

TEST_P(DbContract, TemplateWithUnknownOperationIsRefused) {
  auto r = store->SetTemplate(tmpl(0, "t", "add"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "set template: unknown operation; valid operations are `remove` and `set`");
  // The shared error has to be recognisable beneath the "set template: " prefix, so that callers
  // can test for the kind of failure without comparing text.
  EXPECT_TRUE(r.error().is(errors::unknownOperation()));
  EXPECT_THAT(*store->ListTemplates(), IsEmpty());
}

TEST_P(DbContract, TemplatesAreOrderedByPriorityThenLabel) {
  // "z" has the lowest priority number and comes first although its label sorts last, so priority
  // outranks the label. The two templates with priority 10 are written as b, a and have to come
  // back as a, b.
  store->SetTemplate(tmpl(10, "b"));
  store->SetTemplate(tmpl(0, "z"));
  store->SetTemplate(tmpl(10, "a"));
  auto list = store->ListTemplates();
  ASSERT_TRUE(list.ok());
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& t : *list) order.emplace_back(t.Priority, t.Label);
  EXPECT_THAT(order,
              ElementsAre(std::pair<int64_t, std::string>{0, "z"}, std::pair<int64_t, std::string>{10, "a"},
                          std::pair<int64_t, std::string>{10, "b"}));
}

TEST_P(DbContract, UpdatingATemplateKeepsItsCreationAndTags) {
  int64_t id = *store->SetTemplate(tmpl(1, "first"));
  store->SetTemplateTag(id, "t2");
  store->SetTemplateTag(id, "t1");
  store->SetTemplateTag(id, "t1");
  // No such template: no tag. PostgreSQL fails on the reference, after making the tag.
  Error missing = store->SetTemplateTag(99, "t3");
  if (postgres()) {
    EXPECT_THAT(missing.text(), ::testing::StartsWith("SetTemplateTag: insert or update on table \"template_tags\""));
    EXPECT_THAT(*store->ListTags(), ElementsAre("t1", "t2", "t3"));
  } else {
    EXPECT_FALSE(missing);
    EXPECT_THAT(*store->ListTags(), ElementsAre("t1", "t2"));
  }
  Time created = clock;
  advance(30);
  Template changed = tmpl(7, "second", "remove");
  // The ID turns the write into an update. As with devices, the tags in the record are ignored,
  // and the creation time stays that of the first write.
  changed.ID = id;
  changed.Tags = {"ignored"};
  EXPECT_EQ(*store->SetTemplate(changed), id);
  auto t = store->GetTemplate(id);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Label, "second");
  EXPECT_EQ(t->Priority, 7);
  EXPECT_EQ(t->Op, "remove");
  EXPECT_THAT(t->Tags, ElementsAre("t1", "t2"));
  EXPECT_TRUE(t->CreatedAt.sameInstant(created));
  EXPECT_TRUE(t->UpdatedAt.sameInstant(clock));

  Template unknown = tmpl(0, "x");
  unknown.ID = 42;
  // An update under an unknown ID returns that ID as a success and stores nothing, so a result
  // without an error does not prove that the template exists. SetNotificationRule and SetRollout
  // report "not found" in the same situation.
  EXPECT_EQ(*store->SetTemplate(unknown), 42);
  EXPECT_FALSE(store->GetTemplate(42).ok());
}

TEST_P(DbContract, DeletingATemplateRemovesItFromItsTags) {
  int64_t a = *store->SetTemplate(tmpl(0, "a"));
  int64_t b = *store->SetTemplate(tmpl(0, "b"));
  store->SetTemplateTag(a, "t");
  store->SetTemplateTag(b, "t");
  // Both templates carry the tag. Only the link of the deleted one may go, so the tag's listing
  // shrinks to b.
  store->DeleteTemplate(a);
  auto tagged = store->ListTemplatesWithTag("t");
  ASSERT_TRUE(tagged.ok());
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ((*tagged)[0].ID, b);
  store->DeleteTemplateTag(b, "t");
  EXPECT_THAT(*store->ListTemplatesWithTag("t"), IsEmpty());
  // The tag no longer has a template or a device, and its name remains until DeleteTag is called.
  EXPECT_THAT(*store->ListTags(), ElementsAre("t"));
}

TEST_P(DbContract, DeviceConfigIsRewrittenOnlyWhenChangedUnlessForced) {
  store->SetDevice(device("D1"));
  store->SetDeviceConfig("D1", "polled", "{\"a\":1}", false);
  Time first = clock;
  advance(10);
  // The same text again, ten seconds later and not forced: the write has to be skipped, which
  // shows in the update time still being the first one.
  store->SetDeviceConfig("D1", "polled", "{\"a\":1}", false);
  auto c = store->GetDeviceConfig("D1", "polled");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Hash, sha256Hex("{\"a\":1}"));
  EXPECT_EQ(c->Configuration, "{\"a\":1}");
  EXPECT_EQ(c->Stage, "polled");
  EXPECT_TRUE(c->UpdatedAt.sameInstant(first));

  // Forcing moves the update time even though the text is the same. The creation time must survive
  // this.
  store->SetDeviceConfig("D1", "polled", "{\"a\":1}", true);
  EXPECT_TRUE(store->GetDeviceConfig("D1", "polled")->UpdatedAt.sameInstant(clock));
  EXPECT_TRUE(store->GetDeviceConfig("D1", "polled")->CreatedAt.sameInstant(first));
  advance(10);
  store->SetDeviceConfig("D1", "polled", "{\"a\":2}", false);
  EXPECT_TRUE(store->GetDeviceConfig("D1", "polled")->UpdatedAt.sameInstant(clock));
  // The time alone is the configuration's update time, the same value that GetDeviceConfig returns
  // with the whole text.
  EXPECT_TRUE(store->GetDeviceConfigTime("D1", "polled")->sameInstant(clock));
  // Stages are kept apart: after three writes to "polled" there is still nothing under
  // "generated".
  EXPECT_FALSE(store->GetDeviceConfig("D1", "generated").ok());
  EXPECT_FALSE(store->GetDeviceConfigTime("D1", "generated").ok());
}

TEST_P(DbContract, ConfigTimesAndTagsOfManyDevicesAreThoseOfEachAlone) {
  const std::string odd = "odd,\"id\\{}";  // what would end or split an element of an array's text
  for (const std::string& id : {std::string("D1"), std::string("D2"), std::string("D3"), odd}) {
    store->SetDevice(device(id));
  }
  for (const char* tag : {"b", "B", "a"}) store->SetDeviceTag("D1", tag);
  store->SetDeviceTag("D3", "z");
  store->SetDeviceTag(odd, "x");
  store->SetDeviceConfig("D1", "polled", "{}", false);
  advance(5);
  store->SetDeviceConfig("D2", "polled", "{\"a\":1}", false);
  store->SetDeviceConfig(odd, "polled", "{}", false);
  store->SetDeviceConfig("D2", "generated", "{}", true);

  // D2: no tags; D3: no configuration; "nope": no record at all; D1 asked twice.
  std::vector<std::string> asked{"D2", "nope", "D1", odd, "D3", "D1"};
  auto all = store->GetDeviceConfigTimesAndTags(asked, "polled");
  // There is one answer for each ID asked, in the order asked, with repeated and unknown IDs
  // included. Callers can therefore match answers to IDs by index, as the loop below does.
  ASSERT_EQ(all.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i]);
    // The calls for a single device supply the expected values, down to the text of the error, so
    // the combined query cannot drift away from them.
    auto time = store->GetDeviceConfigTime(asked[i], "polled");
    ASSERT_EQ(all[i].configTime.ok(), time.ok());
    if (time) {
      EXPECT_TRUE(all[i].configTime->sameInstant(*time));
    } else {
      EXPECT_EQ(all[i].configTime.error().text(), time.error().text());
    }
    ASSERT_TRUE(all[i].tags.ok()) << all[i].tags.error().text();
    EXPECT_EQ(*all[i].tags, *store->ListDeviceTags(asked[i]));
  }
  // Tags sort by byte value, where upper case letters come before lower case ones: "B" is 0x42,
  // "a" is 0x61. A database collation that ignores case would give another order.
  EXPECT_THAT(*all[2].tags, ElementsAre("B", "a", "b"));
  EXPECT_THAT(*all[3].tags, ElementsAre("x"));
  EXPECT_FALSE(all[1].configTime.ok());
  EXPECT_FALSE(all[4].configTime.ok());
  // Index 0 is D2, written five seconds after D1 at index 2. Equal times would mean that answers
  // were mixed up between devices.
  EXPECT_FALSE(all[0].configTime->sameInstant(*all[2].configTime));

  // Only D2 has a configuration in this stage, so the stage has to be part of the query and not
  // just the device.
  auto generated = store->GetDeviceConfigTimesAndTags({"D1", "D2"}, "generated");
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_FALSE(generated[0].configTime.ok());
  EXPECT_TRUE(generated[1].configTime.ok());
  EXPECT_THAT(store->GetDeviceConfigTimesAndTags({}, "polled"), IsEmpty());
}

TEST_P(DbContract, ResetTokensAreSingleUseAndExpireAfterADay) {
  std::string old = *store->NewResetToken("old-user");
  // 25 hours are 90,000 seconds, one hour past the 86,400 that a token lives. The other two tokens
  // are made after this step and are still fresh when they are checked.
  advance(25 * 3600);
  std::string a = *store->NewResetToken("alice");
  std::string b = *store->NewResetToken("bob");
  EXPECT_EQ(a.size(), 43u);
  // The parameter is an unsigned char because isalnum is undefined for negative values, which a
  // plain char can hold.
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](unsigned char c) { return std::isalnum(c); })) << a;
  EXPECT_NE(a, b);

  EXPECT_FALSE(store->CheckResetToken(old).ok());
  // Redeeming the newer token first must leave the other user's token usable. The next line
  // presents the same token again and has to fail.
  EXPECT_EQ(*store->CheckResetToken(b), "bob");
  EXPECT_FALSE(store->CheckResetToken(b).ok());
  EXPECT_EQ(*store->CheckResetToken(a), "alice");
  EXPECT_FALSE(store->CheckResetToken("not-a-token").ok());
}

TEST_P(DbContract, ClearedDeviceErrorsStayListed) {
  store->SetDevice(device("D1"));
  store->SetDevice(device("D2"));
  store->SetDeviceError("D1", Error::make("connection refused"));
  store->SetDeviceError("D2", Error::make("timeout"));
  // An empty Error clears the recorded one. The entry itself remains, with an empty text.
  store->SetDeviceError("D2", Error());
  auto errors = store->ListDeviceErrors();
  ASSERT_TRUE(errors.ok());
  // Collecting into a map leaves the order of the listing open, since the test makes no demand on
  // it.
  std::map<std::string, std::string> byDevice;
  for (const auto& e : *errors) byDevice[e.DeviceID] = e.Error;
  EXPECT_EQ(byDevice, (std::map<std::string, std::string>{{"D1", "connection refused"}, {"D2", ""}}));
  for (const auto& e : *errors) {
    // The in-memory store keeps no times for errors.
    EXPECT_TRUE(e.UpdatedAt.sameInstant(postgres() ? clock : Time())) << e.DeviceID;
  }
}

// What the pollers record about a device that is not stored: the in-memory store keeps it,
// PostgreSQL refuses it for want of the device's row.
TEST_P(DbContract, RecordsOfAnUnknownDevice) {
  auto [st, v, summary] = pollRecords("ghost", "f");
  // The writes are carried out while this list is built, and a braced list is evaluated from left
  // to right, so they happen in the order shown.
  std::vector<std::pair<std::string, Error>> writes = {
      {"SetDeviceError", store->SetDeviceError("ghost", Error::make("x"))},
      {"SetDeviceStatus", store->SetDeviceStatus(st)},
      {"SetDeviceVersion", store->SetDeviceVersion(v)},
      {"SetDeviceFolderSummary", store->SetDeviceFolderSummary(summary)},
      {"SetDeviceConfig", store->SetDeviceConfig("ghost", "polled", "{}", false)},
  };
  for (const auto& [name, e] : writes) {
    if (postgres()) {
      EXPECT_EQ(e.text(), "getDeviceID: sql: no rows in result set") << name;
    } else {
      EXPECT_FALSE(e) << name;
    }
  }
  // The reads have to agree with the writes: what the in-memory store accepted can be read back,
  // and what PostgreSQL refused is not there.
  EXPECT_EQ(store->GetDeviceStatus("ghost").ok(), !postgres());
  EXPECT_EQ(store->GetDeviceConfig("ghost", "polled").ok(), !postgres());
  // Folder errors name the device by its ID alone: both stores keep them.
  EXPECT_FALSE(store->SetDeviceFolderErrors({"ghost", "f", {{"e", "p"}}}));
  auto counts = store->CountDeviceFolderErrors();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.value()["ghost"]["f"], 1);
}

// A record that is not there: the in-memory store's one not-found value, PostgreSQL's "no rows"
// under the operation's name.
TEST_P(DbContract, MissingRecordsAreNamed) {
  // The first column is more than a label. For PostgreSQL it is also the expected prefix of the
  // error, as in "GetUser: sql: no rows in result set", so it has to match the name that the store
  // reports.
  std::vector<std::pair<std::string, Error>> reads = {
      {"GetDevice", store->GetDevice("nope").error()},
      {"GetDeviceStatus", store->GetDeviceStatus("nope").error()},
      {"GetDeviceVersion", store->GetDeviceVersion("nope").error()},
      {"GetDeviceConfig", store->GetDeviceConfig("nope", "polled").error()},
      {"GetDeviceConfigTime", store->GetDeviceConfigTime("nope", "polled").error()},
      {"GetTemplate", store->GetTemplate(7).error()},
      {"GetUser", store->GetUser("nope").error()},
      {"GetUserByEmail", store->GetUserByEmail("nope@example.org").error()},
      {"CheckResetToken", store->CheckResetToken("nope").error()},
  };
  for (const auto& [op, e] : reads) {
    if (postgres()) {
      EXPECT_EQ(e.text(), op + ": sql: no rows in result set");
    } else {
      // For these reads the in-memory store answers with the shared value noDiscoveryResults.
      // Notification rules and rollouts that are missing are checked against notFound instead.
      EXPECT_TRUE(e.is(errors::noDiscoveryResults())) << op << ": " << e.text();
    }
  }
}

TEST_P(DbContract, FolderErrorsAreCountedPerFolderThatHasAny) {
  store->SetDeviceFolderErrors({"D", "f1", {{"e1", "p1"}, {"e2", "p2"}}});
  store->SetDeviceFolderErrors({"D", "f2", {}});
  store->SetDeviceFolderErrors({"E", "f1", {{"e", "p"}}});
  // A new report replaces the previous one for the same device and folder, so the empty list takes
  // E's count for f1 from one to nothing. Folder f2 of D, reported empty from the start, must not
  // appear with a count of 0 either.
  store->SetDeviceFolderErrors({"E", "f1", {}});
  auto counts = store->CountDeviceFolderErrors();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ((*counts)["D"], (std::map<std::string, int64_t>{{"f1", 2}}));
  // The index operator adds an empty entry when E is missing, so this accepts both a store that
  // leaves E out and one that lists it without folders.
  EXPECT_TRUE((*counts)["E"].empty());
}

TEST_P(DbContract, FoldersAppearWithSummariesErrorsOrLabels) {
  for (const char* id : {"D1", "D2"}) store->SetDevice(device(id));
  DeviceFolderSummary s;
  s.Device = "D1";
  s.Folder = "photos";
  s.NeedFiles = 3;
  store->SetDeviceFolderSummary(s);
  s.Device = "D2";
  s.NeedFiles = 0;
  store->SetDeviceFolderSummary(s);
  // A report with no errors in it is still enough for the in-memory store to know the folder,
  // which is where "music=" with its empty label comes from. The folder "docs" is known only by
  // its label.
  store->SetDeviceFolderErrors({"D1", "music", {}});
  store->SetFolderLabel("docs", "Documents");
  store->SetFolderLabel("photos", "Photos");
  auto folders = store->ListFolders();
  ASSERT_TRUE(folders.ok());
  std::vector<std::string> text;
  for (const auto& f : *folders) text.push_back(f.Folder + "=" + f.Label);
  // PostgreSQL lists only folders that some device reports.
  if (postgres()) {
    EXPECT_THAT(text, ElementsAre("photos=Photos"));
  } else {
    EXPECT_THAT(text, ElementsAre("docs=Documents", "music=", "photos=Photos"));
  }

  auto summaries = store->ListDeviceFolderSummaries("photos");
  ASSERT_TRUE(summaries.ok());
  std::map<std::string, int64_t> need;
  for (const auto& x : *summaries) need[x.Device] = x.NeedFiles;
  // A device that needs nothing is still listed with its 0. A device in sync must not look like
  // one that has never reported.
  EXPECT_EQ(need, (std::map<std::string, int64_t>{{"D1", 3}, {"D2", 0}}));
  EXPECT_THAT(*store->ListDeviceFolderSummaries("music"), IsEmpty());

  // The record is reused, so NeedFiles is still 0 from D2's summary. With 6 bytes and 1 delete
  // needed, the report below has to show a Need of 6 + 0 + 1 = 7.
  s.Device = "D0";
  s.Folder = "docs";
  s.GlobalBytes = 10;
  s.InSyncBytes = 4;
  s.NeedBytes = 6;
  s.NeedDeletes = 1;
  store->SetDevice(device("D9"));
  // Registered devices come first in byte order, reporting or not; then reporters without a record
  // (which only the in-memory store has).
  Error unregistered = store->SetDeviceFolderSummary(s);
  if (postgres()) {
    EXPECT_TRUE(unregistered);
    // PostgreSQL refused the summary because D0 was not registered, so D0 is added and the write
    // repeated. That is why D0 sorts first there, while the in-memory store lists it last as a
    // reporter without a record.
    store->SetDevice(device("D0"));
    EXPECT_FALSE(store->SetDeviceFolderSummary(s));
  }
  auto states = store->ListFolderSyncStates();
  ASSERT_TRUE(states.ok());
  if (postgres()) {
    EXPECT_THAT(states->Devices, ElementsAre("D0", "D1", "D2", "D9"));
  } else {
    EXPECT_THAT(states->Devices, ElementsAre("D1", "D2", "D9", "D0"));
  }
  std::vector<std::string> seen;
  for (const auto& x : states->Reports) {
    // A report names its folder and device by position in the two lists of the result. at() throws
    // when a position is out of range, so a wrong index fails the test instead of reading past the
    // end.
    seen.push_back(states->Folders.at(x.folder) + "/" + states->Devices.at(x.device) + " " +
                   std::to_string(x.GlobalBytes) + " " + std::to_string(x.InSyncBytes) + " " + std::to_string(x.Need));
  }
  EXPECT_THAT(seen, ElementsAre("docs/D0 10 4 7", "photos/D1 0 0 3", "photos/D2 0 0 0"));
}

TEST_P(DbContract, StatusAndVersionAreStampedPerDevice) {
  store->SetDevice(device("D1"));
  DeviceStatus st;
  st.Device = "D1";
  st.GoRoutines = 40;
  // 5 shifted left by 32 is 21,474,836,480, which does not fit in 32 bits. A narrower field or
  // column anywhere on the way would change it.
  st.Alloc = int64_t(5) << 32;
  // The sum is not exactly 0.3 in binary floating point but about 0.30000000000000004. The exact
  // comparison below fails if the value loses digits on its way through the database.
  st.CPUPercent = 0.1 + 0.2;
  st.DiscoveryEnabled = true;
  st.PathSeparator = "/";
  st.Tilde = "/home/ü";
  st.Uptime = 77;
  store->SetDeviceStatus(st);
  Time first = clock;
  advance(1);
  // Only one field changes, and the second write still replaces the whole status. The creation
  // time has to remain that of the first write.
  st.GoRoutines = 41;
  store->SetDeviceStatus(st);
  auto got = store->GetDeviceStatus("D1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->GoRoutines, 41);
  EXPECT_EQ(got->Alloc, int64_t(5) << 32);
  EXPECT_EQ(got->CPUPercent, 0.1 + 0.2);
  EXPECT_TRUE(got->DiscoveryEnabled);
  EXPECT_EQ(got->Tilde, "/home/ü");
  EXPECT_EQ(got->Uptime, 77);
  EXPECT_TRUE(got->CreatedAt.sameInstant(first));
  EXPECT_TRUE(got->UpdatedAt.sameInstant(clock));

  DeviceVersion v;
  v.Device = "D1";
  v.Version = "v1.19.2";
  store->SetDeviceVersion(v);
  EXPECT_EQ(store->GetDeviceVersion("D1")->Version, "v1.19.2");
  EXPECT_FALSE(store->GetDeviceVersion("D2").ok());
  EXPECT_FALSE(store->GetDeviceStatus("D2").ok());
}

TEST_P(DbContract, DeletingADeviceRemovesEverythingAboutIt) {
  store->SetDevice(device("D1"));
  store->SetDevice(device("D2"));
  store->SetDeviceTag("D1", "t");
  // D2 shares the tag with D1 and is the control: deleting D1 must leave both D2 and its tag link
  // in place.
  store->SetDeviceTag("D2", "t");
  store->SetDeviceConfig("D1", "polled", "{}", false);
  store->SetDeviceError("D1", Error::make("x"));
  DeviceStatus st;
  st.Device = "D1";
  store->SetDeviceStatus(st);
  DeviceVersion v;
  v.Device = "D1";
  store->SetDeviceVersion(v);
  store->SetDeviceFolderErrors({"D1", "f", {{"e", "p"}}});
  DeviceFolderSummary s;
  s.Device = "D1";
  s.Folder = "f";
  store->SetDeviceFolderSummary(s);

  store->DeleteDevice("D1");
  EXPECT_FALSE(store->GetDevice("D1").ok());
  EXPECT_FALSE(store->GetDeviceConfig("D1", "polled").ok());
  EXPECT_FALSE(store->GetDeviceStatus("D1").ok());
  EXPECT_FALSE(store->GetDeviceVersion("D1").ok());
  EXPECT_THAT(ids(*store->ListDevicesWithTag("t")), ElementsAre("D2"));
  EXPECT_THAT(*store->ListDeviceErrors(), IsEmpty());
  // Asks with contains because the index operator would add the very entry whose absence is being
  // checked.
  EXPECT_FALSE(store->CountDeviceFolderErrors()->contains("D1"));
  EXPECT_THAT(*store->ListDeviceFolderSummaries("f"), IsEmpty());
  EXPECT_TRUE(store->GetDevice("D2").ok());
}

TEST_P(DbContract, UsersByNameAndEmail) {
  User u;
  u.Username = "jane";
  u.Email = "jane@example.org";
  // The record carries a finished bcrypt hash, which Authenticate checks the plain password
  // against.
  u.Hash = mustBcryptStr("correct horse");
  store->SetUser(u);
  EXPECT_EQ(store->GetUserByEmail("jane@example.org")->Username, "jane");
  // Addresses are matched exactly, including upper and lower case.
  EXPECT_FALSE(store->GetUserByEmail("JANE@example.org").ok());
  // Authenticate returns an Error, so false means that the password was accepted. The two lines
  // below expect a failure, for a wrong password and for an unknown user.
  EXPECT_FALSE(store->Authenticate("jane", "correct horse"));
  EXPECT_TRUE(store->Authenticate("jane", "wrong"));
  EXPECT_TRUE(store->Authenticate("nobody", "x"));
  EXPECT_FALSE(store->AuthIsExternal());
  // PostgreSQL does not read a user's times.
  auto jane = store->GetUser("jane");
  ASSERT_TRUE(jane.ok());
  EXPECT_TRUE(jane->CreatedAt.sameInstant(postgres() ? Time() : clock));
}

TEST_P(DbContract, ARestoredBackupKeepsIdsTimesAndTags) {
  store->SetTemplate(tmpl(0, "existing"));
  Backup b;
  Device d = device("R1", "restored");
  // In contrast to SetDevice, Restore takes tags and times from the record as they are. The values
  // set here lie far from the fixture's clock, so a fresh stamp would be noticed.
  d.Tags = {"x", "y"};
  d.CreatedAt = Time::local(1000);
  d.UpdatedAt = Time::local(2000);
  b.Devices = {d};
  Template t = tmpl(3, "seven");
  t.ID = 7;
  t.Tags = {"y"};
  t.CreatedAt = Time::local(3000);
  t.UpdatedAt = Time::local(4000);
  b.Templates = {t};
  User admin = defaultAdministrator("restored-password");
  admin.CreatedAt = Time::local(5000);
  b.Users = {admin, User()};  // a backup of a store without an administrator holds an empty user
  b.NotificationRules = {{.ID = 4, .Label = "restored rule", .Condition = "offline", .CreatedAt = Time::local(6000)}};
  ASSERT_FALSE(store->Restore(b));

  auto got = store->GetDevice("R1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Label, "restored");
  EXPECT_THAT(got->Tags, ElementsAre("x", "y"));
  EXPECT_TRUE(got->CreatedAt.sameInstant(Time::local(1000)));
  EXPECT_TRUE(got->UpdatedAt.sameInstant(Time::local(2000)));
  auto restored = store->GetTemplate(7);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->Label, "seven");
  EXPECT_THAT(restored->Tags, ElementsAre("y"));
  EXPECT_TRUE(restored->UpdatedAt.sameInstant(Time::local(4000)));
  EXPECT_THAT(ids(*store->ListDevicesWithTag("y")), ElementsAre("R1"));
  EXPECT_FALSE(store->Authenticate("admin", "restored-password"));
  EXPECT_FALSE(store->GetUser("").ok());
  // Numbering goes on after the highest restored ID. The store had one template of its own before
  // the restore, and with 7 brought in by the backup the next one is 8. The rule restored as 4 is
  // likewise followed by 5.
  EXPECT_EQ(*store->SetTemplate(tmpl(0, "after")), 8);
  auto rule = store->GetNotificationRule(4);
  ASSERT_TRUE(rule.ok()) << rule.error().text();
  EXPECT_EQ(rule->Label, "restored rule");
  EXPECT_TRUE(rule->CreatedAt.sameInstant(Time::local(6000)));
  EXPECT_EQ(*store->SetNotificationRule({.Label = "after"}), 5);
}

TEST_P(DbContract, DefaultAdministratorOnlyWithAPassword) {
  EXPECT_FALSE(store->GetUser("admin").ok());
  // Up to here the store was running without an administrator's password and has no such user.
  // Opening it with a password creates the user.
  open("s3cret-pass");
  auto admin = store->GetUser("admin");
  ASSERT_TRUE(admin.ok()) << admin.error().text();
  EXPECT_EQ(admin->Name, "Admin Istrator");
  EXPECT_TRUE(admin->Admin);
  // The prefix marks a bcrypt hash with cost factor 10. Later checks take their cost from the hash
  // itself.
  EXPECT_TRUE(admin->Hash.starts_with("$2b$10$")) << admin->Hash;
  EXPECT_FALSE(store->Authenticate("admin", "s3cret-pass"));
  // Differs from the right password only in the case of its last letter.
  EXPECT_TRUE(store->Authenticate("admin", "s3cret-pasS"));
}

// ID and time stay unset because the store assigns both when it writes the entry. The remaining
// arguments are fixed, so tests can compare them after reading back.
AuditEntry entry(const std::string& actor, const std::string& action, const std::string& target = "") {
  return AuditEntry{.Actor = actor,
                    .Via = "token",
                    .Address = "127.0.0.1",
                    .Action = action,
                    .Target = target,
                    .Details = R"({"tag":"x"})"};
}

// Reduces each entry to its action and target in listing order, for example "logout bob". An entry
// without a target ends in a space, and a failed listing gives an empty list.
std::vector<std::string> actions(const Result<std::vector<AuditEntry>>& entries) {
  std::vector<std::string> out;
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.Action + " " + e.Target);
  }
  return out;
}

// Rules are numbered as created, listed in ID order and kept whole; an unknown one is "not found".
TEST_P(DbContract, NotificationRulesAreNumberedKeptWholeAndDeleted) {
  // Both lists have two entries, and the webhook contains quotes and an ampersand, so faulty
  // joining or escaping changes the record.
  NotificationRule full{.Label = "site down",
                        .Condition = "version-below",
                        .Tags = {"site-hq", "nas"},
                        .For = "15m",
                        .Version = "v1.27.0",
                        .Remind = "24h",
                        .Email = {"ops@example.org", "oncall@example.org"},
                        .Webhook = "https://hooks.example.org/pernu?a=1&b=\"q\"",
                        .WebhookSecret = "s3cret"};
  auto first = store->SetNotificationRule(full);
  ASSERT_TRUE(first.ok()) << first.error().text();
  advance(10);
  auto second = store->SetNotificationRule({.Label = "offline", .Condition = "offline"});
  ASSERT_TRUE(second.ok());
  EXPECT_LT(*first, *second);

  auto got = store->GetNotificationRule(*first);
  ASSERT_TRUE(got.ok()) << got.error().text();
  NotificationRule want = full;
  want.ID = *first;
  // The rule was written before the clock advanced by ten seconds, and creation stamps both times
  // alike.
  want.CreatedAt = want.UpdatedAt = clock.addSeconds(-10);
  // Comparing the JSON forms covers the fields in one step. A field that is lost on the way makes
  // the two differ, and the failure message shows both records.
  EXPECT_EQ(toJson(*got), toJson(want));

  advance(5);
  NotificationRule changed = want;
  changed.Label = "renamed";
  // An update replaces the whole rule, so an emptied list has to come back empty and must not keep
  // the old tags.
  changed.Tags.clear();
  EXPECT_EQ(*store->SetNotificationRule(changed), *first);
  auto listed = store->ListNotificationRules();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Label, "renamed");
  EXPECT_THAT((*listed)[0].Tags, IsEmpty());
  EXPECT_TRUE((*listed)[0].CreatedAt.sameInstant(clock.addSeconds(-15)));
  EXPECT_TRUE((*listed)[0].UpdatedAt.sameInstant(clock));
  EXPECT_EQ((*listed)[1].ID, *second);

  ASSERT_FALSE(store->DeleteNotificationRule(*second));
  EXPECT_FALSE(store->DeleteNotificationRule(*second));  // already gone: nothing to do
  EXPECT_TRUE(store->GetNotificationRule(*second).error().is(errors::notFound()));
  // Writing under the ID of a deleted rule is refused and does not bring the rule back.
  EXPECT_TRUE(store->SetNotificationRule({.ID = *second, .Label = "x"}).error().is(errors::notFound()));
  EXPECT_EQ(store->ListNotificationRules()->size(), 1u);

  // A creation's audit entry names the new rule.
  int64_t made = 0;
  ASSERT_FALSE(store->Audited(entry("ann", "notification.created"), [&]() -> Error {
    auto id = store->SetNotificationRule({.Label = "audited"});
    made = id ? *id : 0;
    // A successful result yields an empty Error, which Audited takes as success. The entry was
    // passed without a target, and the store has to fill in the new rule's ID.
    return id.error();
  }));
  EXPECT_THAT(actions(store->ListAudit({})), ElementsAre("notification.created " + std::to_string(made)));
}

// The notifier's state of a rule is kept as given, goes with its rule, and is not kept for a rule
// that is not there.
TEST_P(DbContract, NotificationStatesGoWithTheirRules) {
  int64_t a = *store->SetNotificationRule({.Label = "a"});
  int64_t b = *store->SetNotificationRule({.Label = "b"});
  ASSERT_FALSE(store->SetNotificationState(a, R"({"x":1})"));
  // The state is plain text to the store: "first" is not valid JSON and has to be accepted. The
  // next write replaces it.
  ASSERT_FALSE(store->SetNotificationState(b, "first"));
  ASSERT_FALSE(store->SetNotificationState(b, "second \u00e9 \"q\""));
  // Writing a state for an unknown rule reports success but keeps nothing, as the listing below
  // shows. The caller need not check first whether the rule still exists.
  EXPECT_FALSE(store->SetNotificationState(b + 100, "nobody's"));
  auto states = store->ListNotificationStates();
  ASSERT_TRUE(states.ok()) << states.error().text();
  EXPECT_EQ(*states, (std::map<int64_t, std::string>{{a, R"({"x":1})"}, {b, "second \u00e9 \"q\""}}));
  ASSERT_FALSE(store->DeleteNotificationRule(a));
  EXPECT_EQ(*store->ListNotificationStates(), (std::map<int64_t, std::string>{{b, "second \u00e9 \"q\""}}));
}

TEST_P(DbContract, ATemplateHasOneActiveRolloutAndAStaleWriteIsRefused) {
  std::string target;
  // Lives outside the closure so that the new ID can be compared with the audit entry's target
  // afterwards. It starts at 0 only because a Result needs a value.
  Result<int64_t> first = 0;
  ASSERT_FALSE(store->Audited({.Actor = "ann", .Action = "rollout.created"}, [&]() -> Error {
    first = store->SetRollout({.TemplateID = 1, .Active = true, .Body = R"({"a":1})"});
    return first ? Error() : first.error();
  }));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(store->ListAudit({.limit = 1})->front().Target, std::to_string(*first)) << "the entry names it";
  auto second = store->SetRollout({.TemplateID = 1, .Active = true, .Body = "{}"});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(errors::conflict())) << second.error().text();
  // The limit applies to active rollouts of one template. An inactive one for template 1 and an
  // active one for template 2 are therefore both accepted while the first is still running.
  int64_t ended = *store->SetRollout({.TemplateID = 1, .Active = false, .Body = "{}"});
  int64_t other = *store->SetRollout({.TemplateID = 2, .Active = true, .Body = "{}"});
  EXPECT_LT(*first, ended);
  EXPECT_LT(ended, other);

  auto read = store->GetRollout(*first);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->TemplateID, 1);
  EXPECT_TRUE(read->Active);
  EXPECT_EQ(read->Body, R"({"a":1})");
  EXPECT_TRUE(read->CreatedAt.sameInstant(clock));
  // A rollout's update time also serves as the mark by which stale writes are found. The clock has
  // to move between the read and the write, or the new stamp would equal the old one and the
  // second write would not look outdated.
  advance(5);
  Rollout changed = *read;
  changed.Body = R"({"a":2})";
  ASSERT_TRUE(store->SetRollout(changed).ok());
  advance(5);
  auto stale = store->SetRollout(changed);  // its UpdatedAt is the first read's
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().is(errors::conflict()));
  auto now = *store->GetRollout(*first);
  EXPECT_EQ(now.Body, R"({"a":2})");
  EXPECT_TRUE(now.CreatedAt.sameInstant(read->CreatedAt));
  EXPECT_TRUE(now.UpdatedAt.sameInstant(clock.addSeconds(-5)));
  // This copy was read after the last accepted write and so carries the current stamp. Ending the
  // rollout with it frees template 1 for the next active one.
  now.Active = false;
  ASSERT_TRUE(store->SetRollout(now).ok());
  EXPECT_TRUE(store->SetRollout({.TemplateID = 1, .Active = true, .Body = "{}"}).ok()) << "the template is free again";

  std::vector<int64_t> active;
  for (const auto& r : *store->ListRollouts(true)) active.push_back(r.ID);
  // Active are the new rollout of template 1 and the one of template 2. Together with the two
  // ended ones there are four; the refused attempts left none behind.
  EXPECT_EQ(active.size(), 2u);
  EXPECT_EQ(store->ListRollouts(false)->size(), 4u);
  EXPECT_TRUE(store->GetRollout(999).error().is(errors::notFound()));
  EXPECT_TRUE(store->SetRollout({.ID = 999, .Body = "{}"}).error().is(errors::notFound()));
}

// A lease is the holder's until it expires; a store no other server shares always grants it.
TEST_P(DbContract, ALeaseIsHeldByOneHolderUntilItExpires) {
  // Turns the three possible outcomes into text, so a failed comparison shows whether the lease
  // was refused or the call itself failed.
  auto take = [&](const std::string& name, const std::string& holder, Duration ttl) -> std::string {
    auto held = store->TakeLease(name, holder, ttl);
    return held ? (*held ? "held" : "refused") : held.error().text();
  };
  EXPECT_EQ(take("notifier", "server-a", std::chrono::seconds(30)), "held");
  // The holder may take its own lease again, which is how it is renewed. Leases with different
  // names do not affect each other.
  EXPECT_EQ(take("notifier", "server-a", std::chrono::seconds(30)), "held");
  EXPECT_EQ(take("other", "server-b", std::chrono::seconds(30)), "held");
  if (!postgres()) {
    EXPECT_EQ(take("notifier", "server-b", std::chrono::seconds(30)), "held");
    return;
  }
  EXPECT_EQ(take("notifier", "server-b", std::chrono::seconds(30)), "refused");
  // Taking the lease again sets a new expiry even when it is earlier than the old one: 30 seconds
  // shrink to one millisecond. The wait that follows is a real sleep and not a step of the
  // fixture's clock, because the lease runs out in real time.
  ASSERT_EQ(take("notifier", "server-a", std::chrono::milliseconds(1)), "held");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(take("notifier", "server-b", std::chrono::seconds(30)), "held");
  EXPECT_EQ(take("notifier", "server-a", std::chrono::seconds(30)), "refused");
}

TEST_P(DbContract, AnAuditedChangeKeepsItsEntryWithTheStoresIdAndTime) {
  ASSERT_FALSE(store->SetDevice(device("D1")));
  advance(10);
  ASSERT_FALSE(
      store->Audited(entry("ann", "device.tagged", "D1"), [&] { return store->SetDeviceTag("D1", "x"); }));
  advance(10);
  int64_t made = 0;
  ASSERT_FALSE(store->Audited(entry("bob", "template.created"), [&]() -> Error {
    auto id = store->SetTemplate(tmpl(1, "t"));
    made = id ? *id : 0;
    return id.error();
  }));
  // RecordAudit writes an entry for an event that changes nothing in the store, such as a logout,
  // so there is no closure to run.
  ASSERT_FALSE(store->RecordAudit(entry("bob", "logout", "bob")));

  auto all = store->ListAudit({});
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_THAT(actions(all),
              ElementsAre("logout bob", "template.created " + std::to_string(made), "device.tagged D1"));
  const AuditEntry& tagged = all->back();
  EXPECT_EQ(tagged.Actor, "ann");
  EXPECT_EQ(tagged.Via, "token");
  EXPECT_EQ(tagged.Address, "127.0.0.1");
  // Compared as parsed values, so a database that stores JSON in its own spacing passes too.
  EXPECT_EQ(nlohmann::json::parse(tagged.Details), nlohmann::json({{"tag", "x"}}));
  // Stamped when the change was made. The clock has advanced by another ten seconds since then.
  EXPECT_TRUE(tagged.At.sameInstant(clock.addSeconds(-10))) << tagged.At.rfc3339();
  EXPECT_LT((*all)[1].ID, (*all)[0].ID);
  EXPECT_LT((*all)[2].ID, (*all)[1].ID);
  EXPECT_THAT(*store->ListDeviceTags("D1"), ElementsAre("x"));
}

TEST_P(DbContract, AFailedChangeLeavesNoAuditEntry) {
  Error refused = store->Audited(entry("ann", "template.created"),
                                 [&] { return store->SetTemplate(tmpl(1, "t", "bogus")).error(); });
  EXPECT_TRUE(refused);
  EXPECT_THAT(actions(store->ListAudit({})), IsEmpty());
  // A change of several steps whose last fails: the database keeps none of it, the in-memory store
  // (which has no transactions) keeps the steps made and their entry.
  Error failed = store->Audited(entry("ann", "device.created", "D1"), [&]() -> Error {
    if (Error e = store->SetDevice(device("D1"))) return e;
    return store->SetTemplate(tmpl(1, "t", "bogus")).error();
  });
  EXPECT_TRUE(failed);
  if (postgres()) {
    EXPECT_THAT(actions(store->ListAudit({})), IsEmpty());
    EXPECT_FALSE(store->GetDevice("D1").ok());
  } else {
    EXPECT_THAT(actions(store->ListAudit({})), ElementsAre("device.created D1"));
    EXPECT_TRUE(store->GetDevice("D1").ok());
  }
}

// What the store tells its audit listener is what its trail keeps: each entry once, with its ID
// and time, none of a change that failed (on the in-memory store, the entry its kept steps carry).
TEST_P(DbContract, TheAuditListenerHearsEveryEntryTheTrailKeeps) {
  std::vector<AuditEntry> heard;
  store->OnAudited([&](const AuditEntry& e) { heard.push_back(e); });
  // A write made outside Audited leaves no entry, so the listener must not hear of it. The count
  // at the end would give it away.
  ASSERT_FALSE(store->SetDevice(device("D1")));
  ASSERT_FALSE(
      store->Audited(entry("ann", "device.tagged", "D1"), [&] { return store->SetDeviceTag("D1", "x"); }));
  advance(1);
  EXPECT_TRUE(store->Audited(entry("ann", "template.created"),
                             [&] { return store->SetTemplate(tmpl(1, "t", "bogus")).error(); }));
  EXPECT_TRUE(store->Audited(entry("ann", "device.created", "D2"), [&]() -> Error {
    if (Error e = store->SetDevice(device("D2"))) return e;
    return store->SetTemplate(tmpl(1, "t", "bogus")).error();
  }));
  ASSERT_FALSE(store->Audited(entry("bob", "template.created"), [&] { return store->SetTemplate(tmpl(1, "t")).error(); }));
  ASSERT_FALSE(store->RecordAudit(entry("bob", "logout", "bob")));

  auto kept = store->ListAudit({});
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  // The trail lists the newest entry first, while the listener heard the oldest first.
  std::reverse(kept->begin(), kept->end());
  EXPECT_EQ(heard, *kept);
  // Three entries succeed in both stores: the tagged device, bob's template and bob's logout. The
  // in-memory store adds a fourth for D2, whose creation it kept although the step after it
  // failed.
  EXPECT_EQ(heard.size(), postgres() ? 3u : 4u);
  EXPECT_EQ(heard.front().Action, "device.tagged");
  EXPECT_TRUE(heard.front().At.sameInstant(clock.addSeconds(-1))) << heard.front().At.rfc3339();
}

TEST_P(DbContract, AnAuditedRestoreIsOneStepWithItsEntry) {
  Backup b;
  b.Devices = {device("R1"), device("R2")};
  ASSERT_FALSE(
      store->Audited(entry("restore", "backup.restored", "/tmp/b"), [&] { return store->Restore(b); }));
  EXPECT_EQ(store->ListDevices()->size(), 2u);
  // The entry describes the restore and is written along with it, so it has to be there once the
  // restored data is in place.
  EXPECT_THAT(actions(store->ListAudit({})), ElementsAre("backup.restored /tmp/b"));
}

TEST_P(DbContract, TheAuditTrailIsFilteredAndPagedNewestFirst) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(store->RecordAudit(
        entry(i % 2 ? "ann" : "bob", i < 3 ? "login.succeeded" : "logout", "t" + std::to_string(i))));
    advance(60);
  }
  // Six entries one minute apart moved the clock by 360 seconds, so this is the time of t0. Entry
  // t1 lies at 60 seconds and t2 at 120, exactly on the two bounds of the time filter, and both
  // have to be included.
  Time start = clock.addSeconds(-360);
  struct Case {
    const char* name;
    AuditQuery query;
    std::vector<std::string> want;
  } cases[] = {
      {"all",
       {},
       {"logout t5", "logout t4", "logout t3", "login.succeeded t2", "login.succeeded t1",
        "login.succeeded t0"}},
      {"actor", {.actor = "ann"}, {"logout t5", "logout t3", "login.succeeded t1"}},
      {"action", {.action = "logout"}, {"logout t5", "logout t4", "logout t3"}},
      {"target", {.target = "t2"}, {"login.succeeded t2"}},
      {"since and until, inclusive",
       {.since = start.addSeconds(60), .until = start.addSeconds(120)},
       {"login.succeeded t2", "login.succeeded t1"}},
      {"limit", {.limit = 2}, {"logout t5", "logout t4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(actions(store->ListAudit(c.query)), c.want) << c.name;
  // Paging on from the last entry of a page gives the next one, without overlap.
  auto first = store->ListAudit({.actor = "bob", .limit = 2});
  ASSERT_TRUE(first.ok());
  // Bob made t0, t2 and t4. The first page holds t4 and t2, and asking for entries before the ID
  // of t2 leaves only t0.
  EXPECT_THAT(actions(store->ListAudit({.actor = "bob", .before = first->back().ID, .limit = 2})),
              ElementsAre("login.succeeded t0"));
}

TEST_P(DbContract, PruningRemovesOnlyOlderAuditEntries) {
  ASSERT_FALSE(store->RecordAudit(entry("ann", "logout", "old")));
  advance(100);
  ASSERT_FALSE(store->RecordAudit(entry("ann", "logout", "new")));
  // The limit lies halfway between the two entries, which are 100 seconds apart.
  ASSERT_FALSE(store->PruneAudit(clock.addSeconds(-50)));
  EXPECT_THAT(actions(store->ListAudit({})), ElementsAre("logout new"));
  ASSERT_FALSE(store->RecordAudit(entry("ann", "logout", "newer")));
  auto all = store->ListAudit({});
  ASSERT_EQ(all->size(), 2u);
  EXPECT_GT((*all)[0].ID, (*all)[1].ID) << "IDs keep growing past pruned entries";
}

}  // namespace
}  // namespace pernu::testing
