/*
 * Checks how stored device and folder reports are condensed into counts per tag and per folder,
 * and into one state per device. The fixture fills a store with six devices, each in a different
 * condition, and a registry with one failed configuration push. Helpers render the summaries as
 * text lines, so a single comparison covers the counters and the order of rows. The per-device
 * test reads the same fleet, which lets its states be compared with the totals.
 */
#include "web/summaries.hpp"

#include "web/device_states.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage/memory/ram_db.hpp"
#include "support/served_store.hpp"

namespace pernu::web {
namespace {

// A fleet in a served in-memory store:
//   A (tags a, b): online, folder f needs nothing          -> in sync
//   B (tag a):     online, folder f still needs bytes      -> syncing
//   C (tag b):     online, an error in folder g            -> errored
//   D (no tag):    offline, its old report of f needs bytes -> offline only
//   E (tag a):     online, reports no folder               -> online only
//   F (tag b):     never polled, reports folder g          -> absent from the device summary
class SummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<testing::ServedStore>();
    store = served->store;
    auto device = [&](const std::string& id, std::vector<std::string> tags,
                      std::optional<std::string> error) {
      Device d;
      d.DeviceID = id;
      store->SetDevice(d);
      for (const auto& t : tags) store->SetDeviceTag(id, t);
      // Three cases: no value stores nothing, so the device counts as never polled; an empty
      // string stores an empty Error, a poll that succeeded; other text stores a failed poll,
      // which makes the device offline.
      if (error) store->SetDeviceError(id, error->empty() ? Error() : Error::make(*error));
    };
    device("A", {"a", "b"}, "");
    device("B", {"a"}, "");
    device("C", {"b"}, "");
    device("D", {}, "connection refused");
    device("E", {"a"}, "");
    device("F", {"b"}, std::nullopt);
    auto report = [&](const std::string& id, const std::string& folder, int64_t global, int64_t inSync,
                      int64_t need) {
      DeviceFolderSummary s;
      s.Device = id;
      s.Folder = folder;
      s.GlobalBytes = global;
      s.InSyncBytes = inSync;
      s.NeedBytes = need;
      store->SetDeviceFolderSummary(s);
    };
    report("A", "f", 100, 100, 0);
    report("B", "f", 100, 40, 60);
    // C has every byte of g, so without the folder error stored below it would count as in sync;
    // the error takes precedence.
    report("C", "g", 50, 50, 0);
    report("D", "f", 100, 0, 100);
    report("F", "g", 50, 50, 0);
    DeviceFolderErrors errs;
    errs.Device = "C";
    errs.Folder = "g";
    errs.Errors = {{"permission denied", "x"}};
    store->SetDeviceFolderErrors(errs);
    store->SetFolderLabel("g", "Gallery");
    status = std::make_shared<configStatusRegistry>();
    // B is the sole device with a recorded failure. Devices without an entry in the registry count
    // as having their configuration in sync.
    status->Set("B", Error::make("push failed"));
  }
  // Renders one line per row in the order returned, with the tag in brackets; the total over the
  // selected devices has an empty tag and prints as "[]".
  std::string devices(const std::vector<std::string>& tags) {
    auto got = Summaries::deviceSummaries(*store, *status, tags);
    EXPECT_TRUE(got.ok());
    std::string out;
    for (const auto& s : got.value()) {
      out += "[" + s.tag + "] on " + std::to_string(s.online) + " off " + std::to_string(s.offline) +
             " sync " + std::to_string(s.inSync) + " syncing " + std::to_string(s.syncing) + " err " +
             std::to_string(s.errored) + " cfg " + std::to_string(s.cfgSynced) + "\n";
    }
    return out;
  }
  std::string folders(const std::string& filter) {
    auto got = Summaries::folderSummaries(*store, filter);
    EXPECT_TRUE(got.ok());
    std::string out;
    for (const auto& s : got.value()) {
      out += s.folder + ": on " + std::to_string(s.online) + " off " + std::to_string(s.offline) + " sync " +
             std::to_string(s.inSync) + " syncing " + std::to_string(s.syncing) + " err " +
             std::to_string(s.errored) + "\n";
    }
    return out;
  }

  std::unique_ptr<testing::ServedStore> served;
  std::shared_ptr<ramDB> store;
  std::shared_ptr<configStatusRegistry> status;
};

TEST_F(SummariesTest, DeviceSummaryPerTagWithTheTotalFirst) {
  // The total is not the sum of the tag rows: A counts under both a and b, and D under neither.
  // Online are A, B, C and E, and cfg is 3 because B's push failed. D has no failed push either,
  // but being offline it is left out of cfg.
  EXPECT_EQ(devices({}),
            "[] on 4 off 1 sync 1 syncing 1 err 1 cfg 3\n"
            "[a] on 3 off 0 sync 1 syncing 1 err 0 cfg 2\n"
            "[b] on 2 off 0 sync 1 syncing 0 err 1 cfg 2\n");
  // Devices with all the tags (only A), counted under each of their tags.
  EXPECT_EQ(devices({"a", "b"}),
            "[] on 1 off 0 sync 1 syncing 0 err 0 cfg 1\n"
            "[a] on 1 off 0 sync 1 syncing 0 err 0 cfg 1\n"
            "[b] on 1 off 0 sync 1 syncing 0 err 0 cfg 1\n");
  // A tag that no device carries gives no rows at all, not a total of zeros.
  EXPECT_EQ(devices({"nothing"}), "");
}

// Device by device, what the summary counts; a device never polled is offline with no state.
TEST_F(SummariesTest, DeviceStatesAreWhatTheSummaryCounts) {
  DeviceVersion version;
  version.Device = "A";
  version.Version = "v1.27.0";
  store->SetDeviceVersion(version);
  // A stored status is what gives A a last-seen time; the other devices have none, so their lines
  // lack "seen".
  DeviceStatus polled;
  polled.Device = "A";
  store->SetDeviceStatus(polled);
  auto states = deviceStates(*store, *status, {});
  ASSERT_TRUE(states.ok()) << states.error().text();
  std::string out;
  for (const auto& d : states.value()) {
    out += d.deviceID + ": " + (d.online ? "online" : "offline") + " " + d.folders + " need " +
           std::to_string(d.needBytes) + " errors " + std::to_string(d.folderErrors) + " config " +
           (d.configInSync ? "in sync" : "pending") + " [" + d.version + "] '" + d.error + "'" +
           (d.lastSeen ? " seen" : "") + "\n";
  }
  // D still shows the 100 bytes of its old report, yet its folder state is unknown because it is
  // offline. E is online but also unknown, having reported no folder. Unlike the summary, this
  // list includes F.
  EXPECT_EQ(out,
            "A: online in-sync need 0 errors 0 config in sync [v1.27.0] '' seen\n"
            "B: online syncing need 60 errors 0 config pending [] ''\n"
            "C: online errored need 0 errors 1 config in sync [] ''\n"
            "D: offline unknown need 100 errors 0 config in sync [] 'connection refused'\n"
            "E: online unknown need 0 errors 0 config in sync [] ''\n"
            "F: offline unknown need 0 errors 0 config in sync [] ''\n");
  auto one = deviceStates(*store, *status, {}, StateDetail::full, "D");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().error, "connection refused");
  // The device ID and the tags must both match; naming a device does not bypass the tag filter.
  EXPECT_TRUE(deviceStates(*store, *status, {"a"}, StateDetail::full, "D")->empty()) << "D carries no tag a";
  auto tagged = deviceStates(*store, *status, {"a", "b"});
  ASSERT_TRUE(tagged.ok());
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ(tagged->front().tags, (std::vector<std::string>{"a", "b"}));

  std::string json;
  JsonWriter w(json);
  writeJson(w, states->front());
  // The text is compared in two pieces around lastSeen, so the test does not depend on the time
  // written there.
  EXPECT_EQ(json.substr(0, json.find("\"lastSeen\"")),
            R"({"deviceID":"A","label":"","tags":["a","b"],"online":true,)");
  EXPECT_NE(json.find(R"("folders":"in-sync","needBytes":0,"folderErrors":0,"configInSync":true,"version":"v1.27.0","error":""})"),
            std::string::npos)
      << json;
}

TEST_F(SummariesTest, FolderSummaryInFolderOrderWithACaseSensitiveFilter) {
  // f: A in sync, B syncing, D offline; g: C errored, F never polled (offline).
  EXPECT_EQ(folders(""),
            "f: on 2 off 1 sync 1 syncing 1 err 0\n"
            "g: on 1 off 1 sync 0 syncing 0 err 1\n");
  // "Gall" finds g through its label "Gallery", whereas "f" below finds the folder by its ID,
  // since f has no label.
  EXPECT_EQ(folders("Gall"), "g: on 1 off 1 sync 0 syncing 0 err 1\n");
  EXPECT_EQ(folders("gall"), "");
  EXPECT_EQ(folders("f"), "f: on 2 off 1 sync 1 syncing 1 err 0\n");
}

TEST(Summaries, AnEmptyFleet) {
  testing::ServedStore served;
  auto& store = served.store;
  configStatusRegistry status;
  EXPECT_TRUE(Summaries::deviceSummaries(*store, status, {}).value().empty());
  EXPECT_TRUE(Summaries::folderSummaries(*store, "").value().empty());
  Device d;
  d.DeviceID = "lonely";
  store->SetDevice(d);
  // Without this empty error the device would count as never polled and the summary would stay
  // empty.
  store->SetDeviceError("lonely", Error());
  auto one = Summaries::deviceSummaries(*store, status, {}).value();
  ASSERT_EQ(one.size(), 1u);
  std::string text;
  JsonWriter w(text);
  writeJson(w, one[0]);
  // The device has no tags, so the total is the single row, and its empty tag is omitted from the
  // JSON. No folder was reported, so the three folder counters stay zero although the device is
  // online.
  EXPECT_EQ(text, R"({"online":1,"offline":0,"inSync":0,"syncing":0,"errored":0,"cfgSynced":1})");
}

}  // namespace
}  // namespace pernu::web
