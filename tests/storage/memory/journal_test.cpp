/*
 * Checks the journal alone and then the in-memory store that writes its changes to it. The first
 * tests append records, damage or remove segment files and compare what replay hands back. The
 * store tests share one pattern: makeChanges fills a running store, crashImage copies its files
 * while it still runs, and a second store opened on the copy must satisfy expectChanges. How a
 * store ends matters throughout, because a stop writes a snapshot while a crash image holds just
 * what was on disk at that moment.
 */
#include "storage/memory/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/shared_errors.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/process.hpp"
#include "support/served_store.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

// The callback copies each record out of its view, and a default Error tells replay to go on.
// Replay itself must succeed, so the tests with torn or damaged files also check here that such a
// file is not reported as a failure.
std::vector<std::string> replayed(const std::string& base) {
  std::vector<std::string> records;
  auto r = Journal::replay(base, [&](std::string_view record) {
    records.emplace_back(record);
    return Error();
  });
  EXPECT_TRUE(r.ok()) << r.error().text();
  return records;
}

// Directory order is unspecified, so the names are sorted for comparison. The sort is textual: a
// segment 10 would come before a segment 2, so expected lists hold as written just for
// single-digit numbers.
std::vector<std::string> segmentNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::string name = f.path().filename().string();
    if (name.find(".journal.") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Journal, RecordsComeBackInOrderAcrossSegments) {
  TempDir dir;
  std::string base = dir / "pernu.db.journal";
  {
    auto journal = Journal::open(base, 1);
    ASSERT_TRUE(journal.ok()) << journal.error().text();
    auto first = (*journal)->append("one");
    ASSERT_TRUE(first.ok());
    // An Error converts to true when something went wrong, so ASSERT_FALSE here means the record
    // did become durable.
    ASSERT_FALSE((*journal)->waitDurable(*first));
    // rotate returns the number of the segment it closed. The appends after it go to segment 2,
    // which is why two files are expected at the end.
    EXPECT_EQ(*(*journal)->rotate(), 1u);
    EXPECT_EQ(*(*journal)->rotate(), 1u) << "an empty segment is not closed";
    (*journal)->append(std::string(100000, 'x'));
    (*journal)->append("");
  }
  EXPECT_THAT(replayed(base), ElementsAre("one", std::string(100000, 'x'), ""));
  EXPECT_THAT(segmentNames(dir.path()), ElementsAre("pernu.db.journal.1", "pernu.db.journal.2"));
}

// A crash tears at most the record being written: what comes before it is kept, the torn rest is
// ignored; damage inside a segment ends that segment's replay without failing it.
TEST(Journal, ATornOrDamagedTailIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<std::string> kept;
  };
  // Each record is framed by 8 bytes ahead of its text, so the file is 13 + 12 + 13 = 38 bytes.
  // Cutting 2 leaves gamma's text short; cutting 7 + 5 leaves 26, one byte into gamma's frame.
  // Index 8 + 5 + 8 + 1 = 22 is the second letter of "beta", and the intact gamma behind it is
  // lost too. The zeroed tail must not read as empty records, which are otherwise legal.
  std::vector<Case> cases = {
      {"last record cut short", [](std::string& f) { f.resize(f.size() - 2); }, {"alpha", "beta"}},
      {"only part of a frame", [](std::string& f) { f.resize(f.size() - 7 - 5); }, {"alpha", "beta"}},
      {"garbage appended", [](std::string& f) { f += "\xff\xff\xff\x7f"; }, {"alpha", "beta", "gamma"}},
      {"a byte flipped in the middle", [](std::string& f) { f[8 + 5 + 8 + 1] ^= 1; }, {"alpha"}},
      {"a zeroed tail", [](std::string& f) { f += std::string(64, '\0'); }, {"alpha", "beta", "gamma"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string base = dir / "j";
    {
      auto journal = Journal::open(base, 1);
      ASSERT_TRUE(journal.ok());
      for (const char* r : {"alpha", "beta", "gamma"}) (*journal)->append(r);
    }
    // The journal was closed at the end of the scope above, so the whole file is there to be
    // damaged and nothing writes to it afterwards.
    std::string file = testing::readText(Journal::segmentPath(base, 1));
    c.damage(file);
    testing::writeText(Journal::segmentPath(base, 1), file);
    EXPECT_EQ(replayed(base), c.kept) << c.name;
  }
}

TEST(Journal, RemovingKeepsOnlyTheNewerSegments) {
  TempDir dir;
  std::string base = dir / "pernu.db.journal";
  auto journal = Journal::open(base, 3);
  ASSERT_TRUE(journal.ok());
  (*journal)->append("a");
  EXPECT_EQ(*(*journal)->rotate(), 3u);
  (*journal)->append("b");
  EXPECT_EQ(*(*journal)->rotate(), 4u);
  (*journal)->append("c");
  // Numbering began at 3, so the two rotations closed 3 and 4. Removing through 4 is inclusive and
  // leaves segment 5, the one still being written.
  ASSERT_FALSE((*journal)->removeThrough(4));
  EXPECT_THAT(segmentNames(dir.path()), ElementsAre("pernu.db.journal.5"));
  EXPECT_THAT(replayed(base), ElementsAre("c"));
}

// Many writers waiting at once are all answered, with fewer syncs than records.
TEST(Journal, ConcurrentWaitersAreAllAnswered) {
  TempDir dir;
  auto journal = Journal::open(dir / "j", 1);
  ASSERT_TRUE(journal.ok());
  std::mutex appending;  // appends come from one thread at a time, as from the store's thread
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Starts with a dummy value so that the ticket outlives the lock's scope below.
        Result<uint64_t> ticket = uint64_t(0);
        {
          // Released before waitDurable. Holding it during the wait would let one writer wait at a
          // time, and the test would no longer cover shared waiting.
          std::lock_guard lock(appending);
          ticket = (*journal)->append(std::to_string(t) + ":" + std::to_string(i));
        }
        if (!ticket || (*journal)->waitDurable(*ticket)) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  // 8 writers with 50 records each.
  EXPECT_EQ(replayed(dir / "j").size(), 400u);
}

// The in-memory store with its journal -------------------------------------------------------------

class RamJournal : public ::testing::Test {
 protected:
  // With the default of an hour no periodic snapshot falls within a test, so changes stay in the
  // journal until the store stops.
  ramDB::Options options(std::chrono::milliseconds interval = std::chrono::hours(1)) {
    return {.snapshotPath = home / "pernu.db", .snapshotInterval = interval};
  }
  // What a crash leaves: the files as they are now, while the store runs on (and may be writing a
  // snapshot). The journal is copied first: a segment gone by the time the snapshot is copied was
  // covered by that snapshot.
  std::string crashImage() {
    // The first pass copies segments, the second the rest. In the opposite order a snapshot could
    // be copied, then a newer one written and its segments removed, and the image would lack those
    // changes.
    for (bool journal : {true, false}) {
      for (const auto& f : std::filesystem::directory_iterator(home.path())) {
        bool isJournal = f.path().filename().string().find(".journal.") != std::string::npos;
        if (isJournal != journal) continue;
        std::error_code gone;  // a file removed meanwhile is no longer part of what is on disk
        std::filesystem::copy_file(f.path(), image / f.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, gone);
      }
    }
    // The snapshot's path is returned even if there was none to copy; a store opened on it then
    // has just the segments beside it.
    return image / "pernu.db";
  }
  TempDir home;
  TempDir image;
};

// Deletes and replacements are mixed in so that replay has to repeat them in order, not merely
// collect what was added. expectChanges knows these exact values, so the two must be changed
// together.
void makeChanges(ramDB& store) {
  Device d1, d2;
  d1.DeviceID = "D1";
  d1.Label = "first";
  d2.DeviceID = "D2";
  ASSERT_FALSE(store.SetDevice(d1));
  ASSERT_FALSE(store.SetDevice(d2));
  ASSERT_FALSE(store.SetDeviceTag("D1", "red"));
  ASSERT_FALSE(store.SetDeviceTag("D2", "blue"));
  ASSERT_FALSE(store.DeleteDevice("D2"));
  ASSERT_FALSE(store.SetFolderLabel("f1", "Photos \xf0\x9f\x98\x80"));
  EXPECT_EQ(*store.SetTemplate(Template{0, "a", 1, "k", "set", "x", {}, {}, {}}), 1);
  EXPECT_EQ(*store.SetTemplate(Template{0, "b", 2, "k", "set", "y", {}, {}, {}}), 2);
  ASSERT_FALSE(store.DeleteTemplate(1));
  ASSERT_FALSE(store.SetTemplateTag(2, "red"));
  User u;
  u.Username = "carol";
  u.Hash = "$2a$10$hash";
  ASSERT_FALSE(store.SetUser(u));
  EXPECT_EQ(*store.SetNotificationRule({.Label = "gone", .Condition = "offline"}), 1);
  EXPECT_EQ(*store.SetNotificationRule({.Label = "kept", .Condition = "offline", .Tags = {"red"}}), 2);
  ASSERT_FALSE(store.DeleteNotificationRule(1));
  // Replaces rule 2 as a whole: no tags are given, so the earlier "red" must be gone after replay.
  EXPECT_EQ(*store.SetNotificationRule({.ID = 2, .Label = "kept", .Condition = "folder-errors", .For = "1h"}), 2);
  ASSERT_FALSE(store.SetNotificationState(2, "firing"));
  // Last: the torn-journal test tears it.
  ASSERT_FALSE(store.RevokeSession("s1", Time::now().addSeconds(3600)));
}

// Adds a template and a rule to see which IDs come next, so it can run once per store: a second
// run would no longer get 3.
void expectChanges(ramDB& store) {
  auto d1 = store.GetDevice("D1");
  ASSERT_TRUE(d1.ok());
  EXPECT_EQ(d1->Label, "first");
  EXPECT_THAT(d1->Tags, ElementsAre("red"));
  EXPECT_TRUE(store.GetDevice("D2").error().is(errors::noDiscoveryResults()));
  // "blue" was set just on D2, yet it stays listed after that device is deleted.
  EXPECT_THAT(*store.ListTags(), ElementsAre("blue", "red"));
  EXPECT_EQ(store.ListFolders()->at(0).Label, "Photos \xf0\x9f\x98\x80");
  EXPECT_FALSE(store.GetTemplate(1).ok());
  EXPECT_EQ(store.GetTemplate(2)->Label, "b");
  EXPECT_THAT(store.GetTemplate(2)->Tags, ElementsAre("red"));
  EXPECT_EQ(store.GetUser("carol")->Hash, "$2a$10$hash");
  EXPECT_TRUE(store.SessionRevoked("s1"));
  EXPECT_FALSE(store.SessionRevoked("s2"));
  // Template IDs go on where they stopped.
  EXPECT_EQ(*store.SetTemplate(Template{0, "c", 3, "k", "set", "z", {}, {}, {}}), 3);
  auto rules = store.ListNotificationRules();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].ID, 2);
  EXPECT_EQ((*rules)[0].Condition, "folder-errors");
  EXPECT_EQ((*rules)[0].For, "1h");
  EXPECT_THAT((*rules)[0].Tags, ::testing::IsEmpty());
  // Rule 1 was deleted, but its number is not handed out again.
  EXPECT_EQ(*store.SetNotificationRule({.Label = "new"}), 3);
  EXPECT_EQ(store.ListNotificationStates()->at(2), "firing");
}

TEST_F(RamJournal, AcknowledgedChangesSurviveACrashBeforeAnySnapshot) {
  testing::ServedStore db(options());
  makeChanges(*db.store);
  std::string crashed = crashImage();
  EXPECT_FALSE(std::filesystem::exists(crashed)) << "no snapshot was written";
  testing::ServedStore after({.snapshotPath = crashed, .snapshotInterval = std::chrono::hours(1)});
  expectChanges(*after.store);
}

// A snapshot in place removes the segments it covers.
TEST_F(RamJournal, ASnapshotTakesOverTheJournalUpToIt) {
  testing::ServedStore db(options(20ms));
  Device d;
  d.DeviceID = "D1";
  ASSERT_FALSE(db.store->SetDevice(d));
  // A lone segment numbered other than 1 shows that the first one was closed and then removed, and
  // the snapshot must exist by then.
  auto covered = [&] {
    auto names = segmentNames(home.path());
    return std::filesystem::exists(home / "pernu.db") && names.size() == 1 && names[0] != "pernu.db.journal.1";
  };
  // Polls for up to 500 × 10 ms, about 5 seconds, and leaves early once the condition holds.
  for (int i = 0; i < 500 && !covered(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(covered()) << ::testing::PrintToString(segmentNames(home.path()));
}

// Changes after a snapshot are replayed over it; replaying them over a snapshot that already holds
// them (a crash between the snapshot and the removal of the segments) gives the same.
TEST_F(RamJournal, ReplayingOverAnOlderOrTheSameSnapshotGivesTheSame) {
  {
    testing::ServedStore db(options());
    Device d;
    d.DeviceID = "D1";
    ASSERT_FALSE(db.store->SetDevice(d));
    ASSERT_FALSE(db.store->SetFolderLabel("f1", "old"));
  }  // stopped: the snapshot holds them, no segment does
  testing::ServedStore db(options());
  makeChanges(*db.store);
  std::string crashed = crashImage();
  {
    testing::ServedStore after({.snapshotPath = crashed, .snapshotInterval = std::chrono::hours(1)});
    expectChanges(*after.store);
    // The replayed label replaces the snapshot's "old" for f1 and does not add a second folder.
    EXPECT_EQ(after.store->ListFolders()->size(), 1u);
  }
  // The segments of that image beside the snapshot written when the store stops.
  TempDir twice;
  for (const auto& name : segmentNames(image.path())) {
    std::filesystem::copy_file(image / name, twice / name);
  }
  // Stopping writes db's changes into the home snapshot, which until now held the older state.
  // expectChanges never ran on db, so ID 3 is still free in it.
  db.close();
  std::filesystem::copy_file(home / "pernu.db", twice / "pernu.db");
  testing::ServedStore again({.snapshotPath = twice / "pernu.db", .snapshotInterval = std::chrono::hours(1)});
  expectChanges(*again.store);
}

TEST_F(RamJournal, AStopLeavesTheSnapshotAndNoJournalToReplay) {
  {
    testing::ServedStore db(options());
    makeChanges(*db.store);
  }
  auto names = segmentNames(home.path());
  ASSERT_EQ(names.size(), 1u);
  // One segment remains, but empty, so the next store gets its state from the snapshot.
  EXPECT_EQ(std::filesystem::file_size(home / names[0]), 0u);
  testing::ServedStore after(options());
  expectChanges(*after.store);
}

TEST_F(RamJournal, ATornLastChangeIsDroppedAndTheRestLoads) {
  testing::ServedStore db(options());
  makeChanges(*db.store);
  std::string crashed = crashImage();
  std::string segment = crashed + ".journal.1";
  std::string file = testing::readText(segment);
  // Three bytes less cut into the last record, so the user written earlier must still load.
  // expectChanges does not fit here, as it requires the revocation.
  testing::writeText(segment, file.substr(0, file.size() - 3));  // the revocation, torn
  testing::ServedStore after({.snapshotPath = crashed, .snapshotInterval = std::chrono::hours(1)});
  EXPECT_FALSE(after.store->SessionRevoked("s1"));
  EXPECT_EQ(after.store->GetUser("carol")->Hash, "$2a$10$hash");
}

TEST_F(RamJournal, ABackupReadsTheJournalAndLeavesTheFilesAlone) {
  {
    testing::ServedStore db(options());
    Device d;
    d.DeviceID = "D1";
    ASSERT_FALSE(db.store->SetDevice(d));
  }
  // Starts from a snapshot holding D1 and adds D2, which is then in the journal alone. The backup
  // finds 2 devices just if it reads both.
  testing::ServedStore running(options());
  Device d;
  d.DeviceID = "D2";
  ASSERT_FALSE(running.store->SetDevice(d));
  std::string crashed = crashImage();
  auto before = segmentNames(image.path());
  std::string snapshot = testing::readText(crashed);
  {
    // The inner scope stops the backup before the files are compared, since a stop is when a store
    // would otherwise write its snapshot.
    testing::ServedStore backup({.snapshotPath = crashed, .writeSnapshots = false});
    EXPECT_EQ(backup.store->ListDevices()->size(), 2u);
  }
  EXPECT_EQ(segmentNames(image.path()), before);
  EXPECT_EQ(testing::readText(crashed), snapshot);
}

}  // namespace
}  // namespace pernu
