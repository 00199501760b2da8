#include "engine/addresser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <thread>

#include "core/shared_errors.hpp"
#include "metrics/catalogue.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/run_awaitable.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers each discovery server from a script and counts what it was asked.
class ScriptedClient : public httpClient {
 public:
  // The map is searched in key order and the first matching prefix answers, so prefixes in one
  // test should not overlap; a URL that matches none gets the 404 error.
  std::map<std::string, Result<std::string>> answers;  // by server URL prefix
  std::vector<std::string> asked;

  asio::awaitable<Result<std::string>> Do(HttpRequest request) override {
    // Recorded before the lookup, so requests that end in an error count too.
    asked.push_back(request.url);
    for (const auto& [prefix, answer] : answers) {
      if (request.url.starts_with(prefix)) co_return answer;
    }
    co_return Error::make("404 Not Found");
  }
};

using testing::runAwaitable;

TEST(Discovery, AnswersBecomeSortedUsableHosts) {
  // Relay, portless, hostless and "dynamic" entries are dropped; of the rest only the host stays,
  // without port or IPv6 brackets. Key and scheme match in either case. noAddresses is true when
  // the list is empty or absent, but false when it has entries and none is usable, so callers can
  // tell the two apart.
  struct Case {
    const char* body;
    std::vector<std::string> hosts;
    bool noAddresses;
  } cases[] = {
      {R"({"seen": "x", "addresses": ["relay://192.0.2.1:22067/?id=ABC", "tcp://192.0.2.9:22000"]})", {"192.0.2.9"}, false},
      {R"({"addresses": ["tcp://192.0.2.9:22000", "tcp://10.0.0.1:22000"]})", {"10.0.0.1", "192.0.2.9"}, false},
      {R"({"Addresses": ["TCP://[2001:db8::1]:22000", "kcp://h.example:22020"]})", {"2001:db8::1", "h.example"}, false},
      {R"({"addresses": ["relay://192.0.2.1:22067", "tcp://nohost", "dynamic", "tcp://:22000"]})", {}, false},
      {R"({"addresses": []})", {}, true},
      {R"({"seen": "x"})", {}, true},
  };
  for (const auto& c : cases) {
    bool none = false;
    auto hosts = discoveredHosts(c.body, none);
    ASSERT_TRUE(hosts.ok()) << c.body;
    EXPECT_EQ(*hosts, c.hosts) << c.body;
    EXPECT_EQ(none, c.noAddresses) << c.body;
  }
  bool none = false;
  EXPECT_FALSE(discoveredHosts("not json", none).ok());
  // Valid JSON is not enough: a string where the list belongs is an error, not an empty result.
  EXPECT_FALSE(discoveredHosts(R"({"addresses": "tcp://1.2.3.4:1"})", none).ok());
}

class AddresserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own reference to the store, so the store lives at least as long as the
    // thread serving it.
    loop = std::thread([s = store] { s->serveOnThisThread(); });
    Device stored;
    stored.DeviceID = "WITH-ADDRESS";
    stored.APIAddress = "192.0.2.50";
    stored.APIPort = 8384;
    store->SetDevice(stored);
    Device bare;
    bare.DeviceID = "BARE";
    bare.APIPort = 8384;
    store->SetDevice(bare);
  }
  void TearDown() override {
    // The store has to stop first: join waits for the serving call to return, and a thread still
    // joinable at destruction would end the process.
    store->Stop();
    loop.join();
  }

  std::shared_ptr<ramDB> store = ramDB::open({});
  std::thread loop;
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
};

TEST_F(AddresserTest, StoredAddressesNeverAskDiscovery) {
  dbAddresser a(store, {discovery("https://v4.test/v2/", client)});
  auto d = runAwaitable(a.Resolve("WITH-ADDRESS"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Address(), "192.0.2.50:8384");
  // Checked before the unknown device is resolved, so it speaks only for the device with a stored
  // address.
  EXPECT_THAT(client->asked, IsEmpty());
  auto missing = runAwaitable(a.Resolve("NOPE"));
  EXPECT_EQ(missing.error().text(), "resolving address: no discovery results");
}

TEST_F(AddresserTest, FirstServerWithAHostWinsAndTheHostIsKept) {
  client->answers.emplace("https://v4.test/", Result<std::string>(Error::make("500 Internal Server Error")));
  client->answers.emplace("https://v6.test/", std::string(R"({"addresses": ["tcp://[2001:db8::7]:22000"]})"));
  // The counter is shared by the whole process and other tests may have raised it, so the test
  // compares with this starting value rather than with 1.
  double errors = metrics::catalogue().discoveryRequests.with({"error"}).value();
  dbAddresser a(store, {discovery("https://v4.test/v2/", client), discovery("https://v6.test/v2/", client)});
  auto d = runAwaitable(a.Resolve("BARE"));
  ASSERT_TRUE(d.ok()) << d.error().text();
  // The host comes from discovery but the port is the stored API port: the announced 22000 is
  // dropped, and the IPv6 host gets its brackets back.
  EXPECT_EQ(d->Address(), "[2001:db8::7]:8384");
  EXPECT_THAT(client->asked, ElementsAre("https://v4.test/v2/?device=BARE", "https://v6.test/v2/?device=BARE"));
  EXPECT_EQ(metrics::catalogue().discoveryRequests.with({"error"}).value(), errors + 1);
  // Later resolutions use the kept host without asking again.
  EXPECT_EQ(runAwaitable(a.Resolve("BARE"))->APIAddress, "2001:db8::7");
  EXPECT_EQ(client->asked.size(), 2u);
}

// A discovered host is kept for a while, not for the life of the process: a device that moved is
// found again.
TEST_F(AddresserTest, DiscoveredHostsAgeAndCanBeForgotten) {
  client->answers.emplace("https://v4.test/", std::string(R"({"addresses": ["tcp://192.0.2.7:22000"]})"));
  // Shared between the test and the clock lambda, so moving it here ages the kept host without any
  // waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  dbAddresser a(store, {discovery("https://v4.test/v2/", client)}, 15min, [now] { return *now; });
  EXPECT_EQ(runAwaitable(a.Resolve("BARE"))->APIAddress, "192.0.2.7");
  *now += 14min;
  EXPECT_EQ(runAwaitable(a.Resolve("BARE"))->APIAddress, "192.0.2.7");
  EXPECT_EQ(client->asked.size(), 1u);
  *now += 2min;
  // emplace leaves an existing key as it is, so without this the old answer would stay. The clock
  // now stands at 14 + 2 = 16 minutes, past the 15 the host is kept.
  client->answers.clear();
  client->answers.emplace("https://v4.test/", std::string(R"({"addresses": ["tcp://192.0.2.8:22000"]})"));
  EXPECT_EQ(runAwaitable(a.Resolve("BARE"))->APIAddress, "192.0.2.8");
  EXPECT_EQ(client->asked.size(), 2u);
  a.Forget("BARE");
  runAwaitable(a.Resolve("BARE"));
  EXPECT_EQ(client->asked.size(), 3u);
}

TEST_F(AddresserTest, NoServersOrNoUsableHostIsNoDiscoveryResults) {
  dbAddresser none(store, {});
  auto r = runAwaitable(none.Resolve("BARE"));
  ASSERT_FALSE(r.ok());
  // The cause can still be recognised under the "resolving address" prefix, so callers need not
  // compare texts.
  EXPECT_TRUE(r.error().is(errors::noDiscoveryResults()));
  EXPECT_EQ(r.error().text(), "resolving address: no discovery results");

  // Here the server does answer, but with a relay only, and that ends in the same error as having
  // no servers.
  client->answers.emplace("https://v4.test/", std::string(R"({"addresses": ["relay://192.0.2.1:22067"]})"));
  dbAddresser relayOnly(store, {discovery("https://v4.test/v2/", client)});
  EXPECT_EQ(runAwaitable(relayOnly.Resolve("BARE")).error().text(), "resolving address: no discovery results");
}

// Counts resolutions and answers from a script.
class CountingAddresser : public addresser {
 public:
  int calls = 0;
  Result<Device> answer = Device{};
  std::chrono::milliseconds delay{0};
  asio::awaitable<Result<Device>> Resolve(std::string) override {
    // Counted before the delay, so a resolution still under way is included; the answer is read
    // after it.
    ++calls;
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return answer;
  }
};

TEST(CachedAddresser, FailuresLastFiveMinutesAndResultsFifteen) {
  auto next = std::make_shared<CountingAddresser>();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Results last 15 minutes and failures 5. The failure at minute 0 still answers at 4 and has
  // expired at 6; the success stored at 6 still answers at 20, aged 14, and has expired at 22,
  // aged 16.
  cachedAddresser cache(next, 15min, 5min, [now] { return *now; });

  next->answer = Error::make("resolving address: no discovery results");
  EXPECT_FALSE(runAwaitable(cache.Resolve("D")).ok());
  Device online;
  online.DeviceID = "D";
  online.APIAddress = "192.0.2.1";
  next->answer = online;  // the device came online, but the failure is remembered
  *now += 4min;
  EXPECT_FALSE(runAwaitable(cache.Resolve("D")).ok());
  EXPECT_EQ(next->calls, 1);
  *now += 2min;
  EXPECT_EQ(runAwaitable(cache.Resolve("D"))->APIAddress, "192.0.2.1");
  EXPECT_EQ(next->calls, 2);
  *now += 14min;
  next->answer = Error::make("gone");
  EXPECT_TRUE(runAwaitable(cache.Resolve("D")).ok());
  EXPECT_EQ(next->calls, 2);
  *now += 2min;
  EXPECT_FALSE(runAwaitable(cache.Resolve("D")).ok());
  EXPECT_EQ(next->calls, 3);
}

// A device whose record changed or went is resolved anew at once, not when its result expires; a
// resolution under way when it changed is handed to its callers but not kept.
TEST(CachedAddresser, AForgottenDeviceIsResolvedAgain) {
  auto next = std::make_shared<CountingAddresser>();
  cachedAddresser cache(next, 15min, 5min);
  Device old;
  old.DeviceID = "D";
  old.APIAddress = "192.0.2.1";
  next->answer = old;
  EXPECT_EQ(runAwaitable(cache.Resolve("D"))->APIAddress, "192.0.2.1");
  Device moved = old;
  moved.APIAddress = "192.0.2.2";
  next->answer = moved;
  // The inner addresser already has the new address, but the cache still gives the old one until
  // it is told to forget.
  EXPECT_EQ(runAwaitable(cache.Resolve("D"))->APIAddress, "192.0.2.1");
  cache.Forget("D");
  EXPECT_EQ(runAwaitable(cache.Resolve("D"))->APIAddress, "192.0.2.2");
  EXPECT_EQ(next->calls, 2);

  cache.Forget("D");
  next->delay = 50ms;
  asio::io_context io;
  auto pending = asio::co_spawn(io, cache.Resolve("D"), asio::use_future);
  std::thread runner([&] { io.run(); });
  // Gives the resolution time to start and reach its 50 ms delay, so that the Forget below lands
  // in the middle of it.
  std::this_thread::sleep_for(20ms);
  cache.Forget("D");  // while that resolution is under way
  // Once run returns the spawned resolution has finished, so the future is ready and the delay can
  // be changed without a race.
  runner.join();
  EXPECT_EQ(pending.get()->APIAddress, "192.0.2.2");
  next->delay = 0ms;
  runAwaitable(cache.Resolve("D"));
  // One call at the start, one after the first Forget, one for the interrupted resolution and one
  // now; had the interrupted result been kept, the count would be 3.
  EXPECT_EQ(next->calls, 4) << "the result of the forgotten resolution was not kept";
}

TEST(CachedAddresser, OneResolutionPerDeviceAtATimeOthersSideBySide) {
  auto next = std::make_shared<CountingAddresser>();
  next->delay = 50ms;
  Device d;
  d.APIAddress = "h";
  next->answer = d;
  cachedAddresser cache(next, 15min, 5min);
  asio::io_context ctx;
  int ok = 0;
  for (const char* id : {"A", "A", "A", "B"}) {
    // Nothing runs until ctx.run, so the four resolutions start together. They share one thread,
    // which is why ok and calls need no lock. The id is copied because the loop variable is gone
    // by then.
    asio::co_spawn(
        ctx,
        [&, id]() -> asio::awaitable<void> {
          auto r = co_await cache.Resolve(id);
          ok += r.ok();
        },
        asio::detached);
  }
  auto start = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_EQ(ok, 4);
  // The three callers for A share a single resolution, yet each gets its result, hence four
  // successes from two calls.
  EXPECT_EQ(next->calls, 2);  // one for A, one for B
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);  // A and B did not wait on each other
}

// A record handed over before the services start answers their resolutions as a fresh result;
// one without an address, or one for a device already resolved recently, changes nothing.
TEST(CachedAddresser, AKnownRecordWithAnAddressIsAFreshResult) {
  auto next = std::make_shared<CountingAddresser>();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  cachedAddresser cache(next, 15min, 5min, [now] { return *now; });
  Device stored;
  stored.APIAddress = "from-the-store";
  // The inner addresser and the records handed over carry different addresses, so each expectation
  // shows which of them answered.
  next->answer = stored;

  Device listed;
  listed.DeviceID = "LISTED";
  listed.APIAddress = "from-the-listing";
  cache.Known(listed);
  EXPECT_EQ(runAwaitable(cache.Resolve("LISTED"))->APIAddress, "from-the-listing");
  EXPECT_EQ(next->calls, 0);
  *now += 16min;  // it ages like any result
  EXPECT_EQ(runAwaitable(cache.Resolve("LISTED"))->APIAddress, "from-the-store");
  EXPECT_EQ(next->calls, 1);

  Device bare;
  bare.DeviceID = "BARE";  // found by discovery: left to resolve
  cache.Known(bare);
  EXPECT_EQ(runAwaitable(cache.Resolve("BARE"))->APIAddress, "from-the-store");
  // The record without an address was not taken as a result: resolving it went to the inner
  // addresser.
  EXPECT_EQ(next->calls, 2);

  listed.APIAddress = "stale";  // a fresh result is not replaced
  cache.Known(listed);
  EXPECT_EQ(runAwaitable(cache.Resolve("LISTED"))->APIAddress, "from-the-store");
  // The result in place was stored when the clock read 16 minutes and has not aged since, so the
  // record handed over is ignored and no new call is made.
  EXPECT_EQ(next->calls, 2);
}

}  // namespace
}  // namespace pernu
