// How long the impact preview of one template change takes over a fleet: N devices (default
// 10,000), each with a real device's configuration and ten folders, all carrying the tag the 50
// templates are for (options set, folders relabelled and removed); the change is to one of them.
//
// usage: impact_bench [DEVICES] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "engine/template_impact.hpp"
#include "storage/memory/ram_db.hpp"

using namespace pernu;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto sample = readFile(std::string(PERNU_SOURCE_DIR) + "/bench/fleet/samples/syncthing-system-config.json");
  if (!sample) {
    std::fprintf(stderr, "%s\n", sample.error().text().c_str());
    return 1;
  }
  auto config = nlohmann::json::parse(*sample);
  for (int f = 0; f < 10; ++f) {
    config["folders"].push_back({{"id", "folder-" + std::to_string(f)}, {"label", "F"}, {"devices", nlohmann::json::array()}});
  }
  std::string text = config.dump();

  auto store = ramDB::open({});
  std::thread loop([store] { store->serveOnThisThread(); });
  for (int i = 0; i < devices; ++i) {
    std::string id = "DEVICE-" + std::to_string(i);
    store->SetDevice({.DeviceID = id});
    store->SetDeviceTag(id, "fleet");
    store->SetDeviceConfig(id, "polled", text, false);
  }
  int64_t changed = 0;
  for (int t = 0; t < 50; ++t) {
    Template tmpl{.Label = "t" + std::to_string(t), .Priority = t, .Op = "set"};
    if (t % 3 == 0) {
      tmpl.Key = "options.maxRecvKbps";
      tmpl.Template = std::to_string(t);
    } else if (t % 3 == 1) {
      tmpl.Key = "folders.folder-" + std::to_string(t % 10) + ".label";
      tmpl.Template = "\"{{ MyID }} " + std::to_string(t) + "\"";
    } else {
      tmpl.Key = "options.minHomeDiskFree.value";
      tmpl.Template = std::to_string(t % 7);
    }
    int64_t id = *store->SetTemplate(tmpl);
    store->SetTemplateTag(id, "fleet");
    if (t == 49) changed = id;
  }
  TemplateChange change{TemplateChange::Kind::set, *store->GetTemplate(changed)};
  change.tmpl.Template = "\"renamed {{ MyID }}\"";
  // First as a fleet whose pushers have not run, then as one whose generated configurations are
  // stored and current (the usual case: only the changed side is generated).
  for (const char* fleet : {"nothing generated yet", "generations stored"}) {
    if (fleet[0] == 'g') {
      for (int i = 0; i < devices; ++i) store->SetDeviceConfig("DEVICE-" + std::to_string(i), "generated", text, true);
    }
    std::vector<double> seconds;
    int64_t devicesChanged = 0;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      auto impact = templateImpact(*store, change);
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!impact) {
        std::fprintf(stderr, "%s\n", impact.error().text().c_str());
        return 1;
      }
      devicesChanged = impact->changed;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s: %d devices x 50 templates, %lld change: median %.2f s, fastest %.2f s (%d rounds; %zu-byte "
                "configurations)\n",
                fleet, devices, static_cast<long long>(devicesChanged), seconds[seconds.size() / 2], seconds[0], rounds,
                text.size());
  }
  store->Stop();
  loop.join();
}
