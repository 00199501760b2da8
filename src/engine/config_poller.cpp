#include "engine/config_poller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "core/json_parse.hpp"
#include "core/labeled_service.hpp"
#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/service_naming.hpp"
#include "engine/config_text.hpp"
#include "engine/device_request.hpp"
#include "engine/pusher_reads.hpp"
#include "engine/semaphore.hpp"
#include "storage/at_once.hpp"
#include "templates/render.hpp"

namespace pernu {

using namespace asio::experimental::awaitable_operators;

Result<std::vector<Template>> allDeviceTemplates(db& store, const std::vector<std::string>& tags) {
  std::vector<Template> out;
  for (const auto& tag : tags) {
    auto templates = store.ListTemplatesWithTag(tag);
    if (!templates) return Error::wrap(templates.error(), "get device templates");
    std::move(templates->begin(), templates->end(), std::back_inserter(out));
  }
  return out;
}

std::vector<Template> uniqueSortedTemplates(std::vector<Template> templates) {
  std::stable_sort(templates.begin(), templates.end(),
                   [](const Template& a, const Template& b) { return a.Priority < b.Priority; });
  auto end = std::unique(templates.begin(), templates.end(),
                         [](const Template& a, const Template& b) { return a.ID == b.ID; });
  templates.erase(end, templates.end());
  return templates;
}

bool generationCurrent(Time generatedAt, Time deviceUpdatedAt, Time polledAt, const std::vector<Template>& templates) {
  Time latestTemplate;
  for (const auto& t : templates) {
    if (latestTemplate.before(t.UpdatedAt)) latestTemplate = t.UpdatedAt;
  }
  return deviceUpdatedAt.before(generatedAt) && polledAt.before(generatedAt) && latestTemplate.before(generatedAt);
}

namespace {

// What reading the store and applying the templates came to.
struct Generation {
  enum class Outcome { failed, inOrder, due, generated };
  Outcome outcome = Outcome::inOrder;
  const char* logText = nullptr;  // failed: the log line's text; none: not logged
  Error error;
  std::vector<Template> templates;  // due: those to apply
  std::string generated;
  std::string polled;
  std::string substitutedKey;  // of the substitutes applied
};

// The pushers' store reads past their first two that wait on the blocking pool (PostgreSQL's; the
// in-memory store answers at once), those of devices with tags, go two at a time in the whole
// process, so that a herd of them does not fill the pool ahead of whatever else waits there.
semaphore& pusherPoolReads() {
  static semaphore turns(2);
  return turns;
}

Generation failure(const char* logText, Error error) {
  return {Generation::Outcome::failed, logText, std::move(error), {}, {}, {}, {}};
}

// What the pusher knows of the last generation beside the store: the substitutes it was made with.
struct PusherMemory {
  std::shared_ptr<const templateSubstitutes> substitutes;
  std::string lastKey;
};

// What the device's polled configuration time and tags settle alone: a failure, or nothing to do
// for a device without tags; none when the store must be read further.
std::optional<Generation> settledByFirstReads(const DeviceConfigTimeAndTags& first) {
  if (!first.configTime) return failure(nullptr, first.configTime.error());
  if (!first.tags) return failure("Getting device tags:", first.tags.error());
  if (first.tags->empty()) return Generation();
  return std::nullopt;
}

// Whether a generation is due, and what it takes, from the device's polled configuration time and
// tags on. Reads the store only when those do not settle it, and then point reads only.
Generation inputsFrom(DeviceConfigTimeAndTags first, db& store, const std::string& deviceID,
                      const PusherMemory& memory) {
  if (auto settled = settledByFirstReads(first)) return std::move(*settled);
  const auto& polledAt = first.configTime;
  const auto& tags = first.tags;
  auto all = allDeviceTemplates(store, *tags);
  if (!all) return failure("Getting templates:", all.error());
  templateSubstitutes::Substituted put{std::move(all).value(), {}};
  if (memory.substitutes) put = memory.substitutes->forDevice(deviceID, *tags, std::move(put.templates));
  auto templates = uniqueSortedTemplates(std::move(put.templates));
  // A device whose substitutes changed is generated again even when the times say it is current.
  bool substitutesChanged = put.key != memory.lastKey;
  if (templates.empty() && !substitutesChanged) return {};

  Time generatedAt;  // the zero time when there is no generated configuration
  if (auto generated = store.GetDeviceConfigTime(deviceID, "generated")) generatedAt = *generated;
  auto device = store.GetDevice(deviceID);
  if (!device) return failure("Getting device:", device.error());
  if (!substitutesChanged && generationCurrent(generatedAt, device->UpdatedAt, *polledAt, templates)) return {};
  // A newer text written since its time was read is the one to generate from.
  auto polled = store.GetDeviceConfig(deviceID, "polled");
  if (!polled) return failure(nullptr, polled.error());
  return {Generation::Outcome::due, nullptr, Error(), std::move(templates), {}, std::move(polled->Configuration),
          std::move(put.key)};
}

// The part of a tick that reads the store, one device alone: for a store that answers at once.
// Most pushers find nothing to do; those read the configurations' times, not texts.
Generation readInputs(db& store, const std::string& deviceID, const PusherMemory& memory) {
  DeviceConfigTimeAndTags first;
  first.configTime = store.GetDeviceConfigTime(deviceID, "polled");
  if (first.configTime) first.tags = store.ListDeviceTags(deviceID);
  return inputsFrom(std::move(first), store, deviceID, memory);
}

// Applies the templates of a due generation. Templates may call the store and take their time, so
// this runs on the blocking pool.
Generation render(Generation g, db& store, const std::string& deviceID) {
  auto config = parseJson(g.polled);
  if (!config) return failure("Unmarshalling device config:", config.error());
  if (Error e = templates::applyTemplates(g.templates, *config, store, deviceID)) return failure("Applying template:", e);
  g.outcome = Generation::Outcome::generated;
  g.generated = configurationText(*config);
  return g;
}

}  // namespace

void configPoller::log(const char* what, const Error& error) const {
  if (stop_.requested()) return;  // a request cut short by stop() is no failure to report
  logf("{} {} {} {}", nameOf(*this), what, deviceID_, error.text());
}

asio::awaitable<void> configPoller::serve() {
  // Ticks every checkInterval from the start; a tick that overran skips the ticks it missed.
  auto next = std::chrono::steady_clock::now() + settings_.checkInterval;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += settings_.checkInterval;
    if (!co_await stop_.sleep(std::chrono::duration_cast<Duration>(next - now))) co_return;
    auto work = tick();
    auto outcome = co_await (std::move(work) || stop_.wait());
    if (outcome.index() == 1) co_return;
  }
}

// g++ 12 wrongly reports this coroutine's frame as freed by a mismatched operator delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> configPoller::tick() {
  PusherMemory memory{settings_.substitutes, substitutedKey_};
  auto inputs = [store = store_, deviceID = deviceID_, memory] { return readInputs(*store, deviceID, memory); };
  std::optional<Generation> atOnce = answeredAtOnce(*store_, inputs);
  Generation g;
  if (atOnce) {
    g = std::move(*atOnce);
  } else {
    // Read with the other pushers waiting now; the rest on the pool, when there is more to read.
    DeviceConfigTimeAndTags first = co_await firstReads_->read(deviceID_);
    std::optional<Generation> settled = settledByFirstReads(first);
    if (settled) {
      g = std::move(*settled);
    } else {
      auto rest = [store = store_, deviceID = deviceID_, first = std::move(first), memory]() mutable {
        return inputsFrom(std::move(first), *store, deviceID, memory);
      };
      g = co_await pointRead(store_, std::move(rest), pusherPoolReads());
    }
  }
  if (g.outcome == Generation::Outcome::due) {
    auto run = [store = store_, deviceID = deviceID_, due = std::move(g)]() mutable {
      return render(std::move(due), *store, deviceID);
    };
    g = co_await offload(std::move(run));
  }
  if (g.outcome != Generation::Outcome::generated) {
    if (g.logText) log(g.logText, g.error);
    co_await hooks_->error(deviceID_, g.error);
    co_return;
  }

  auto device = co_await addresser_->Resolve(deviceID_);
  if (!device) {
    log("Resolving device:", device.error());
    co_await hooks_->error(deviceID_, device.error());
    co_return;
  }
  const std::string address = device->Address();
  // A configuration the device already has is not posted again: the device would rewrite it (and
  // may restart) for nothing.
  if (!settings_.dryRun && !sameConfiguration(g.generated, g.polled)) {
    Error posted = co_await deviceRequest(*client_, "POST", address, device->APIKey, "/rest/system/config",
                                          g.generated, nullptr);
    if (posted) {
      log("Posting config:", posted);
      co_await hooks_->error(deviceID_, posted);
      co_return;
    }
  }
  co_await hooks_->error(deviceID_, Error());

  nlohmann::json readBack;
  Error read = co_await deviceRequest(*client_, "GET", address, device->APIKey, "/rest/system/config",
                                      std::nullopt, &readBack);
  if (read) {
    log("Getting config:", read);
    co_return;
  }
  std::string pushed = configurationText(readBack);
  auto save = [store = store_, deviceID = deviceID_, generated = g.generated, pushed]() -> std::pair<Error, Error> {
    Error first = store->SetDeviceConfig(deviceID, "generated", generated, true);
    if (first) return {first, Error()};
    return {Error(), store->SetDeviceConfig(deviceID, "pushed", pushed, true)};
  };
  auto saved = co_await offload(std::move(save));
  if (saved.first) {
    log("Saving config:", saved.first);
    co_return;
  }
  if (saved.second) {
    log("Saving pushed config:", saved.second);
    co_return;
  }
  substitutedKey_ = g.substitutedKey;
  co_await hooks_->changed(deviceID_, pushed, g.polled);
}
#pragma GCC diagnostic pop

std::shared_ptr<Service> configPollerFactory::NewService(const std::string& deviceID) const {
  return labeledService("configPoller", std::make_shared<configPoller>(deviceID, store_, addresser_, client_,
                                                                       settings_, hooks_, firstReads_));
}

}  // namespace pernu
