/*
 * Follows device events from the query that asks for them, through parsing and filtering by time,
 * to the hooks that store them or set gauges. The first tests call these steps directly with
 * literal JSON, and the last runs the whole poller against a scripted device. There the poller
 * occupies the test's own thread, so a second thread has to watch the hook and call stop().
 */
#include "engine/event_poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "metrics/catalogue.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/fixed_addresser.hpp"
#include "support/process.hpp"
#include "support/scripted_device.hpp"
#include "support/run_awaitable.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(EventPoller, AsksForTheWantedTypesInOrder) {
  // The database hook gets no store because it is only asked which types it wants.
  eventsHookList hooks({std::make_shared<prometheusEventsHook>(), std::make_shared<dbEventsHook>(nullptr)});
  EXPECT_THAT(hooks.wantEvents(), ElementsAre("FolderErrors", "FolderSummary"));
  // The query is form-encoded: the comma between types becomes %2C, and a space becomes a plus
  // sign.
  EXPECT_EQ(eventsQuery(hooks.wantEvents(), 0), "events=FolderErrors%2CFolderSummary&since=0");
  EXPECT_EQ(eventsQuery({"A B"}, 42), "events=A+B&since=42");
}

TEST(EventPoller, OnlyEventsLaterThanTheLatestSeenPass) {
  // Events 7 and 8 carry exactly the latest time seen and are dropped, while 9 is one nanosecond
  // later and passes: the comparison is strict and keeps full precision. Event 8 also shows that
  // `data` may be missing.
  auto events = parseEvents(R"([
    {"id": 7, "type": "A", "time": "2026-12-15T10:00:00Z", "data": {}},
    {"id": 8, "type": "B", "time": "2026-12-15T10:00:00Z"},
    {"id": 9, "type": "C", "time": "2026-12-15T10:00:00.000000001Z", "data": [1]}])");
  ASSERT_TRUE(events.ok());
  Time latest = *Time::parseRFC3339("2026-12-15T10:00:00Z");
  auto fresh = filterEvents(*events, latest);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].ID, 9);
  // A zero time lets everything through, as when nothing has been seen yet.
  EXPECT_EQ(filterEvents(*events, Time{}).size(), 3u);
  EXPECT_FALSE(parseEvents("{}").ok());
  EXPECT_FALSE(parseEvents("[1]").ok());
  EXPECT_FALSE(parseEvents("not json").ok());
}

TEST(EventPoller, HooksStoreSummariesAndErrorsAndSetFolderGauges) {
  auto store = ramDB::open({});
  std::thread loop([store] { store->serveOnThisThread(); });
  eventsHookList hooks({std::make_shared<dbEventsHook>(store), std::make_shared<prometheusEventsHook>()});
  // Besides good events, the batch holds a summary without `needFiles`, one whose data is a
  // string, and a type that neither hook asks for. None of them may spoil the results of the
  // others.
  auto batch = parseEvents(R"([
    {"id": 1, "type": "FolderSummary", "time": "2026-12-15T10:00:00Z",
     "data": {"folder": "f1", "summary": {"globalFiles": 10, "inSyncFiles": 7, "needFiles": 3}}},
    {"id": 2, "type": "FolderSummary", "time": "2026-12-15T10:00:00Z",
     "data": {"folder": "f2", "summary": {"globalFiles": 5, "inSyncFiles": 5}}},
    {"id": 3, "type": "FolderErrors", "time": "2026-12-15T10:00:01Z",
     "data": {"folder": "f1", "errors": [{"error": "denied", "path": "a"}]}},
    {"id": 4, "type": "FolderSummary", "time": "2026-12-15T10:00:02Z", "data": "garbage"},
    {"id": 5, "type": "StateChanged", "time": "2026-12-15T10:00:03Z", "data": {}}])");
  ASSERT_TRUE(batch.ok());
  ::testing::internal::CaptureStdout();
  testing::runAwaitable(hooks.events("DEV-9", *batch));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, ::testing::HasSubstr("Parsing folder summary: "));

  auto f1 = store->ListDeviceFolderSummaries("f1");
  ASSERT_EQ(f1->size(), 1u);
  EXPECT_EQ((*f1)[0].Device, "DEV-9");
  EXPECT_EQ((*f1)[0].NeedFiles, 3);
  EXPECT_EQ(store->CountDeviceFolderErrors()->at("DEV-9").at("f1"), 1);
  EXPECT_EQ(metrics::catalogue().syncthingFolderGlobalFiles.with({"DEV-9", "f1"}).value(), 10);
  EXPECT_EQ(metrics::catalogue().syncthingFolderInsyncFiles.with({"DEV-9", "f2"}).value(), 5);

  // An empty error list clears the folder's errors on that device.
  auto clear = parseEvents(R"([{"id": 6, "type": "FolderErrors", "time": "2026-12-15T10:00:04Z",
                                "data": {"folder": "f1", "errors": []}}])");
  testing::runAwaitable(hooks.events("DEV-9", *clear));
  // The device keeps its entry, now empty: at() would throw if the entry had been removed, and the
  // folder is gone rather than counted as 0.
  EXPECT_TRUE(store->CountDeviceFolderErrors()->at("DEV-9").empty());
  store->Stop();
  loop.join();
}

// Collects the batches handed on.
class RecordingEventsHook : public eventsHook {
 public:
  // Guards `ids`, which the poller fills on one thread while the test's stopper thread checks its
  // size.
  std::mutex mu;
  std::vector<int64_t> ids;
  asio::awaitable<void> events(std::string, std::vector<event> events) override {
    std::lock_guard lock(mu);
    for (const auto& e : events) ids.push_back(e.ID);
    co_return;
  }
  std::vector<std::string> wantEvents() const override { return {"FolderSummary", "FolderErrors"}; }
};

using testing::FixedAddresser;

TEST(EventPoller, FollowsTheStreamAgainstADeviceAndStopsAtOnce) {
  testing::TempDir dir;
  testing::ScriptedDevice device(dir.path());

  asio::io_context ctx;
  auto where = std::make_shared<FixedAddresser>();
  where->device.APIAddress = "127.0.0.1";
  where->device.APIPort = device.port();
  where->device.APIKey = "the-key";
  auto hook = std::make_shared<RecordingEventsHook>();
  // The 70 s limit is far longer than the device holds a poll, so a quick end can only come from
  // stop().
  auto poller = std::make_shared<eventPoller>("DEV-1", where,
                                              newReadallHTTPClient(70s), hook);
  bool ended = false;
  asio::co_spawn(ctx, poller->serve(), [&](std::exception_ptr) { ended = true; });
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    auto seen = [&] {
      std::lock_guard lock(hook->mu);
      return hook->ids.size() >= 3;
    };
    // Gives up after about 10 s and stops the poller anyway, so missing events fail the checks
    // below instead of hanging the test.
    for (int i = 0; i < 1000 && !seen(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);  // the next long poll, which holds 5 s, is open now
    stopped = std::chrono::steady_clock::now();
    poller->stop();
  });
  ctx.run();
  stopper.join();
  EXPECT_TRUE(ended);
  // About 4.5 s of the 5 s hold remain when stop() is called, so a poll left to run out would
  // exceed this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);  // the long poll in progress is cut short
  EXPECT_THAT(hook->ids, ElementsAre(1, 2, 3));  // each event once
}

}  // namespace
}  // namespace pernu
