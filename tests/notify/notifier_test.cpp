/*
 * Runs the notifier round by round against an in-memory store and records what it tells.
 * SwitchedStore stands between the two and can stop answering or refuse the lease, while the tests
 * go on changing the data directly in the store behind it. Each round moves a simulated clock by
 * ten seconds and the group wait is zero, so a change is told in the round that finds it. Restarts
 * and a second server are played by building further notifiers over the same data, which leaves
 * them just the kept state to go on from.
 */
#include "notify/notifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/served_store.hpp"
#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The in-memory store for what the notifier reads and writes, until it is told to stop answering.
class SwitchedStore : public testing::UnreachableDb {
 public:
  explicit SwitchedStore(std::shared_ptr<db> inner) : inner_(std::move(inner)) {}
  bool answering = true;
  // False stands for another server holding the lease. That is a normal answer and not an error,
  // unlike a store that does not answer.
  bool leaseFree = true;

  Result<bool> TakeLease(const std::string& n, const std::string& h, Duration t) override {
    // Comes before the lease check, since a store that is down cannot say who holds the lease.
    if (!answering) return down();
    if (!leaseFree) return false;
    return inner_->TakeLease(n, h, t);
  }
  Result<std::vector<NotificationRule>> ListNotificationRules() override { return up(&db::ListNotificationRules); }
  Result<std::map<int64_t, std::string>> ListNotificationStates() override { return up(&db::ListNotificationStates); }
  // Takes arguments and returns a plain Error, so it cannot go through up like the reads.
  Error SetNotificationState(int64_t id, const std::string& s) override {
    return answering ? inner_->SetNotificationState(id, s) : down();
  }
  Result<std::vector<Device>> ListDevices() override { return up(&db::ListDevices); }
  Result<std::vector<DeviceError>> ListDeviceErrors() override { return up(&db::ListDeviceErrors); }
  Result<FolderErrorCounts> CountDeviceFolderErrors() override { return up(&db::CountDeviceFolderErrors); }
  Result<std::vector<DeviceSeen>> ListDevicesSeen() override { return up(&db::ListDevicesSeen); }
  Result<std::vector<FolderLabel>> ListFolders() override { return up(&db::ListFolders); }
  Result<FolderSyncStates> ListFolderSyncStates() override { return up(&db::ListFolderSyncStates); }

 private:
  // Does a read without arguments, given as a pointer to a member of db. The call through the
  // pointer is still virtual and reaches the inner store's own method. A further read the notifier
  // comes to need must be overridden above in the same way, or the base class answers it.
  template <class T>
  Result<T> up(Result<T> (db::*read)()) {
    if (!answering) return down();
    return ((*inner_).*read)();
  }
  std::shared_ptr<db> inner_;
};

struct Fixture {
  Fixture() {
    served.store->SetDevice({.DeviceID = "A", .Label = "nas"});
    served.store->SetDevice({.DeviceID = "B"});
  }
  // A notifier of its own (as after a restart), every notification written as "state subjects".
  std::unique_ptr<notifier> started() {
    // The callback keeps a pointer to this fixture, so the fixture must outlive the notifier. The
    // tests declare the fixture first, which destroys it last.
    return std::make_unique<notifier>(
        store, std::make_shared<configStatusRegistry>(),
        [this](Notification n) {
          std::string line = n.rule.Label + " " + n.state;
          for (const auto& s : n.subjects) line += " " + s.id;
          told.push_back(line);
        },
        notifier::Settings{.groupWait = Duration::zero(), .holder = "test"}, nullptr);
  }
  std::vector<std::string> round(notifier& n) {
    // Cleared first, so that an expectation covers what this round told and nothing from earlier
    // ones.
    told.clear();
    now = now.addSeconds(10);
    n.round(now);
    return told;
  }
  // Must stay declared before store, whose initializer reads it.
  testing::ServedStore served;
  std::shared_ptr<SwitchedStore> store = std::make_shared<SwitchedStore>(served.store);
  std::vector<std::string> told;
  Time now = Time::now();
};

TEST(Notifier, FiresOnceKeepsItAcrossARestartAndResolves) {
  Fixture f;
  f.served.store->SetNotificationRule({.Label = "down", .Condition = "offline", .Webhook = "http://h/"});
  auto n = f.started();
  EXPECT_THAT(f.round(*n), IsEmpty());  // nothing polled yet
  f.served.store->SetDeviceError("A", Error::make("refused"));
  // An empty error records that B was reached without trouble. B is polled from here on but not
  // offline, so only A fires.
  f.served.store->SetDeviceError("B", Error());
  EXPECT_THAT(f.round(*n), ElementsAre("down firing A"));
  EXPECT_THAT(f.round(*n), IsEmpty());
  // The new notifier shares nothing with the old one except the store. It can know that A was told
  // only from the state kept there.
  n = f.started();
  EXPECT_THAT(f.round(*n), IsEmpty()) << "told before the restart";
  f.served.store->SetDeviceError("A", Error());
  EXPECT_THAT(f.round(*n), ElementsAre("down resolved A"));
  EXPECT_THAT(f.round(*n), IsEmpty());
}

TEST(Notifier, AServerRuleTellsOfAStoreThatStopsAnsweringOnceAndOfItsReturn) {
  Fixture f;
  // Stored first and so given the lower ID, which decides the order of the two lines when both
  // rules tell in one round.
  f.served.store->SetNotificationRule({.Label = "server", .Condition = "server", .Webhook = "http://h/"});
  f.served.store->SetNotificationRule({.Label = "down", .Condition = "offline", .Webhook = "http://h/"});
  f.served.store->SetDeviceError("A", Error::make("refused"));
  auto n = f.started();
  EXPECT_THAT(f.round(*n), ElementsAre("down firing A"));
  f.store->answering = false;
  // The lease cannot be taken from a store that is down, yet the server rule still has to fire.
  // The offline rule stays silent: without device data it can neither fire nor resolve.
  EXPECT_THAT(f.round(*n), ElementsAre("server firing database"));
  EXPECT_THAT(f.round(*n), IsEmpty());
  // Written behind the switch, so the change is in the data but the notifier cannot read it until
  // the store answers again.
  f.served.store->SetDeviceError("A", Error());  // meanwhile, unseen
  f.store->answering = true;
  EXPECT_THAT(f.round(*n), ElementsAre("server resolved database", "down resolved A"));  // rules in ID order
  EXPECT_THAT(f.round(*n), IsEmpty());
}

TEST(Notifier, AStoreThatDoesNotAnswerAtStartFiresNothingTwice) {
  Fixture f;
  f.served.store->SetNotificationRule({.Label = "down", .Condition = "offline", .Webhook = "http://h/"});
  f.served.store->SetDeviceError("A", Error::make("refused"));
  auto before = f.started();
  EXPECT_THAT(f.round(*before), ElementsAre("down firing A"));
  f.store->answering = false;
  // Starts while the store is down, so it knows neither the rules nor what the first notifier
  // told.
  auto n = f.started();
  EXPECT_THAT(f.round(*n), IsEmpty());  // no rules known: nothing to tell
  f.store->answering = true;
  // The notifier must read the kept states before it judges the rules. If it began with an empty
  // state once the store answered, A would fire a second time.
  EXPECT_THAT(f.round(*n), IsEmpty()) << "the kept state says A was told";
}

TEST(Notifier, AServerWithoutTheLeaseSendsNothing) {
  Fixture f;
  f.served.store->SetNotificationRule({.Label = "down", .Condition = "offline", .Webhook = "http://h/"});
  f.served.store->SetDeviceError("A", Error::make("refused"));
  f.store->leaseFree = false;
  auto n = f.started();
  EXPECT_THAT(f.round(*n), IsEmpty());
  // No state may be kept either. A state saying A was told would keep the server that gets the
  // lease from ever telling it.
  EXPECT_TRUE(f.served.store->ListNotificationStates()->empty());
  f.store->leaseFree = true;
  // Nothing was lost while waiting: the first round with the lease tells what still holds.
  EXPECT_THAT(f.round(*n), ElementsAre("down firing A"));
}

// Two servers over one store, the lease moving between them: a server that had it once and has it
// again goes on from what the other kept, telling nothing twice.
TEST(Notifier, AServerThatHadTheLeaseBeforeTellsNothingTheOtherTold) {
  Fixture f;
  f.served.store->SetNotificationRule({.Label = "server", .Condition = "server", .Webhook = "http://h/"});
  // Has switches of its own over the same data, so each server can have or lack the lease
  // independently.
  auto other = std::make_shared<SwitchedStore>(f.served.store);
  bool failing = true;
  // Reads the flag by reference at each call, so both notifiers see the problem end at the same
  // moment.
  auto problems = [&] {
    return failing ? std::vector<Subject>{{"snapshot", "disk full", std::nullopt}} : std::vector<Subject>();
  };
  std::vector<std::string> told;
  auto make = [&](std::shared_ptr<db> store, const char* holder) {
    return std::make_unique<notifier>(
        store, std::make_shared<configStatusRegistry>(),
        [&told, holder](Notification n) { told.push_back(std::string(holder) + " " + n.state); },
        notifier::Settings{.groupWait = Duration::zero(), .holder = holder}, problems);
  };
  auto a = make(f.store, "a"), b = make(other, "b");
  Time now = Time::now();
  // Both servers share one clock, and it moves on with each round of either.
  auto round = [&](notifier& n) { n.round(now = now.addSeconds(10)); };
  other->leaseFree = false;
  round(*a);
  round(*b);
  // The lease passes to b as the problem ends. Having told nothing itself, b can know that there
  // is something to resolve only from the state a kept.
  f.store->leaseFree = false;
  other->leaseFree = true;
  failing = false;
  round(*a);
  round(*b);
  // The lease goes back to a, whose own memory still says firing. It has to read the state again,
  // or it would tell the resolution a second time.
  other->leaseFree = false;
  f.store->leaseFree = true;
  round(*a);
  round(*a);
  EXPECT_THAT(told, ElementsAre("a firing", "b resolved"));
}

}  // namespace
}  // namespace pernu
