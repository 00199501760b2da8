/*
 * Drives advance, the step that turns the subjects holding now into notifications, with a
 * simulated clock. Rounds keeps one rule's state between steps, and each step moves the clock on
 * and writes the result as short lines. The tests follow a subject through its life: holding,
 * firing after the rule's duration, being told together with others after the group wait, and
 * resolving. The last one sends the state through its stored form halfway and expects no
 * difference.
 */
#include "notify/rounds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pernu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts seconds from a fixed moment, so at(-3600) is simply an hour before the clock's zero.
Time at(int64_t s) { return Time::local(1'800'000'000 + s); }

// "firing A,B" for each notification.
std::vector<std::string> told(const std::vector<Notification>& out) {
  std::vector<std::string> lines;
  for (const auto& n : out) {
    std::string line = n.state + (n.reminder ? " again" : "");
    for (size_t i = 0; i < n.subjects.size(); ++i) line += (i ? "," : " ") + n.subjects[i].id;
    lines.push_back(line);
  }
  return lines;
}

std::vector<Subject> subjects(std::initializer_list<const char*> ids) {
  std::vector<Subject> out;
  // Without a time of its own, a subject counts as holding from the round that first reports it.
  for (const char* id : ids) out.push_back({id, std::string("label of ") + id, std::nullopt});
  return out;
}

// A rule's rounds, ten seconds apart, and what each told.
struct Rounds {
  NotificationRule rule{.ID = 7, .Label = "down", .Condition = "offline", .For = "60s"};
  RuleState state;
  Duration groupWait = std::chrono::seconds(30);
  int64_t clock = 0;
  std::vector<std::string> step(std::vector<Subject> holding, int64_t seconds = 10) {
    // The clock moves before the round, so the first step happens at 10 s and not at 0.
    clock += seconds;
    return told(advance(rule, state, holding, at(clock), groupWait));
  }
};

TEST(Rounds, FiresOnceAfterTheDurationAndResolvesOnce) {
  Rounds r;
  r.groupWait = Duration::zero();
  for (int i = 0; i < 6; ++i) EXPECT_THAT(r.step(subjects({"A"})), IsEmpty()) << i;  // held 0 to 50 s
  // A is first seen at 10 s and fires at 70 s: exactly the full duration is enough.
  EXPECT_THAT(r.step(subjects({"A"})), ElementsAre("firing A"));                    // 60 s
  for (int i = 0; i < 10; ++i) EXPECT_THAT(r.step(subjects({"A"})), IsEmpty());      // no repeat
  EXPECT_THAT(r.step({}), ElementsAre("resolved A"));
  EXPECT_THAT(r.step({}), IsEmpty());
  // A resolved subject must leave no trace, or the kept state would grow with each device that
  // ever fired.
  EXPECT_EQ(r.state, RuleState());
}

TEST(Rounds, AConditionThatClearsBeforeTheDurationTellsNothing) {
  Rounds r;
  r.groupWait = Duration::zero();
  for (int i = 0; i < 5; ++i) EXPECT_THAT(r.step(subjects({"A"})), IsEmpty());
  EXPECT_THAT(r.step({}), IsEmpty());
  // A held for 40 s before it cleared. Those seconds do not count: were they added, A would fire
  // inside this loop.
  for (int i = 0; i < 6; ++i) EXPECT_THAT(r.step(subjects({"A"})), IsEmpty()) << "held anew from its return";
  EXPECT_THAT(r.step(subjects({"A"})), ElementsAre("firing A"));
}

TEST(Rounds, DevicesThatFireOrResolveWithinTheWaitGoOutTogether) {
  Rounds r;
  // A site going down: its devices are found offline over twenty seconds.
  r.step(subjects({"A"}));
  // B holds from 20 s and C from 30 s, so they fire at 80 s and 90 s, both within the wait that A
  // starts at 70 s.
  r.step(subjects({"A", "B"}));
  r.step(subjects({"A", "B", "C"}));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(r.step(subjects({"A", "B", "C"})), IsEmpty());
  EXPECT_THAT(r.step(subjects({"A", "B", "C"})), IsEmpty());  // A fired at 70 s: waiting for the others
  EXPECT_THAT(r.step(subjects({"A", "B", "C"})), IsEmpty());
  EXPECT_THAT(r.step(subjects({"A", "B", "C"})), IsEmpty());
  EXPECT_THAT(r.step(subjects({"A", "B", "C"})), ElementsAre("firing A,B,C"));  // 30 s after A fired
  // A and C come back at 110 s and start a new wait of 30 s. B follows at 120 s, and at 140 s the
  // three are told in one line.
  EXPECT_THAT(r.step(subjects({"B"})), IsEmpty());
  EXPECT_THAT(r.step({}), IsEmpty());
  EXPECT_THAT(r.step({}), IsEmpty());
  EXPECT_THAT(r.step({}), ElementsAre("resolved A,B,C"));
}

TEST(Rounds, AnOfflineDeviceHoldsSinceItWasLastSeen) {
  Rounds r;
  r.groupWait = Duration::zero();
  std::vector<Subject> seenLongAgo{{"A", "a", at(-3600)}};
  EXPECT_THAT(r.step(seenLongAgo), ElementsAre("firing A"));  // down for an hour already
  ASSERT_EQ(r.state.subjects.size(), 1u);
  EXPECT_TRUE(r.state.subjects["A"].since.sameInstant(at(-3600)));
  std::vector<Subject> seenLater{{"B", "b", at(1'000'000)}};  // a time ahead of the clock counts from now
  // A is gone from this round and B is new in it. B's time lies ahead, and taking it as it is
  // would delay the firing until the clock had passed it.
  r.step(seenLater);
  EXPECT_TRUE(r.state.subjects["B"].since.sameInstant(at(r.clock)));
}

TEST(Rounds, AFlappingDeviceThatComesBackBeforeItsResolutionWentOutTellsNothing) {
  Rounds r;
  // An empty duration fires at once, which leaves the group wait as the only delay here.
  r.rule.For = "";
  EXPECT_THAT(r.step(subjects({"A"})), IsEmpty());
  // A fired at 10 s, so the wait is over at 40 s and the notification goes out in this step.
  r.step(subjects({"A"}), 30);
  EXPECT_EQ(r.state.subjects["A"].notified, true);
  EXPECT_THAT(r.step({}), IsEmpty());                // resolution waits
  EXPECT_THAT(r.step(subjects({"A"})), IsEmpty());  // back: neither is told
  // A is gone again from 100 s. The wait starts anew and does not run on from the first absence at
  // 50 s, so the resolution goes out at 140 s.
  EXPECT_THAT(r.step({}, 40), IsEmpty());
  EXPECT_THAT(r.step({}, 40), ElementsAre("resolved A"));
}

TEST(Rounds, RemindersListEveryFiringDeviceAtTheInterval) {
  Rounds r;
  r.groupWait = Duration::zero();
  r.rule.For = "";
  r.rule.Remind = "1h";
  EXPECT_THAT(r.step(subjects({"A"})), ElementsAre("firing A"));
  // A was told before, so just the new device is listed. This also moves the next reminder: it
  // counts from 1810 s and is due at 5410 s, not at 3610 s.
  EXPECT_THAT(r.step(subjects({"A", "B"}), 1800), ElementsAre("firing B"));
  // An hour after the rule last told anything.
  EXPECT_THAT(r.step(subjects({"A", "B"}), 3599), IsEmpty());
  EXPECT_THAT(r.step(subjects({"A", "B"}), 1), ElementsAre("firing again A,B"));
  EXPECT_THAT(r.step(subjects({"A", "B"}), 3600), ElementsAre("firing again A,B"));
  EXPECT_THAT(r.step({}), ElementsAre("resolved A,B"));
  // Nothing fires any more, so there is nothing to remind of, however much time passes.
  EXPECT_THAT(r.step({}, 7200), IsEmpty());
}

// The state kept in the store between rounds: a restart in the middle tells what it would have.
TEST(Rounds, AStateReadBackGoesOnAsIfNothingHappened) {
  Rounds straight, restarted;
  for (Rounds* r : {&straight, &restarted}) {
    r->step(subjects({"A"}));
    // At 75 s A has held for 65 s and fires, but it still waits to be told, and B has only begun
    // to hold. The state is copied at this point because both are unfinished.
    r->step(subjects({"A", "B"}), 65);
  }
  auto copy = decodeRuleState(encodeRuleState(restarted.state));
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  EXPECT_EQ(*copy, restarted.state);
  restarted.state = *copy;
  // The rounds go past the end of the wait and let first A and then B resolve, so each kind of
  // pending time in the copy gets used.
  for (const auto& holding : {subjects({"A", "B"}), subjects({"A", "B"}), subjects({"B"}), subjects({}),
                              subjects({}), subjects({}), subjects({})}) {
    EXPECT_EQ(restarted.step(holding), straight.step(holding));
  }
  // A state of the wrong shape, like text that is not JSON at all, comes back as an error and not
  // as an exception.
  EXPECT_FALSE(decodeRuleState("{\"subjects\": 3}").ok());
  EXPECT_FALSE(decodeRuleState("not json").ok());
}

}  // namespace
}  // namespace pernu
