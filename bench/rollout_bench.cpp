// The rollout driver's rounds over a fleet in the in-memory store: a rollout of a template on
// every device, half in the first wave, judged once every device was pushed and polled.
//
// usage: rollout_bench [DEVICES]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "rollout/actions.hpp"
#include "rollout/driver.hpp"
#include "support/served_store.hpp"

using namespace pernu;

// Fills the store with tagged devices holding no error, starts a rollout that turns a setting from
// false to true, and calls the driver's round by hand four times, printing how long each took. The
// rounds depend on one another through the store: between them the benchmark itself writes the
// configurations and statuses, so the order of the steps decides what each round measures. A
// rollout that can't be started ends the run with status 1.
int main(int argc, char** argv) {
  int n = argc > 1 ? std::stoi(argv[1]) : 10000;
  testing::ServedStore served;
  auto& store = *served.store;
  const std::string config = R"({"options":{"relaysEnabled":true},"folders":[],"devices":[]})";
  for (int i = 0; i < n; ++i) {
    std::string id = "DEVICE-" + std::to_string(i);
    store.SetDevice({.DeviceID = id});
    store.SetDeviceTag(id, "fleet");
    store.SetDeviceError(id, Error());
  }
  int64_t tmpl = *store.SetTemplate({.Priority = 1, .Key = "options.relaysEnabled", .Op = "set", .Template = "false"});
  store.SetTemplateTag(tmpl, "fleet");
  rollout::Proposal p;
  p.tmpl = {.Priority = 1, .Key = "options.relaysEnabled", .Op = "set", .Template = "true"};
  // The percentages are cumulative: of 10000 devices the first wave takes 5000 and the second the
  // other 5000.
  p.waves = {50, 100};
  p.soak = "0s";
  auto plan = rollout::startRollout(store, tmpl, p, {.Actor = "bench"});
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().text().c_str());
    return 1;
  }
  rollout::rolloutDriver driver(served.store, std::make_shared<configStatusRegistry>(),
                                std::make_shared<rollout::rolloutSubstitutes>(), {.holder = "bench"});
  auto timed = [&](const char* what) {
    auto start = std::chrono::steady_clock::now();
    Error e = driver.round(Time::now());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A failed round only has its error printed beside its time; the run goes on to the next step.
    std::printf("%-52s %8.1f ms%s\n", what, ms, e ? (" " + e.text()).c_str() : "");
  };
  // What the pushers and the pollers would store of every device.
  auto pushedAndPolled = [&] {
    for (int i = 0; i < n; ++i) {
      std::string id = "DEVICE-" + std::to_string(i);
      // The same text under the three names leaves no difference between what was generated,
      // pushed and polled.
      store.SetDeviceConfig(id, "generated", config, true);
      store.SetDeviceConfig(id, "pushed", config, true);
      store.SetDeviceConfig(id, "polled", config, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < n; ++i) store.SetDeviceStatus({.Device = "DEVICE-" + std::to_string(i)});
  };
  std::printf("%d devices\n", n);
  timed("round starting wave 1 (half of them)");
  timed("round judging wave 1, all waiting");
  // A fresh object, not the one the driver holds, so the refresh being timed starts with nothing
  // read before.
  rollout::rolloutSubstitutes substitutes;
  auto start = std::chrono::steady_clock::now();
  substitutes.refresh(store);
  std::printf("%-52s %8.1f ms\n", "a server's read of the active rollouts (every 2 s)",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  pushedAndPolled();
  timed("round passing wave 1, starting wave 2");
  pushedAndPolled();
  timed("round passing wave 2, completing");
  // Read again from the store, as plan still holds what startRollout returned before the rounds.
  auto done = rollout::readPlan(store, plan->id);
  std::printf("state %s, rollout record %zu bytes\n", std::string(rollout::stateName(done->state)).c_str(),
              done->record().Body.size());
  return 0;
}
