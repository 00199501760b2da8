// Time and allocations of one configuration generation: 50 templates (set on deep keys, remove,
// and range over AllDevices with 1,000 devices in the store) applied in turn to a 1 MB
// configuration of 1,000 folders shared with 20 devices each, and the result encoded as stored.
//
// usage: templates_bench [DEVICES_IN_STORE] [ROUNDS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/config_text.hpp"
#include "storage/memory/ram_db.hpp"
#include "templates/render.hpp"

namespace {
// Builds a configuration text once, fills an in-memory store with devices, then times decoding,
// template application and encoding separately in each round. The replaced global operator new
// feeds this counter, and main takes its difference around a round, so work on the store's thread
// counts as well. The store must be served on its own thread before devices are set, and stopped
// before that thread is joined.
std::atomic<uint64_t> allocations{0};
}

// Replacing the global operator counts allocations made inside the libraries too. Relaxed ordering
// is enough because the counter orders no other data.
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace pernu;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

json configuration(int folders, int sharedWith) {
  // A braced list holding one string becomes a JSON array, so listenAddresses is ["default"],
  // while pairs that start with a string become object members.
  json config = {{"version", 37}, {"options", {{"maxSendKbps", 0}, {"listenAddresses", {"default"}}}}};
  json devices = json::array();
  for (int d = 0; d < sharedWith; ++d) {
    devices.push_back({{"deviceID", "PEER-" + std::to_string(d)},
                       {"name", "peer " + std::to_string(d)},
                       {"addresses", {"dynamic"}},
                       {"compression", "metadata"}});
  }
  config["devices"] = devices;
  json list = json::array();
  for (int f = 0; f < folders; ++f) {
    json shared = json::array();
    for (int d = 0; d < sharedWith; ++d) shared.push_back({{"deviceID", "PEER-" + std::to_string(d)}, {"encryptionPassword", ""}});
    list.push_back({{"id", "folder-" + std::to_string(f)},
                    {"label", "Folder " + std::to_string(f)},
                    {"path", "/data/folder-" + std::to_string(f)},
                    {"type", "sendreceive"},
                    {"rescanIntervalS", 3600},
                    {"devices", shared}});
  }
  config["folders"] = list;
  return config;
}

// The five kinds take turns, ten templates each, with priorities rising in the order they are
// built.
std::vector<Template> benchTemplates() {
  std::vector<Template> out;
  for (int i = 0; i < 50; ++i) {
    Template t;
    t.ID = i + 1;
    t.Priority = i;
    t.Op = "set";
    switch (i % 5) {
      case 0:
        // With i = 0, 5, ... 45 this picks folders 0, 85, ... 765, none of which the remove
        // templates below delete.
        t.Key = "folders.folder-" + std::to_string(i * 17 % 1000) + ".rescanIntervalS";
        t.Template = std::to_string(60 + i);
        break;
      case 1:
        t.Key = "options.maxSendKbps";
        t.Template = "{{if eq MyID \"DEVICE-1\"}}100{{else}}200{{end}}";
        break;
      case 2:
        t.Op = "remove";
        // With i = 2, 7, ... 47 this removes ten different folders, such as 62 for i = 2 and 147
        // for i = 37 (1147 % 1000). It never picks folder-999, which the name template below looks
        // up.
        t.Key = "folders.folder-" + std::to_string(i * 31 % 1000);
        break;
      case 3:
        t.Key = "options.listenAddresses";
        // Each pass of the range writes a comma, so the rendered list ends with one before the
        // bracket and is not strict JSON.
        t.Template = "[{{range AllDevices}}\"tcp://{{.Address}}\",\n{{end}}]";
        break;
      default:
        // i % 20 gives only 4, 9, 14 and 19 here, so several templates rename the same peer.
        t.Key = "devices.PEER-" + std::to_string(i % 20) + ".name";
        t.Template = "\"{{printf \"%s-%d\" MyID (len (index .Current.folders \"folder-999\").devices)}}\"";
        break;
    }
    out.push_back(t);
  }
  return out;
}

int main(int argc, char** argv) {
  int storeDevices = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  auto store = ramDB::open({});
  std::thread loop([store] { store->serveOnThisThread(); });
  for (int i = 0; i < storeDevices; ++i) {
    Device d;
    d.DeviceID = "DEVICE-" + std::to_string(i);
    // The remainder keeps the last octet within 0 to 249, so addresses repeat from the 251st
    // device on.
    d.APIAddress = "10.0.0." + std::to_string(i % 250);
    d.APIPort = 8384;
    store->SetDevice(d);
  }
  const std::string polled = configurationText(configuration(1000, 20));
  auto selected = benchTemplates();
  std::printf("configuration %.2f MB, %zu templates, %d devices in the store\n", polled.size() / 1e6,
              selected.size(), storeDevices);

  double totalMs = 0, worstMs = 0, parseMs = 0, applyMs = 0, encodeMs = 0;
  uint64_t totalAllocations = 0;
  size_t generatedSize = 0;
  for (int r = 0; r < rounds; ++r) {
    uint64_t before = allocations.load();
    auto t0 = Clock::now();
    // Templates change the configuration in place, so each round decodes the same text afresh.
    json config = json::parse(polled);
    auto t1 = Clock::now();
    if (Error e = templates::applyTemplates(selected, config, *store, "DEVICE-1")) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
    auto t2 = Clock::now();
    std::string generated = configurationText(config);
    auto t3 = Clock::now();
    generatedSize = generated.size();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    double total = ms(t0, t3);
    totalMs += total;
    worstMs = std::max(worstMs, total);
    parseMs += ms(t0, t1);
    applyMs += ms(t1, t2);
    encodeMs += ms(t2, t3);
    totalAllocations += allocations.load() - before;
  }
  std::printf("per device: %.1f ms mean (decode %.1f, apply %.1f, encode %.1f), %.1f ms worst, %.0f allocations\n",
              totalMs / rounds, parseMs / rounds, applyMs / rounds, encodeMs / rounds, worstMs,
              double(totalAllocations) / rounds);
  std::printf("generated %.2f MB\n", generatedSize / 1e6);
  // The join waits for the serving loop to end, so the loop has to be told to stop first.
  store->Stop();
  loop.join();
}
