/*
 * These tests drive an in-memory store whose calls pass through a queue to a loop, run by
 * whichever thread calls serveOnThisThread. Some open the store bare and serve it late, so a queue
 * of sixteen can be filled and watched. Others use a ServedStore, which serves on its own thread
 * until it closes. The RamDbFiles tests add a snapshot path: changes reach a gzip file of JSON on
 * a timer tick and again on stopping, and a later store, loadSnapshotFile or outside tools read it
 * back. Stop must come before the serving thread is joined, since only then does the loop return.
 */
#include "storage/memory/ram_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/digest.hpp"
#include "core/shared_errors.hpp"
#include "storage/db_contract.hpp"
#include "storage/gzip.hpp"
#include "storage/memory/snapshot.hpp"
#include "support/process.hpp"
#include "support/served_store.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readText;
using testing::runProcess;
using testing::TempDir;
using testing::writeText;

// A ramDB serving on a thread of its own until the value goes.

testing::StoreUnderTest openRamDb(const testing::StoreSetup& setup) {
  // The closing callback shares ownership of the server, so the store keeps serving after this
  // function returns and for as long as a copy of that callback is held.
  auto running = std::make_shared<testing::ServedStore>(
      ramDB::Options{.snapshotPath = "", .adminPassword = setup.adminPassword, .now = setup.now});
  return {running->store, [running] { running->close(); }};
}

using testing::DbContract;
// The name function ignores its parameter, which works because there is a single factory here. A
// second value would need a name of its own, as gtest requires distinct names within a suite.
INSTANTIATE_TEST_SUITE_P(RamDb, DbContract, ::testing::Values(testing::StoreFactory(openRamDb)),
                         [](const auto&) { return std::string("ramDB"); });

// The snapshot document as a generic tree, read with gzip and a JSON parser of their own.
nlohmann::ordered_json readSnapshot(const std::string& path) {
  auto r = runProcess({"gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The document must end with its closing brace and one newline, so a text cut short is noticed
  // before any parser sees it.
  EXPECT_TRUE(r.out.ends_with("}\n"));
  auto py = runProcess({"/usr/bin/python3", "-c", "import json,sys; json.load(sys.stdin)"}, {}, r.out);
  EXPECT_EQ(py.status, 0) << py.err;
  // The ordered variant keeps members as they stand in the file, which the checks on member and
  // key order rely on; the plain json type would sort them.
  return nlohmann::ordered_json::parse(r.out);
}

// Polls until the condition holds or the timeout passes. The condition runs at least once and
// perhaps many times, so it must bear repeating; the deadline is looked at only between runs, so a
// slow condition can overrun it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives each test a temporary directory and a snapshot path within it. gtest builds a new fixture
// for each test, so no file carries over from one to the next.
class RamDbFiles : public ::testing::Test {
 protected:
  ramDB::Options options(const std::string& admin = "") {
    // Ticks 20 ms apart let the five-second waits succeed quickly, and make a 100 ms sleep span
    // about five of them.
    return {.snapshotPath = path, .adminPassword = admin, .snapshotInterval = 20ms};
  }
  TempDir home;
  // Built from home, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path = home / "pernu.db";
};

TEST(RamDb, NotFoundIsTheSharedValue) {
  testing::ServedStore db;
  auto d = db.store->GetDevice("missing");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is(errors::noDiscoveryResults()));
  EXPECT_EQ(d.error().text(), "no discovery results");
}

// Polled data is written once queued; configuration changes wait until they are applied.
TEST(RamDb, WritesReturnBeforeServingAndReadsWaitForIt) {
  // Opened but not served, so calls pile up in the queue until the loop thread starts further
  // down.
  auto store = ramDB::open({});
  for (int i = 0; i < 16; ++i) {
    DeviceStatus st;
    st.Device = "D" + std::to_string(i);
    // An Error counts as true when something failed, so EXPECT_FALSE means the write was accepted.
    EXPECT_FALSE(store->SetDeviceStatus(st));  // queued, not yet run
  }
  auto blocked = std::async(std::launch::async, [&] {
    DeviceStatus st;
    st.Device = "D16";
    return store->SetDeviceStatus(st);
  });
  // D0 to D15 are sixteen writes and fill the queue; the seventeenth, D16, has to wait for room,
  // so its future is still not ready after 50 ms.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  auto change = std::async(std::launch::async, [&] {
    Device d;
    d.DeviceID = "D1";
    return store->SetDevice(d);
  });
  // Serving has to begin before either future is asked for its value, as both calls need the loop
  // to make progress.
  std::thread loop([&] { store->serveOnThisThread(); });
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(change.get());
  // The answered write may still be in the queue; this read is queued behind it and so finds it
  // anyway.
  EXPECT_TRUE(store->GetDeviceStatus("D16").ok());
  EXPECT_TRUE(store->GetDevice("D1").ok());
  // Stop makes serveOnThisThread return. Without it the join would wait forever, and destroying an
  // unjoined thread would end the process.
  store->Stop();
  loop.join();
}

// Reads are answered on the caller's thread when the loop is idle and queued behind writes
// otherwise, alone or within ReadAtOnce; either way each caller reads what it wrote just before, and every change of a writer
// whose writes keep coming.
TEST(RamDb, ReadsSeeEveryWriteQueuedBeforeThemUnderConcurrentLoad) {
  testing::ServedStore db;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes to a device of its own, so the values it reads back can come only from
    // its own writes and can be compared exactly.
    threads.emplace_back([&, t] {
      Device d;
      d.DeviceID = "D" + std::to_string(t);
      DeviceStatus st;
      st.Device = d.DeviceID;
      for (int i = 1; i <= kRounds; ++i) {
        d.Label = std::to_string(i);
        db.store->SetDevice(d);
        st.Uptime = i;
        db.store->SetDeviceStatus(st);
        // Starting from errors means a ReadAtOnce that claimed success without running the
        // callback would be counted as stale, not hidden by the values of the round before.
        Result<Device> read = Error::make("unset");
        Result<DeviceStatus> status = Error::make("unset");
        auto both = [&] {
          read = db.store->GetDevice(d.DeviceID);
          status = db.store->GetDeviceStatus(d.DeviceID);
        };
        // Every other round through ReadAtOnce, falling back to plain reads when it would wait.
        if (i % 2 == 0 || !db.store->ReadAtOnce(both)) both();
        // The label must equal this round's text and the uptime this round's number: in round 7 a
        // label of "6" counts as stale. The counter is atomic because eight threads add to it.
        if (!read || read->Label != d.Label || !status || status->Uptime != i) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(db.store->ListDevices()->size(), size_t(kThreads));
}

// ReadAtOnce answers on the calling thread only when nothing is queued before it, refuses changes
// made inside it, and refuses once the store has stopped.
TEST(RamDb, ReadAtOnceRunsOnlyWhenNothingWaitsBeforeIt) {
  auto store = ramDB::open({});
  Device d;
  d.DeviceID = "D1";
  DeviceStatus st;
  st.Device = "D1";
  store->SetDeviceStatus(st);  // queued; the loop is not serving yet
  bool ran = false;
  EXPECT_FALSE(store->ReadAtOnce([&] { ran = true; }));
  EXPECT_FALSE(ran) << "nothing runs when it would wait";

  std::thread loop([&] { store->serveOnThisThread(); });
  // This read is queued behind the status write, so its success shows that the write has been
  // applied.
  ASSERT_TRUE(store->GetDeviceStatus("D1").ok());  // the write ran
  ASSERT_FALSE(store->SetDevice(d));
  // The loop is idle again a moment after it answered.
  auto whenIdle = [&](const std::function<void()>& read) {
    // Tries again for at least two seconds, as ReadAtOnce refuses while the loop is busy. A
    // refused attempt does not run the callback, so the read takes place once, on the attempt that
    // succeeds.
    for (int i = 0; i < 2000; ++i) {
      if (store->ReadAtOnce(read)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  std::thread::id where;
  Result<Device> got = Error::make("unset");
  EXPECT_TRUE(whenIdle([&] {
    where = std::this_thread::get_id();
    // An ordinary read inside the callback is answered on the spot. Had it been queued for the
    // loop, it would wait on a loop kept out by this very callback.
    got = store->GetDevice("D1");
  }));
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_TRUE(got.ok());
  // A nested call reads without taking the data again.
  EXPECT_TRUE(whenIdle([&] { EXPECT_TRUE(store->ReadAtOnce([&] { store->ListDevices(); })); }));
  // SetDevice throws inside the callback and the exception passes out through ReadAtOnce. The read
  // that follows shows that the data was released on the way.
  EXPECT_THROW(whenIdle([&] { store->SetDevice(d); }), std::logic_error);
  EXPECT_TRUE(store->GetDevice("D1").ok()) << "the store still serves after a refused change";

  store->Stop();
  loop.join();
  EXPECT_FALSE(store->ReadAtOnce([&] { ran = true; }));
  // The flag has stayed false through both refusals, the one before serving began and the one
  // after stopping.
  EXPECT_FALSE(ran);
}

// A change that stores a status for the device.
std::function<void()> statusWrite(ramDB& store, const std::string& deviceID) {
  // The store is captured by reference and must outlive the returned function; the ID is copied.
  // Called directly, the function makes an ordinary write that may wait for room; passed to
  // WriteAtOnce, the same write is made at once, queued or refused.
  return [&store, deviceID] {
    DeviceStatus st;
    st.Device = deviceID;
    store.SetDeviceStatus(st);
  };
}

TEST(RamDb, WriteAtOnceMakesTheChangeHereOrQueuesItOnlyWhenThereIsRoom) {
  auto store = ramDB::open({});
  auto setStatus = [&](const std::string& id) { return statusWrite(*store, id); };
  // False means either that the read would have had to wait or that the status is missing. The
  // checks that expect true therefore prove both that the queue is clear and that the value is
  // there.
  auto readableAtOnce = [&](const std::string& id) {
    bool found = false;
    bool answered = store->ReadAtOnce([&] { found = store->GetDeviceStatus(id).ok(); });
    return answered && found;
  };
  // Nothing queued or running: the change is made on this thread, before the call returns.
  EXPECT_TRUE(store->WriteAtOnce(setStatus("D0")));
  EXPECT_TRUE(readableAtOnce("D0"));
  // A change queued before it goes first: then it is queued behind, and the queue fills.
  setStatus("D1")();
  // D1 is already queued, and D2 to D16 add fifteen more, which makes sixteen: the last one that
  // fits. Each call returns true for being queued, not for being applied.
  for (int i = 2; i < 17; ++i) EXPECT_TRUE(store->WriteAtOnce(setStatus("D" + std::to_string(i))));
  // D1 is still waiting in the queue, so the read is refused even though D0 could be read a moment
  // earlier.
  EXPECT_FALSE(readableAtOnce("D1"));
  EXPECT_FALSE(store->WriteAtOnce(setStatus("D17"))) << "a full queue refuses instead of waiting";
  // A read holding the data makes a change wait for the loop instead of this thread waiting.
  std::thread loop([&] { store->serveOnThisThread(); });
  // D16 went in last, so once this read answers, the whole queue has been worked through.
  EXPECT_TRUE(store->GetDeviceStatus("D16").ok());
  EXPECT_TRUE(waitUntil([&] { return readableAtOnce("D16"); }));
  bool queuedBehindTheRead = false;
  // The inner thread is joined while the read still holds the data. A WriteAtOnce that waited for
  // the data would deadlock here, so coming back at all is part of the test.
  EXPECT_TRUE(store->ReadAtOnce([&] {
    std::thread([&] { queuedBehindTheRead = store->WriteAtOnce(setStatus("D18")); }).join();
  }));
  EXPECT_TRUE(queuedBehindTheRead);
  // The change was queued behind the read, so it is looked up with a plain read, which takes its
  // place after it.
  EXPECT_TRUE(store->GetDeviceStatus("D18").ok());
  store->Stop();
  loop.join();
}

TEST(RamDb, WriteAtOnceQueuesOneChangeOnly) {
  auto store = ramDB::open({});
  auto setStatus = [&](const std::string& id) { return statusWrite(*store, id); };
  for (int i = 0; i < 16; ++i) setStatus("D" + std::to_string(i))();  // the loop is not serving yet
  EXPECT_FALSE(store->WriteAtOnce(setStatus("D16"))) << "a full queue refuses instead of waiting";

  std::thread loop([&] { store->serveOnThisThread(); });
  // Waits until the sixteen queued writes have run, so that what follows starts from an empty
  // queue.
  EXPECT_TRUE(store->GetDeviceStatus("D15").ok());
  EXPECT_TRUE(store->GetDeviceStatus("D16").error().is(errors::noDiscoveryResults())) << "the refused change was not made";
  // The first change in the callback is made and the second throws. D17 is not undone by that, as
  // the lookup below finds it.
  EXPECT_THROW(store->WriteAtOnce([&] {
    setStatus("D17")();
    setStatus("D18")();
  }),
               std::logic_error);
  // Reads are refused inside WriteAtOnce by the same exception, unlike inside ReadAtOnce, where
  // they are what the callback is for.
  EXPECT_THROW(store->WriteAtOnce([&] { store->GetDevice("D1"); }), std::logic_error);
  EXPECT_TRUE(store->GetDeviceStatus("D17").ok()) << "the store still serves after a refused second change";
  // A configuration change waits for the journal: never on the calling I/O thread.
  Device d;
  d.DeviceID = "D1";
  // A refusal by return value, not an exception: the caller gets false and the device is not
  // stored, so the change has to be made again by another way.
  EXPECT_FALSE(store->WriteAtOnce([&] { store->SetDevice(d); }));
  EXPECT_TRUE(store->GetDevice("D1").error().is(errors::noDiscoveryResults()));
  store->Stop();
  loop.join();
}

TEST_F(RamDbFiles, FirstTickAfterAChangeWritesTheFileAndTheSecondKeepsTheFirstAsDotZero) {
  testing::ServedStore db(options("pw"));  // seeding the administrator is a change
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
  // There was no earlier file to keep when the first one was written, so no ".0" may exist yet.
  EXPECT_FALSE(std::filesystem::exists(path + ".0"));
  EXPECT_TRUE(readSnapshot(path)["users"].contains("admin"));

  Device d;
  d.DeviceID = "D1";
  db.store->SetDevice(d);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path + ".0"); }));
  // The ".0" file can appear before the new live file is in place, so the content is waited for
  // separately. Each poll calls readSnapshot, whose own checks demand a complete live file at that
  // moment.
  ASSERT_TRUE(waitUntil([&] { return readSnapshot(path)["devices"].contains("D1"); }));
  // The kept file dates from before the device was added, when the devices member was still null.
  EXPECT_TRUE(readSnapshot(path + ".0")["devices"].is_null());
}

// A change made at once on the caller's thread counts like one the loop made: the next tick saves it.
TEST_F(RamDbFiles, ChangesMadeAtOnceAreSaved) {
  testing::ServedStore db(options("pw"));
  // Waiting for the first file puts the seeding of the administrator behind us, so that change
  // cannot be what gets the status saved.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
  DeviceStatus st;
  st.Device = "D1";
  // Repeated because WriteAtOnce may refuse; storing the same status twice does no harm.
  ASSERT_TRUE(waitUntil([&] { return db.store->WriteAtOnce([&] { db.store->SetDeviceStatus(st); }); }));
  EXPECT_TRUE(waitUntil([&] { return readSnapshot(path)["deviceStatus"].contains("D1"); }));
}

// The file is written piece by piece; whatever the piece size, the pieces make the same document.
TEST_F(RamDbFiles, TheDocumentInPiecesIsTheWholeDocument) {
  {
    // The inner scope closes the store, which writes the file a last time, so the load below sees
    // all forty devices.
    testing::ServedStore db(options("pw"));
    for (int i = 0; i < 40; ++i) {
      Device d;
      d.DeviceID = "D" + std::to_string(i);
      db.store->SetDevice(d);
      db.store->SetDeviceTag(d.DeviceID, "t" + std::to_string(i % 3));
      db.store->SetDeviceConfig(d.DeviceID, "polled", "{\"n\": " + std::to_string(i) + "}", false);
      db.store->SetDeviceFolderSummary({.Device = d.DeviceID, .Folder = "f"});
    }
  }
  LoadedSnapshot loaded = loadSnapshotFile(path);
  ASSERT_FALSE(loaded.error) << loaded.error.text();
  std::string whole;
  encodeSnapshot(loaded.state, whole);
  EXPECT_EQ(whole, gzipDecompress(readText(path)).value());
  for (size_t pieceSize : {size_t(1), size_t(300), size_t(1) << 20}) {
    std::string joined, rest;
    int pieces = 0;
    // The encoder hands over its buffer when a piece is due, and the callback has to take the text
    // and empty it. What is left after the last piece stays in rest and must be appended, or the
    // document loses its end.
    encodeSnapshot(loaded.state, rest, pieceSize, [&](std::string& piece) {
      joined += piece;
      piece.clear();
      ++pieces;
    });
    joined += rest;
    EXPECT_EQ(joined, whole) << "pieces of " << pieceSize;
    // Sizes 1 and 300 are smaller than the document and must give several pieces. At 1048576 the
    // whole text fits, so at most one piece may be handed over.
    EXPECT_EQ(pieces > 1, pieceSize < whole.size()) << "pieces of " << pieceSize;
  }
}

// Unchanged device configurations are written from the blocks the last write kept; whatever changed
// (a configuration, a device added or removed, the first device) is written anew, and the file
// always holds exactly the document of the state.
TEST_F(RamDbFiles, SnapshotsReuseTheBlocksOfUnchangedConfigurations) {
  RamState state;
  // A fixed seed gives the same texts on each run, so the block counts below do not vary.
  std::mt19937 rng(3);
  auto setConfig = [&](const std::string& device, const std::string& stage) {
    std::string text = "{\"device\": \"" + device + "\", \"noise\": \"";
    // Random letters compress poorly, and 400 devices with 3000 letters each come to about 1.2 MB,
    // enough to spread over several blocks.
    for (int i = 0; i < 3000; ++i) text += char('a' + rng() % 26);
    text += "\"}";
    state.DeviceConfig.mut()[device].mut()[stage] = std::make_shared<const StoredConfiguration>(
        storedConfiguration({device, stage, text, sha256Hex(text), {}, {}}));
  };
  // The IDs are the even numbers D1000 to D1798. With four digits their text order is their
  // numeric order, and the gaps leave room to insert D1401 between two existing devices later.
  for (int i = 0; i < 400; ++i) setConfig("D" + std::to_string(1000 + 2 * i), "polled");
  state.DeviceStatus.mut()["D1000"] = std::make_shared<const DeviceStatus>(DeviceStatus{.Device = "D1000"});

  SnapshotCache cache;
  auto write = [&](const char* step) {
    SCOPED_TRACE(step);
    // An ASSERT inside a lambda leaves only the lambda, so the counts checked after each call are
    // still looked at when a write has failed.
    ASSERT_FALSE(writeSnapshotFile(path, state, &cache));
    std::string whole;
    encodeSnapshot(state, whole);
    auto r = runProcess({"gzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of over a megabyte.
    EXPECT_TRUE(r.out == whole) << "the file holds the state's document";
    EXPECT_TRUE(gzipDecompress(readText(path)).value() == whole);
  };
  write("first");
  // The counters describe the last write, not a running total: made falls back to 0 on the second
  // write. The first count is therefore kept as the measure for later steps.
  const size_t blocks = cache.made;
  // More than three blocks are needed for the later bounds of "blocks - 2" to show any reuse.
  EXPECT_GT(blocks, 3u);
  EXPECT_EQ(cache.reused, 0u);

  write("unchanged");
  EXPECT_EQ(cache.reused, blocks);
  EXPECT_EQ(cache.made, 0u);
  // Other members change every poll; they are always written anew.
  state.DeviceStatus.mut()["D1000"] = std::make_shared<const DeviceStatus>(DeviceStatus{.Device = "D1000", .Uptime = 5});
  write("a status changed");
  EXPECT_EQ(cache.reused, blocks);

  setConfig("D1400", "polled");
  write("one configuration changed");
  // The new text is as long as the old one, so only the block holding D1400 changes and its
  // neighbours are kept.
  EXPECT_EQ(cache.made, 1u);
  EXPECT_EQ(cache.reused, blocks - 1);

  setConfig("D1400", "generated");
  setConfig("D1401", "polled");
  write("a stage and a device added");
  // The two additions lie next to each other in key order, so they touch one block or two
  // adjoining ones.
  EXPECT_LE(cache.made, 2u);
  EXPECT_GE(cache.reused, blocks - 2);

  state.DeviceConfig.mut().erase("D1000");
  write("the first device removed");
  // D1000 is the first key, so its removal changes where the member begins. At least one block
  // must be made anew, but the loss may not run on through the later ones.
  EXPECT_GE(cache.made, 1u);
  EXPECT_GE(cache.reused, blocks - 2);

  state.DeviceConfig.mut().clear();
  write("no configurations");
  EXPECT_EQ(cache.made + cache.reused, 0u);
}

TEST_F(RamDbFiles, UnchangedStoreWritesOnlyWhenItStops) {
  testing::ServedStore db(options());
  // Some five ticks pass without a change, and none of them may write a file.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(path));
  db.close();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(RamDbFiles, SnapshotMembersInOrderWithTheirShapes) {
  {
    testing::ServedStore db(options("pw"));
    Device d;
    d.DeviceID = "D1";
    // This tag is part of the device itself and stays in its "tags". SetDeviceTag records its tag
    // in the separate "tagDevices" member, so the two must not mix in the file.
    d.Tags = {"carried"};
    db.store->SetDevice(d);
    db.store->SetDeviceTag("D1", "office");
    // ID 0 asks for a new one, so the ten templates get 1 to 10. Ten are needed to tell text
    // order, where "10" follows "1", from numeric order, where "2" would.
    for (int i = 0; i < 10; ++i) db.store->SetTemplate(Template{0, "t", 0, "k", "set", "{}", {}, {}, {}});
    db.store->SetTemplateTag(9, "office");
    db.store->SetTemplateTag(10, "office");
    db.store->SetDeviceError("D1", Error::make("boom"));
    // An empty Error is still recorded: D2 appears in the file with null, whereas a device never
    // reported would have no entry.
    db.store->SetDeviceError("D2", Error());
    db.store->SetDeviceFolderErrors({"D1", "f1", {}});
    db.store->SetDeviceConfig("D1", "polled", "{\"x\": \"<&>\"}", false);
    db.store->NewResetToken("admin");
    for (int i = 0; i < 10; ++i) db.store->SetNotificationRule({.Label = "r", .Condition = "offline"});
    db.store->SetNotificationState(10, "{}");
    db.store->SetRollout({.TemplateID = 9, .Active = true, .Body = R"({"state":"running"})"});
  }
  auto doc = readSnapshot(path);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("devices", "folders", "tags", "tagDevices", "tagTemplates", "deviceConfig",
                          "deviceError", "deviceStatus", "deviceVersion", "deviceFolderErrors",
                          "folderDeviceSummary", "nextTemplateID", "templates", "nextNotificationRuleID",
                          "notificationRules", "notificationStates", "nextRolloutID", "rollouts", "users",
                          "resetTokens"));
  EXPECT_EQ(doc["nextRolloutID"], 1);
  EXPECT_EQ(doc["rollouts"]["1"]["templateID"], 9);
  EXPECT_EQ(doc["rollouts"]["1"]["active"], true);
  EXPECT_EQ(doc["rollouts"]["1"]["body"], R"({"state":"running"})");
  EXPECT_EQ(doc["nextNotificationRuleID"], 10);
  EXPECT_EQ(std::next(doc["notificationRules"].begin()).key(), "10");
  EXPECT_EQ(doc["notificationRules"]["10"]["condition"], "offline");
  EXPECT_EQ(doc["notificationStates"]["10"], "{}");
  EXPECT_EQ(doc["devices"]["D1"]["tags"], nlohmann::ordered_json::parse(R"(["carried"])"));
  EXPECT_EQ(doc["tagDevices"]["office"], nlohmann::ordered_json::parse(R"(["D1"])"));
  EXPECT_EQ(doc["tagTemplates"]["office"], nlohmann::ordered_json::parse("[9, 10]"));
  EXPECT_EQ(doc["templates"].begin().key(), "1");
  EXPECT_EQ(std::next(doc["templates"].begin()).key(), "10");  // keys ordered as text
  EXPECT_EQ(doc["deviceError"]["D1"], "boom");
  EXPECT_TRUE(doc["deviceError"]["D2"].is_null());
  EXPECT_TRUE(doc["deviceFolderErrors"]["D1"]["f1"].is_null());
  EXPECT_EQ(doc["folders"]["f1"], "");
  EXPECT_TRUE(doc["deviceStatus"].is_null());
  EXPECT_EQ(doc["nextTemplateID"], 10);
  // The pending token leaves only an empty object behind; its value does not reach the file.
  EXPECT_EQ(doc["resetTokens"], nlohmann::ordered_json::parse("[{}]"));
  // The prefix marks a bcrypt hash of cost 10: the password is stored hashed, not as given.
  EXPECT_TRUE(doc["users"]["admin"]["hash"].get<std::string>().starts_with("$2b$10$"));
  EXPECT_EQ(doc["deviceConfig"]["D1"]["polled"]["configuration"], "{\"x\": \"<&>\"}");
  // The raw text escapes <, > and &.
  auto raw = runProcess({"gzip", "-dc", path}).out;
  // Checked on the raw text because a parser turns the escapes back into the same characters. The
  // quotes carry backslashes since the configuration is itself JSON held in a string.
  EXPECT_THAT(raw, HasSubstr(R"(\"\u003c\u0026\u003e\")"));
}

TEST_F(RamDbFiles, EverythingComesBackAfterARestart) {
  std::string token;
  {
    testing::ServedStore db(options("pw"));
    Device d;
    d.DeviceID = "D1";
    d.APIAddress = "fe80::1";
    db.store->SetDevice(d);
    db.store->SetDeviceTag("D1", "office");
    db.store->SetDeviceError("D1", Error());
    db.store->SetDeviceFolderErrors({"D1", "f1", {{"denied", "a/b"}}});
    db.store->SetFolderLabel("f1", "Photos");
    db.store->SetTemplate(Template{0, "t", 3, "k", "remove", "", {}, {}, {}});
    db.store->SetTemplateTag(1, "office");
    db.store->SetNotificationRule({.Label = "down", .Condition = "offline", .Tags = {"office"}, .For = "15m",
                                   .Email = {"ops@example.org"}, .Webhook = "https://hooks.example.org/x",
                                   .WebhookSecret = "s3cret"});
    token = *db.store->NewResetToken("admin");
    // Configurations are loaded on several threads: each must come back under its own device.
    for (int i = 0; i < 50; ++i) {
      std::string id = "C" + std::to_string(i);
      db.store->SetDeviceConfig(id, "polled", "{\"n\": " + std::to_string(i) + "}", false);
      // Every third device gets a second stage, so the reload must also keep the missing ones
      // missing: C3 has "pushed", C4 does not.
      if (i % 3 == 0) db.store->SetDeviceConfig(id, "pushed", "{\"pushed\": " + std::to_string(i) + "}", true);
    }
  }
  // A different administrator password is passed on purpose: the loaded user must win over
  // seeding, so "pw" still has to work below.
  testing::ServedStore again(options("other password"));
  for (int i = 0; i < 50; ++i) {
    std::string id = "C" + std::to_string(i);
    EXPECT_EQ(again.store->GetDeviceConfig(id, "polled")->Configuration, "{\"n\": " + std::to_string(i) + "}");
    auto pushed = again.store->GetDeviceConfig(id, "pushed");
    EXPECT_EQ(pushed.ok(), i % 3 == 0) << id;
    if (pushed.ok()) {
      EXPECT_EQ(pushed->Configuration, "{\"pushed\": " + std::to_string(i) + "}");
    }
  }
  auto d = again.store->GetDevice("D1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->APIAddress, "fe80::1");
  EXPECT_THAT(d->Tags, ElementsAre("office"));
  auto errors = again.store->ListDeviceErrors();
  // The cleared error comes back as an entry with empty text, not as no entry.
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].Error, "");
  EXPECT_EQ(again.store->CountDeviceFolderErrors()->at("D1").at("f1"), 1);
  EXPECT_EQ(again.store->ListFolders()->at(0).Label, "Photos");
  EXPECT_EQ(again.store->GetTemplate(1)->Op, "remove");
  // The template counter was restored too: ID 1 is taken, so the new one gets 2. Starting again
  // from 0 would overwrite the loaded template.
  EXPECT_EQ(*again.store->SetTemplate(Template{0, "n", 0, "k", "set", "", {}, {}, {}}), 2);
  auto rule = again.store->GetNotificationRule(1);
  ASSERT_TRUE(rule.ok());
  EXPECT_THAT(rule->Tags, ElementsAre("office"));
  EXPECT_EQ(rule->For, "15m");
  EXPECT_THAT(rule->Email, ElementsAre("ops@example.org"));
  EXPECT_EQ(rule->WebhookSecret, "s3cret");
  EXPECT_EQ(*again.store->SetNotificationRule({.Label = "next"}), 2);
  // The stored administrator keeps its password; the pending token is gone.
  EXPECT_FALSE(again.store->Authenticate("admin", "pw"));
  EXPECT_FALSE(again.store->CheckResetToken(token).ok());
}

// Entries come back as recorded; once all are pruned, their IDs are still not given again.
TEST_F(RamDbFiles, TheAuditTrailComesBackWithItsLastID) {
  std::vector<AuditEntry> kept;
  {
    testing::ServedStore db(options());
    for (const char* action : {"login.succeeded", "device.created", "logout"}) {
      ASSERT_FALSE(db.store->Audited(AuditEntry{.Actor = "ann",
                                                .Via = "cookie",
                                                .Address = "::1",
                                                .Action = action,
                                                .Target = "D1",
                                                .Details = R"({"label":{"new":"b","old":"a"}})"},
                                     [&] { return db.store->SetDevice(Device{.DeviceID = "D1"}); }));
    }
    kept = *db.store->ListAudit({});
  }
  {
    testing::ServedStore again(options());
    EXPECT_EQ(*again.store->ListAudit({}), kept);
    // The front entry is the newest, so a limit one second after it covers all three entries.
    ASSERT_FALSE(again.store->PruneAudit(kept.front().At.addSeconds(1)));
  }
  testing::ServedStore last(options());
  EXPECT_THAT(*last.store->ListAudit({}), ::testing::IsEmpty());
  ASSERT_FALSE(last.store->RecordAudit(AuditEntry{.Actor = "ann", .Action = "logout"}));
  // The trail was empty when this store opened, so the last ID must have been kept apart from the
  // entries for numbering to go on from it.
  EXPECT_EQ(last.store->ListAudit({})->front().ID, kept.front().ID + 1);
}

TEST_F(RamDbFiles, UnreadableSnapshotIsSetAsideAndTheStoreStartsEmpty) {
  std::string good;
  {
    testing::ServedStore db(options());
    Device d;
    d.DeviceID = "D1";
    db.store->SetDevice(d);
  }
  good = readText(path);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"truncated gzip", good.substr(0, good.size() / 2)},
      {"not gzip", "plain text"},
      {"truncated JSON", gzipCompress("{\"devices\": {\"D1\": {")},
      {"not an object", gzipCompress("[1, 2]\n")},
      {"more after the object", gzipCompress("{\"devices\": {\"D1\": {}}} {}\n")},
      // Entries of a large member are parsed on their own, after others were already read.
      {"bad JSON in one device's configurations",
       gzipCompress(R"({"devices": {"D1": {"deviceID": "D1"}}, "deviceConfig": {"D1": {"polled": {"hash": 1,}}}})")},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, its set-aside file included; otherwise the count of
    // exactly one below would fail from the second case on.
    for (const auto& f : std::filesystem::directory_iterator(home.path())) std::filesystem::remove(f.path());
    writeText(path, c.content);
    testing::ServedStore db(options("pw"));
    // Nothing of a broken document is kept, even what parsed well: the last case holds a sound
    // device D1 ahead of its syntax error, and the list must still be empty.
    EXPECT_THAT(*db.store->ListDevices(), ::testing::IsEmpty()) << c.what;
    EXPECT_TRUE(db.store->GetUser("admin").ok()) << c.what;
    db.close();
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(home.path())) {
      if (f.path().filename().string().starts_with("pernu.db.unreadable-")) aside.push_back(f.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.what;
    // The set-aside file has to match the unreadable one byte for byte, so nothing is lost by
    // starting empty.
    EXPECT_EQ(readText(aside[0]), c.content) << c.what;
    EXPECT_TRUE(readSnapshot(path)["users"].contains("admin")) << c.what;
  }
}

TEST_F(RamDbFiles, WrongTypedMembersLoadWhatFits) {
  // This is valid JSON with some values of the wrong type. Unlike a syntax error, a misfit costs
  // only the value concerned, and its neighbours are loaded.
  writeText(path, gzipCompress(R"({"devices": {"D1": {"deviceID": "D1", "apiPort": "x", "label": "L"}},
    "folders": 5, "tags": ["a"], "nextTemplateID": "7", "users": {"u": {"username": "u"}},
    "deviceConfig": {"D1": {"polled": {"configuration": "{}", "hash": 5}}, "D2": 5, "D3": null}})"
                               "\n"));
  testing::ServedStore db(options());
  auto d = db.store->GetDevice("D1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Label, "L");
  // The port was the text "x" and falls back to 0, while the label of the same device is kept.
  EXPECT_EQ(d->APIPort, 0);
  EXPECT_THAT(*db.store->ListTags(), ElementsAre("a"));
  EXPECT_TRUE(db.store->GetUser("u").ok());
  // The counter "7" is text, not a number, so it is ignored and numbering starts at 1.
  EXPECT_EQ(*db.store->SetTemplate(Template{0, "n", 0, "k", "set", "", {}, {}, {}}), 1);
  EXPECT_EQ(db.store->GetDeviceConfig("D1", "polled")->Configuration, "{}");
  EXPECT_FALSE(db.store->GetDeviceConfig("D2", "polled").ok());
  db.close();
  // The original is kept for the operator; the new snapshot holds what was loaded.
  bool aside = false;
  for (const auto& f : std::filesystem::directory_iterator(home.path())) {
    aside |= f.path().filename().string().starts_with("pernu.db.unreadable-");
  }
  EXPECT_TRUE(aside);
  EXPECT_TRUE(readSnapshot(path)["devices"].contains("D1"));
}

// Members in any order, a member given twice, keys with escapes, white space anywhere: what one
// reading of the whole document would make.
TEST_F(RamDbFiles, ADocumentOfAnyLayoutLoadsAsWritten) {
  writeText(path, gzipCompress(R"( {
    "folderDeviceSummary" : { "f\u00e9" : { "D1" : { "device": "D1", "folder": "f\u00e9", "globalFiles": 7 } },
                              "g": null },
    "deviceConfig": {"D1": {"polled": {"configuration": "{\"a\": 1}"}}, "D\u0032": {}},
    "devices": {"D1": {"deviceID": "D1", "label": "one"}},
    "deviceConfig": {"D1": {"pushed": {"configuration": "[\n]"}}},
    "folderDeviceSummary": {"f\u00e9": {"D2": {"device": "D2", "folder": "f\u00e9", "globalFiles": 9}}}
  }
  )"));
  testing::ServedStore db(options());
  EXPECT_EQ(db.store->GetDevice("D1")->Label, "one");
  EXPECT_EQ(db.store->GetDeviceConfig("D1", "polled")->Configuration, "{\"a\": 1}");
  EXPECT_EQ(db.store->GetDeviceConfig("D1", "pushed")->Configuration, "[\n]");
  EXPECT_FALSE(db.store->GetDeviceConfig("D2", "polled").ok());
  auto summaries = db.store->ListDeviceFolderSummaries("f\u00e9");
  ASSERT_TRUE(summaries.ok());
  ASSERT_EQ(summaries->size(), 2u);
  // The sum 7 + 9 shows that both summaries survived without depending on the order they are
  // listed in.
  EXPECT_EQ((*summaries)[0].GlobalFiles + (*summaries)[1].GlobalFiles, 16);
  db.close();
  // Nothing was set aside: the document loaded whole.
  for (const auto& f : std::filesystem::directory_iterator(home.path())) {
    EXPECT_FALSE(f.path().filename().string().starts_with("pernu.db.unreadable-")) << f.path();
  }
}

// An empty map stays an empty map, and an absent one null, however the member is read.
TEST_F(RamDbFiles, EmptyMembersComeBackAsTheyWere) {
  writeText(path, gzipCompress(R"({"devices": {}, "deviceConfig": {}, "folderDeviceSummary": {}, "deviceStatus": null})"));
  LoadedSnapshot loaded = loadSnapshotFile(path);
  ASSERT_FALSE(loaded.error) << loaded.error.text();
  std::string text;
  encodeSnapshot(loaded.state, text);
  auto doc = nlohmann::json::parse(text);
  for (const char* member : {"devices", "deviceConfig", "folderDeviceSummary"}) {
    // Comparing with an empty object tells it from null; a check for emptiness would accept both.
    EXPECT_EQ(doc[member], nlohmann::json::object()) << member;
  }
  EXPECT_TRUE(doc["deviceStatus"].is_null());
}

TEST_F(RamDbFiles, StopRunsWhatWasQueuedBeforeTheLastWrite) {
  auto store = ramDB::open(options());
  for (int i = 0; i < 10; ++i) {
    DeviceStatus st;
    st.Device = "D" + std::to_string(i);
    store->SetDeviceStatus(st);
  }
  // Stop is called before serving starts and has to be remembered, or the next line would never
  // return.
  store->Stop();
  store->serveOnThisThread();  // drains the queue, writes, returns
  EXPECT_EQ(readSnapshot(path)["deviceStatus"].size(), 10u);
}

// A caller waiting for room in a full queue when the loop stops, and every later call, fail at once
// instead of waiting forever (which also hung the process at exit, joining the blocked threads).
TEST_F(RamDbFiles, CallsAfterTheLoopStoppedFailInsteadOfWaiting) {
  auto store = ramDB::open(options());
  for (int i = 0; i < 16; ++i) {
    DeviceStatus st;
    st.Device = "D" + std::to_string(i);
    ASSERT_FALSE(store->SetDeviceStatus(st));
  }
  auto waiting = std::async(std::launch::async, [&] {
    DeviceStatus st;
    st.Device = "late";
    return store->SetDeviceStatus(st);
  });
  // The sixteen writes above fill the queue, so this one is still waiting for room when the store
  // is stopped.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  store->Stop();
  store->serveOnThisThread();
  // A bounded wait turns a caller left hanging into a failure here; calling get straight away
  // would block the test.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().text(), "the in-memory store has stopped");
  EXPECT_EQ(store->GetDeviceStatus("D0").error().text(), "the in-memory store has stopped");
  Device after;
  after.DeviceID = "after";
  EXPECT_TRUE(store->SetDevice(after));
  // Sixteen entries: what was queued before the stop was saved, and the write that got the error
  // was not.
  EXPECT_EQ(readSnapshot(path)["deviceStatus"].size(), 16u);

  // Serving again takes calls again.
  std::thread loop([&] { store->serveOnThisThread(); });
  // Calls fail until the new thread has begun serving, hence the polling. D0 is found because the
  // data stayed in memory across the stop.
  EXPECT_TRUE(waitUntil([&] { return store->GetDeviceStatus("D0").ok(); }));
  store->Stop();
  loop.join();
}

TEST_F(RamDbFiles, FailedWritesAreRetriedLeaveTheLiveFileAndAreTold) {
  testing::ServedStore db(options());
  Device d;
  d.DeviceID = "D1";
  db.store->SetDevice(d);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
  std::string before = readText(path);
  // A directory where the temporary file goes makes every write fail.
  std::filesystem::create_directory(path + ".tmp");
  d.DeviceID = "D2";
  db.store->SetDevice(d);
  // Time for several failed attempts, after which the live file must still hold the same bytes as
  // before.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(readText(path), before);
  ASSERT_TRUE(waitUntil([&] { return db.store->SnapshotFailing().has_value(); }));
  EXPECT_THAT(*db.store->SnapshotFailing(), HasSubstr(".tmp"));
  std::filesystem::remove(path + ".tmp");
  // No change is made after the obstacle is removed, so D2 can reach the file only because the
  // failed write is tried again.
  ASSERT_TRUE(waitUntil([&] { return readSnapshot(path)["devices"].contains("D2"); }));
  EXPECT_EQ(db.store->SnapshotFailing(), std::nullopt);  // told once a write succeeds again
}

TEST_F(RamDbFiles, KillingTheProcessMidWriteNeverLeavesABrokenOrEmptySnapshot) {
  std::mt19937 rng(12345);
  size_t devicesBefore = 0;
  for (int round = 0; round < 12; ++round) {
    // Each round starts a new process on the file the previous kill left behind, so damage would
    // also carry into later rounds.
    testing::BackgroundProcess churn({PERNU_SNAPSHOT_CHURN, path}, home / "churn.log");
    if (round == 0) {
      ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
    }
    // Waits 20 to 219 ms, so that the kills fall at different points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    // SIGKILL cannot be caught, so the process gets no chance to finish or tidy up a write.
    churn.signal(SIGKILL);
    // The process must be gone before the file is loaded, or it could still be changing it.
    churn.wait();
    LoadedSnapshot loaded = loadSnapshotFile(path);
    ASSERT_TRUE(loaded.found) << "round " << round;
    ASSERT_FALSE(loaded.error) << "round " << round << ": " << loaded.error.text();
    size_t devices = loaded.state.Devices.get().size();
    // The bound is 0 in the first round and 1 afterwards, not the earlier count: a kill may cost
    // recent devices but not leave the file without any.
    EXPECT_GE(devices, std::min<size_t>(devicesBefore, 1)) << "round " << round;
    EXPECT_GT(devices, 0u) << "round " << round;
    devicesBefore = devices;
  }
}

}  // namespace
}  // namespace pernu
