/*
 * Runs a Supervisor over fake services and judges it by the lines in a journal. The services and
 * the supervisor's log callback write to the same journal, so one list shows how starts, stops,
 * failures and back-offs follow each other. Except in the last test, the io_context runs on a
 * second thread while the test thread calls stop(), and joining that thread means the context has
 * no work left. Back-offs and stop timeouts are short real waits; only the decay test swaps in a
 * clock moved by hand.
 */
#include "core/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/stop_signal.hpp"
#include "support/journal.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything the supervisor and the services say, in order.
using testing::Journal;

// IgnoreStop ends by itself after 300 ms, three times the fixture's 100 ms stop timeout, so the
// supervisor has to give up on it first.
enum class Behaviour { RunUntilStopped, Return, Throw, IgnoreStop };

class FakeService : public Service {
 public:
  FakeService(std::string name, Behaviour behaviour, Journal& journal)
      : name_(std::move(name)), behaviour_(behaviour), journal_(journal) {}

  // Each run writes its own start line, so counting those lines counts restarts. A throw leaves
  // before the end line is written.
  asio::awaitable<void> serve() override {
    journal_.add("start " + name_);
    switch (behaviour_) {
      case Behaviour::RunUntilStopped: co_await stop_.wait(); break;
      case Behaviour::Return: break;
      case Behaviour::Throw: throw std::runtime_error("boom");
      case Behaviour::IgnoreStop: {
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
    }
    journal_.add("end " + name_);
  }
  // The line is written before the request, so "stop" comes ahead of "end" even if the request
  // wakes serve() at once.
  void stop() override {
    journal_.add("stop " + name_);
    stop_.request();
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  Behaviour behaviour_;
  // Held by reference, so the journal must outlive every run of serve().
  Journal& journal_;
  StopSignal stop_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // The log callback captures the fixture, so a supervisor made with these settings must not log
  // after the test ends.
  SupervisorSettings settings() {
    SupervisorSettings s;
    s.backoff = 50ms;
    s.stopTimeout = 100ms;
    s.log = [this](const std::string& line) { journal.add(line); };
    return s;
  }

  std::shared_ptr<FakeService> service(std::string name, Behaviour b) {
    return std::make_shared<FakeService>(std::move(name), b, journal);
  }

  // Stops the supervisor after d, but returns only when the io_context runs out of work, which
  // includes services that outlast their stop timeout. After the join, `finished` and the journal
  // no longer change.
  void runFor(std::shared_ptr<Supervisor> sup, std::chrono::milliseconds d) {
    asio::co_spawn(ctx, sup->serve(), [this](std::exception_ptr) { finished = true; });
    std::thread runner([this] { ctx.run(); });
    std::this_thread::sleep_for(d);
    sup->stop();
    runner.join();
  }

  // Polls for about a second at most (200 waits of 5 ms) and counts once more at the end. `part`
  // may be just a piece of a line.
  bool waitFor(const std::string& part, size_t times = 1) {
    for (int i = 0; i < 200 && journal.count(part) < times; ++i) std::this_thread::sleep_for(5ms);
    return journal.count(part) >= times;
  }

  asio::io_context ctx;
  Journal journal;
  bool finished = false;
};

TEST_F(SupervisorTest, StartsInOrderAndStopsInReverseOrder) {
  auto sup = std::make_shared<Supervisor>(ctx.get_executor(), "main", settings());
  sup->add(service("database", Behaviour::RunUntilStopped));
  sup->add(service("devicePoller", Behaviour::RunUntilStopped));
  sup->add(service("api", Behaviour::RunUntilStopped));
  runFor(sup, 50ms);
  EXPECT_TRUE(finished);
  // The match is exact: each service must end before the one started ahead of it is told to stop,
  // and a clean stop must log nothing, since a log line would land in this list too.
  EXPECT_THAT(journal.copy(), ElementsAre("start database", "start devicePoller", "start api", "stop api", "end api",
                                          "stop devicePoller", "end devicePoller", "stop database", "end database"));
}

TEST_F(SupervisorTest, RestartsAServiceThatReturnsOrThrowsAfterBackoff) {
  auto sup = std::make_shared<Supervisor>(ctx.get_executor(), "main", settings());
  sup->add(service("returner", Behaviour::Return));
  sup->add(service("thrower", Behaviour::Throw));
  sup->add(service("steady", Behaviour::RunUntilStopped));
  asio::co_spawn(ctx, sup->serve(), asio::detached);
  std::thread runner([this] { ctx.run(); });
  // Three starts prove two restarts, so the service is also picked up again after a restart has
  // itself failed.
  EXPECT_TRUE(waitFor("start returner", 3));
  EXPECT_TRUE(waitFor("start thrower", 3));
  sup->stop();
  runner.join();

  auto lines = journal.copy();
  EXPECT_THAT(lines, Contains("Supervisor main: service returner returned"));
  EXPECT_THAT(lines, Contains("Supervisor main: service thrower failed: boom"));
  EXPECT_THAT(lines, Contains("Supervisor main: entering back-off"));
  EXPECT_THAT(lines, Contains("Supervisor main: leaving back-off"));
  // The healthy service is never restarted.
  EXPECT_EQ(journal.count("start steady"), 1u);
  // Every restart follows a back-off: a failing service cannot spin.
  auto firstRestart = std::find(lines.begin(), lines.end(), "Supervisor main: entering back-off");
  // The search begins one past the first start, so it finds the first restart.
  auto secondStart = std::find(std::find(lines.begin(), lines.end(), "start returner") + 1, lines.end(),
                               "start returner");
  EXPECT_LT(firstRestart - lines.begin(), secondStart - lines.begin());
}

TEST_F(SupervisorTest, FailuresDecayByHalfPerDecayPeriod) {
  // With a threshold of 1.5, a second failure one decay period after the first counts 0.5 + 1 and
  // restarts at once; a second failure a third of a period later counts about 1.79 and backs off.
  struct Case {
    // The failure count halves every 30 s, a period the test leaves at its default. A gap of 30 s
    // gives exactly 1.5, which must not back off, so only a count above the threshold does; 60 s
    // gives 1.25 and 0 s gives 2.
    std::chrono::seconds gap;
    bool backsOff;
  } cases[] = {{30s, false}, {60s, false}, {10s, true}, {0s, true}};
  for (const auto& c : cases) {
    // Each case gets its own context and journal, so its back-off count starts at zero and no
    // earlier run has left the context stopped.
    asio::io_context local;
    Journal lines;
    auto fakeNow = std::make_shared<std::chrono::steady_clock::time_point>();
    SupervisorSettings s;
    s.failureThreshold = 1.5;
    s.backoff = 20ms;
    // This clock stands still except when the flaky service moves it, so the 20 ms back-off has to
    // be timed on the real clock for the third run to come.
    s.now = [fakeNow] { return *fakeNow; };
    s.log = [&lines](const std::string& line) { lines.add(line); };
    auto sup = std::make_shared<Supervisor>(local.get_executor(), "decay", s);

    // Fails, then (once the fake clock moved on) fails again, then runs until stopped.
    struct Flaky : Service {
      std::shared_ptr<std::chrono::steady_clock::time_point> now;
      std::chrono::seconds gap;
      StopSignal stopSignal;
      int runs = 0;
      Flaky(std::shared_ptr<std::chrono::steady_clock::time_point> n, std::chrono::seconds g)
          : now(std::move(n)), gap(g) {}
      asio::awaitable<void> serve() override {
        // The clock moves before the second run returns, so that failure is dated exactly `gap`
        // after the first.
        if (++runs == 2) *now += gap;
        if (runs <= 2) co_return;
        co_await stopSignal.wait();
      }
      void stop() override { stopSignal.request(); }
      std::string name() const override { return "flaky"; }
    };
    auto flaky = std::make_shared<Flaky>(fakeNow, c.gap);
    sup->add(flaky);
    asio::co_spawn(local, sup->serve(), asio::detached);
    std::thread runner([&] { local.run(); });
    for (int i = 0; i < 200 && flaky->runs < 3; ++i) std::this_thread::sleep_for(5ms);
    sup->stop();
    runner.join();
    EXPECT_EQ(flaky->runs, 3) << c.gap.count();
    EXPECT_EQ(lines.count("entering back-off"), c.backsOff ? 1u : 0u) << "gap " << c.gap.count() << "s";
  }
}

TEST_F(SupervisorTest, ReportsAServiceThatDoesNotStopInTime) {
  auto sup = std::make_shared<Supervisor>(ctx.get_executor(), "main", settings());
  sup->add(service("stubborn", Behaviour::IgnoreStop));
  auto started = std::chrono::steady_clock::now();
  // Stop comes at about 20 ms and the timeout at about 120 ms, well before the service ends at
  // about 300 ms.
  runFor(sup, 20ms);
  EXPECT_TRUE(finished);
  EXPECT_THAT(journal.copy(), Contains("Supervisor main: service stubborn failed to terminate in time"));
  // The supervisor gave up after the stop timeout; the io_context still ran the service to its end.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(SupervisorTest, StoppingTogetherTellsEveryServiceBeforeWaitingForAny) {
  SupervisorSettings s = settings();
  s.stopTogether = true;
  auto sup = std::make_shared<Supervisor>(ctx.get_executor(), "deviceController", s);
  sup->add(service("a", Behaviour::IgnoreStop));
  sup->add(service("b", Behaviour::IgnoreStop));
  sup->add(service("c", Behaviour::RunUntilStopped));
  runFor(sup, 20ms);
  EXPECT_TRUE(finished);
  auto lines = journal.copy();
  ASSERT_GE(lines.size(), 6u);
  // Only the first six lines have a fixed order here. "end c" must come after all three stops,
  // though c reacts at once: had the supervisor waited for c before telling b, it would stand
  // among them.
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 6),
              ElementsAre("start a", "start b", "start c", "stop c", "stop b", "stop a"));
  // One timeout for all: both services that ignore the stop outlast it.
  EXPECT_THAT(lines, Contains("Supervisor deviceController: service a failed to terminate in time"));
  EXPECT_THAT(lines, Contains("Supervisor deviceController: service b failed to terminate in time"));
}

TEST_F(SupervisorTest, AddWhileServingStartsAtOnceAndRemoveStopsOnlyThatService) {
  auto sup = std::make_shared<Supervisor>(ctx.get_executor(), "deviceController", settings());
  asio::co_spawn(ctx, sup->serve(), asio::detached);
  std::thread runner([this] { ctx.run(); });
  // Called from the test thread while the runner drives the context; the result is the handle that
  // remove() takes.
  auto a = sup->add(service("a", Behaviour::RunUntilStopped));
  sup->add(service("b", Behaviour::RunUntilStopped));
  EXPECT_TRUE(waitFor("start b"));
  sup->remove(a);
  // Waiting for a's end first gives a wrong stop of b, or a wrong failure report, time to show.
  EXPECT_TRUE(waitFor("end a"));
  EXPECT_EQ(journal.count("stop b"), 0u);
  EXPECT_EQ(journal.count("returned"), 0u);  // a removed service is not a failure
  sup->stop();
  runner.join();
  EXPECT_EQ(journal.count("end b"), 1u);
  EXPECT_EQ(journal.count("start a"), 1u);
}

// A stop that comes first must be remembered: serve() then ends without starting anything. If it
// were forgotten, ctx.run() would not return, as the service waits for a stop.
TEST_F(SupervisorTest, StopBeforeServeReturnsAtOnce) {
  auto sup = std::make_shared<Supervisor>(ctx.get_executor(), "main", settings());
  sup->add(service("never", Behaviour::RunUntilStopped));
  sup->stop();
  asio::co_spawn(ctx, sup->serve(), [this](std::exception_ptr) { finished = true; });
  ctx.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(journal.count("start never"), 0u);
}

}  // namespace
}  // namespace pernu
