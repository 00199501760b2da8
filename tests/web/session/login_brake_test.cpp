#include "web/session/login_brake.hpp"

#include <gtest/gtest.h>

namespace pernu::web {
namespace {

using namespace std::chrono_literals;
using Clock = LoginBrake::Clock;

LoginBrake::Options small() {
  return {.freeFailures = 2, .firstDelay = 100ms, .maxDelay = 400ms, .forgetAfter = 60s, .maxRemembered = 4};
}

TEST(LoginBrake, FailuresOfANameOrAnAddressEarnGrowingBoundedDelays) {
  LoginBrake brake(small());
  Clock::time_point t0;
  std::vector<long> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(brake.failed("alice", "10.0.0.1", t0 + i * 1s).count());
  EXPECT_EQ(delays, (std::vector<long>{0, 0, 100, 200, 400, 400, 400}));
  // The same address guessing other names is braked by the address; the name alone is not.
  EXPECT_EQ(brake.failed("bob", "10.0.0.1", t0 + 8s).count(), 400);
  EXPECT_EQ(brake.failed("carol", "10.0.0.2", t0 + 8s).count(), 0);
  // Many addresses guessing one name are braked by the name.
  LoginBrake spread(small());
  for (int i = 0; i < 2; ++i) spread.failed("alice", "10.0.1." + std::to_string(i), t0);
  EXPECT_EQ(spread.failed("alice", "10.0.1.9", t0).count(), 100);
}

TEST(LoginBrake, FailuresAreForgottenAfterAWhileAndASuccessClearsTheName) {
  auto options = small();
  options.maxRemembered = 100;
  LoginBrake brake(options);
  Clock::time_point t0;
  for (int i = 0; i < 4; ++i) brake.failed("alice", "a" + std::to_string(i), t0);
  EXPECT_EQ(brake.failed("alice", "x", t0 + 61s).count(), 0) << "a minute after the last failure";
  for (int i = 0; i < 3; ++i) brake.failed("dave", "b" + std::to_string(i), t0 + 62s);
  brake.succeeded("dave");
  EXPECT_EQ(brake.failed("dave", "c", t0 + 63s).count(), 0);
  // A token login has no name: only its address counts.
  for (int i = 0; i < 2; ++i) brake.failed("", "10.9.9.9", t0);
  EXPECT_EQ(brake.failed("", "10.9.9.9", t0).count(), 100);
  EXPECT_EQ(brake.failed("", "10.9.9.8", t0).count(), 0);
}

// Names beyond what it remembers are not counted, so a flood of names cannot grow its memory; old
// entries make room.
TEST(LoginBrake, RemembersABoundedNumberOfNames) {
  LoginBrake brake(small());
  Clock::time_point t0;
  for (int i = 0; i < 4; ++i) brake.failed("user" + std::to_string(i), "addr" + std::to_string(i), t0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(brake.failed("new", "other" + std::to_string(i), t0).count(), 0);
  for (int i = 0; i < 2; ++i) brake.failed("new", "later" + std::to_string(i), t0 + 61s);
  EXPECT_EQ(brake.failed("new", "later9", t0 + 61s).count(), 100) << "expired entries were dropped for it";
}

}  // namespace
}  // namespace pernu::web
