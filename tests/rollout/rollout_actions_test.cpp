#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/shared_errors.hpp"
#include "rollout/actions.hpp"
#include "rollout/driver.hpp"
#include "rollout/substitutes.hpp"
#include "support/served_store.hpp"
#include "support/unreachable_db.hpp"

namespace pernu::rollout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

AuditEntry by(const std::string& user) { return {.Actor = user, .Via = "token", .Address = "127.0.0.1"}; }

Proposal proposal(std::string text, std::vector<int> waves = {50, 100}, std::string soak = "0s") {
  Proposal p;
  p.tmpl = {.Label = "relays", .Priority = 1, .Key = "options.relaysEnabled", .Op = "set", .Template = text};
  p.waves = std::move(waves);
  p.soak = std::move(soak);
  return p;
}

// A store with four devices tagged "lab" (and one untagged), and template 1 on "lab".
struct Fleet {
  Fleet() {
    for (const char* id : {"A", "B", "C", "D", "E"}) store->SetDevice({.DeviceID = id});
    for (const char* id : {"A", "B", "C", "D"}) store->SetDeviceTag(id, "lab");
    store->SetDeviceTag("E", "office");
    templateID = *store->SetTemplate({.Label = "relays", .Priority = 1, .Key = "options.relaysEnabled", .Op = "set",
                                      .Template = "false"});
    store->SetTemplateTag(templateID, "lab");
  }
  std::vector<std::string> lastActions(size_t n) {
    auto entries = store->ListAudit({.limit = n});
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.Action + " " + e.Target + " by " + e.Actor);
    return out;
  }
  // What the pollers and the pusher would store of a device that took its configuration.
  void healthy(const std::string& id) {
    store->SetDeviceError(id, Error());
    store->SetDeviceConfig(id, "generated", R"({"options":{}})", true);
    store->SetDeviceConfig(id, "pushed", R"({"options":{}})", true);
    store->SetDeviceConfig(id, "polled", R"({"options":{}})", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store->SetDeviceStatus({.Device = id});
  }
  testing::ServedStore served;
  std::shared_ptr<ramDB> store = served.store;
  int64_t templateID = 0;
};

TEST(RolloutProposal, ChecksTheBody) {
  struct Case {
    const char* body;
    const char* error;  // "" when taken
  } cases[] = {
      {R"({"key":"options.x","op":"set","template":"1"})", ""},
      {R"({"key":"options.x","op":"set","template":"1","waves":[5,100],"soak":"1h"})", ""},
      {R"([1])", "the body is not a JSON object"},
      {R"({"key":"options.x","op":"move","template":"1"})", "op: \"move\" is neither set nor remove"},
      {R"({"key":"options.x","op":"set","template":"1","waves":"10,100"})", "waves: a list of percentages"},
      {R"({"key":"options.x","op":"set","template":"1","waves":[10.5,100]})", "waves: whole percentages"},
      {R"({"key":"options.x","op":"set","template":"1","waves":[10,90]})", "waves: the last wave must be 100"},
      {R"({"key":"options.x","op":"set","template":"1","soak":"soon"})", "soak: \"soon\" is not a duration"},
      {R"({"key":"options.x","op":"set","template":"1","soak":5})", "soak: a duration"},
      {R"({"key":"options.x","op":"set","template":"1","tags":[".."]})", "tags: a tag cannot be \".\" or \"..\""},
  };
  std::string longTag(256, 't');
  auto tooLong = proposalOf(R"({"key":"k","op":"set","template":"1","tags":[")" + longTag + R"("]})");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "tags: tag length 256 exceeds maximum 255: bad request");
  for (const auto& c : cases) {
    auto p = proposalOf(c.body);
    if (*c.error == 0) {
      EXPECT_TRUE(p) << c.body << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p) << c.body;
      EXPECT_TRUE(p.error().is(errors::badRequest())) << c.body;
      EXPECT_THAT(p.error().text(), HasSubstr(c.error)) << c.body;
    }
  }
  auto defaults = proposalOf(R"({"key":"k","op":"set","template":"1","tags":[" b","a","b",""]})");
  ASSERT_TRUE(defaults);
  EXPECT_THAT(defaults->waves, ElementsAre(1, 10, 50, 100));
  EXPECT_EQ(defaults->soak, "10m");
  EXPECT_TRUE(defaults->tagsGiven);
  EXPECT_THAT(defaults->tmpl.Tags, ElementsAre("a", "b"));
}

TEST(Rollouts, TakeTheDevicesOfTheTagsBeforeAndAfterOneActiveRolloutATemplate) {
  Fleet f;
  auto p = proposal("true");
  p.tmpl.Tags = {"office"};
  p.tagsGiven = true;
  auto started = startRollout(*f.store, f.templateID, p, by("ann"));
  ASSERT_TRUE(started) << started.error().text();
  std::vector<std::string> covered;
  for (const auto& w : started->waves) {
    for (const auto& d : w.devices) covered.push_back(d.deviceID);
  }
  std::sort(covered.begin(), covered.end());
  EXPECT_THAT(covered, ElementsAre("A", "B", "C", "D", "E"));
  EXPECT_EQ(started->state, State::running);
  EXPECT_EQ(started->previous.Template, "false");
  EXPECT_THAT(started->proposed.Tags, ElementsAre("office"));
  EXPECT_EQ(f.store->GetTemplate(f.templateID)->Template, "false") << "the template waits for the last wave";
  EXPECT_THAT(f.lastActions(1), ElementsAre("rollout.created " + std::to_string(started->id) + " by ann"));

  auto second = startRollout(*f.store, f.templateID, proposal("true"), by("bob"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errors::conflict()));
  Error refused = refuseWhileRollingOut(*f.store, f.templateID);
  EXPECT_TRUE(refused.is(errors::conflict()));
  EXPECT_THAT(refused.text(), HasSubstr("is being rolled out"));

  auto unknown = startRollout(*f.store, 99, proposal("true"), by("ann"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(errors::notFound()));

  ASSERT_TRUE(act(*f.store, started->id, Action::abort, by("ann")));
  EXPECT_FALSE(refuseWhileRollingOut(*f.store, f.templateID)) << "an ended rollout holds nothing";
  EXPECT_TRUE(startRollout(*f.store, f.templateID, proposal("true"), by("bob"))) << "a retry may start";
}

TEST(Rollouts, ActionsFollowTheState) {
  Fleet f;
  auto id = startRollout(*f.store, f.templateID, proposal("true"), by("ann"))->id;
  struct Step {
    Action action;
    const char* outcome;  // the state after, or the conflict's text
  } steps[] = {
      {Action::resume, "the rollout is running, not paused"},
      {Action::pause, "paused"},
      {Action::pause, "the rollout is paused, not running"},
      {Action::resume, "running"},
      {Action::rollback, "rolledBack"},
      {Action::rollback, "the rollout is rolledBack"},
      {Action::abort, "the rollout is rolledBack"},
      {Action::resume, "the rollout is rolledBack, not paused"},
  };
  for (const auto& s : steps) {
    auto done = act(*f.store, id, s.action, by("ann"));
    if (done) {
      EXPECT_EQ(stateName(done->state), s.outcome);
    } else {
      EXPECT_TRUE(done.error().is(errors::conflict())) << done.error().text();
      EXPECT_THAT(done.error().text(), HasSubstr(s.outcome));
    }
  }
  EXPECT_THAT(f.lastActions(4), ElementsAre("rollout.rolledBack " + std::to_string(id) + " by ann",
                                            "rollout.resumed " + std::to_string(id) + " by ann",
                                            "rollout.paused " + std::to_string(id) + " by ann",
                                            "rollout.created " + std::to_string(id) + " by ann"));
  EXPECT_TRUE(act(*f.store, 77, Action::pause, by("ann")).error().is(errors::notFound()));
}

TEST(Rollouts, AChangeMadeSinceItWasReadIsNotOverwritten) {
  Fleet f;
  auto read = startRollout(*f.store, f.templateID, proposal("true"), by("ann"));
  ASSERT_TRUE(act(*f.store, read->id, Action::pause, by("bob")));
  Plan stale = *read;
  stale.reason = "the driver's view";
  auto set = f.store->SetRollout(stale.record());
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is(errors::conflict()));
  EXPECT_EQ(readPlan(*f.store, read->id)->state, State::paused);
}

// The driver over the store: a round starts a wave, a healthy wave passes, the next starts, a
// device with new folder errors pauses it, and the last wave's pass stores the template.
TEST(RolloutDriver, MovesWaveByWavePausesOnAFailedGateAndCompletes) {
  Fleet f;
  auto substitutes = std::make_shared<rolloutSubstitutes>();
  rolloutDriver driver(f.store, std::make_shared<configStatusRegistry>(), substitutes,
                       rolloutDriver::Settings{.holder = "here"});
  auto id = startRollout(*f.store, f.templateID, proposal("true", {25, 50, 100}), by("ann"))->id;
  ASSERT_FALSE(driver.round(Time::now()));
  auto plan = *readPlan(*f.store, id);
  ASSERT_TRUE(plan.waves[0].startedAt);
  ASSERT_EQ(plan.waves[0].devices.size(), 1u);
  std::string first = plan.waves[0].devices[0].deviceID;
  EXPECT_EQ(plan.waves[0].devices[0].status, "pending") << "not polled yet: offline";
  auto put = substitutes->forDevice(first, {"lab"}, {*f.store->GetTemplate(f.templateID)});
  ASSERT_EQ(put.templates.size(), 1u);
  EXPECT_EQ(put.templates[0].Template, "true") << "the first wave's device gets the new version";
  EXPECT_EQ(put.key, "rollout " + std::to_string(id) + ";");
  std::string later = plan.waves[2].devices[0].deviceID;
  EXPECT_EQ(substitutes->forDevice(later, {"lab"}, {*f.store->GetTemplate(f.templateID)}).templates[0].Template,
            "false");

  f.healthy(first);
  ASSERT_FALSE(driver.round(Time::now()));
  plan = *readPlan(*f.store, id);
  EXPECT_EQ(plan.waves[0].gate, "passed");
  EXPECT_EQ(plan.wave, 1u);
  ASSERT_TRUE(plan.waves[1].startedAt);
  std::string second = plan.waves[1].devices[0].deviceID;

  f.healthy(second);
  f.store->SetDeviceFolderErrors({.Device = second, .Folder = "photos", .Errors = {{"denied", "a.jpg"}}});
  ASSERT_FALSE(driver.round(Time::now()));
  plan = *readPlan(*f.store, id);
  EXPECT_EQ(plan.state, State::paused);
  EXPECT_TRUE(plan.gateFailed);
  EXPECT_EQ(plan.reason, "wave 2: 1 device failed the health gate; " + second + ": folder errors: 1 (0 before)");
  EXPECT_FALSE(plan.waves[2].startedAt) << "the third wave never starts";
  EXPECT_THAT(gateProblems({plan}), ElementsAre(std::pair{"rollout " + std::to_string(id),
                                                          "rollout " + std::to_string(id) + " of template " +
                                                              std::to_string(f.templateID) + " paused: " +
                                                              plan.reason}));
  EXPECT_THAT(f.lastActions(1), ElementsAre("rollout.paused " + std::to_string(id) + " by rollout"));

  // Fixed, resumed: the device is judged afresh (its errors before its wave are what they were).
  f.store->SetDeviceFolderErrors({.Device = second, .Folder = "photos"});
  ASSERT_TRUE(act(*f.store, id, Action::resume, by("ann")));
  ASSERT_FALSE(driver.round(Time::now()));
  plan = *readPlan(*f.store, id);
  EXPECT_EQ(plan.state, State::running);
  EXPECT_EQ(plan.wave, 2u);
  for (const auto& d : plan.waves[2].devices) f.healthy(d.deviceID);
  ASSERT_FALSE(driver.round(Time::now()));
  plan = *readPlan(*f.store, id);
  EXPECT_EQ(plan.state, State::completed);
  EXPECT_EQ(f.store->GetTemplate(f.templateID)->Template, "true");
  EXPECT_THAT(f.lastActions(2), ElementsAre("rollout.completed " + std::to_string(id) + " by rollout",
                                            "template.changed " + std::to_string(f.templateID) + " by rollout"));
  EXPECT_TRUE(substitutes->forDevice(first, {"lab"}, {}).key.empty()) << "nothing put in place any more";

  // Rolled back after it completed: the template as it was, as one of its versions.
  auto back = act(*f.store, id, Action::rollback, by("ann"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->state, State::rolledBack);
  EXPECT_EQ(f.store->GetTemplate(f.templateID)->Template, "false");
  EXPECT_THAT(f.lastActions(1), ElementsAre("template.restored " + std::to_string(f.templateID) + " by ann"));
}

// Another server holds the lease: nothing is read, nothing written.
class LeaseHeldElsewhere : public testing::UnreachableDb {
 public:
  Result<bool> TakeLease(const std::string&, const std::string&, Duration) override { return false; }
};

TEST(RolloutDriver, LeavesTheRolloutsToTheLeaseHolder) {
  rolloutDriver driver(std::make_shared<LeaseHeldElsewhere>(), std::make_shared<configStatusRegistry>(),
                       std::make_shared<rolloutSubstitutes>(), rolloutDriver::Settings{.holder = "here"});
  EXPECT_FALSE(driver.round(Time::now())) << "a read would have failed";
}

TEST(RolloutSubstitutes, PutTheProposedVersionInPlaceForTheDevicesReached) {
  Plan plan;
  plan.id = 4;
  plan.state = State::running;
  plan.proposed = {.ID = 9, .Template = "new", .Tags = {"office"}};
  plan.waves = {Wave{.startedAt = Time::now(), .devices = {{.deviceID = "A"}, {.deviceID = "B"}}},
                Wave{.devices = {{.deviceID = "C"}}}};
  rolloutSubstitutes s;
  s.update({plan});
  Template stored{.ID = 9, .Template = "old", .Tags = {"lab"}};
  Template other{.ID = 3, .Template = "other"};
  struct Case {
    const char* device;
    std::vector<std::string> tags;
    std::vector<std::string> texts;
    const char* key;
  } cases[] = {
      {"A", {"lab", "office"}, {"other", "new"}, "rollout 4;"},
      {"B", {"lab"}, {"other"}, "rollout 4;"},  // its tag left the template
      {"C", {"lab"}, {"other", "old"}, ""},     // its wave has not begun
  };
  for (const auto& c : cases) {
    std::vector<Template> templates{other};
    if (std::find(c.tags.begin(), c.tags.end(), "lab") != c.tags.end()) templates.push_back(stored);
    auto put = s.forDevice(c.device, c.tags, templates);
    std::vector<std::string> texts;
    for (const auto& t : put.templates) texts.push_back(t.Template);
    EXPECT_EQ(texts, c.texts) << c.device;
    EXPECT_EQ(put.key, c.key) << c.device;
  }
  plan.state = State::paused;
  s.update({plan});
  EXPECT_EQ(s.forDevice("A", {"office"}, {}).key, "rollout 4;") << "a paused rollout keeps what it reached";
  plan.state = State::aborted;
  s.update({plan});
  EXPECT_EQ(s.forDevice("A", {"office"}, {}).key, "");
}

}  // namespace
}  // namespace pernu::rollout
