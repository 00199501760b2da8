/*
 * Predicts what a template change would do to the fleet by building configurations in memory and
 * comparing them. templateImpact applies the change to a copy of the stored templates, collects
 * the devices that carry a tag the template has before or after it, and spreads them over threads.
 * For each device, deviceImpact gets the present and the future configuration, and summarise names
 * the differences. The store is read from several threads at once, while each result goes to a
 * slot of its own; the totals are counted after the threads have joined.
 */
#include "engine/template_impact.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/shared_errors.hpp"
#include "engine/config_poller.hpp"
#include "engine/config_text.hpp"
#include "templates/render.hpp"

namespace pernu {

namespace {

using nlohmann::json;

// The templates a device with these tags gets, as the pusher picks them from the store.
std::vector<Template> templatesOf(const std::vector<Template>& all, const std::vector<std::string>& deviceTags) {
  std::vector<Template> picked;
  for (const auto& tag : deviceTags) {
    for (const auto& t : all) {
      // A template that shares two tags with the device is picked twice here, so the raw list must
      // go through uniqueSortedTemplates.
      if (std::find(t.Tags.begin(), t.Tags.end(), tag) != t.Tags.end()) picked.push_back(t);
    }
  }
  return uniqueSortedTemplates(std::move(picked));
}

// The IDs of a configuration list's entries ("folders" by "id", "devices" by "deviceID").
std::set<std::string> idsOf(const json& config, const char* list, const char* key) {
  std::set<std::string> ids;
  auto found = config.find(list);
  // A missing list, or one that is not an array, reads as empty: if only the later configuration
  // has the list, all its IDs count as added.
  if (found == config.end() || !found->is_array()) return ids;
  for (const auto& entry : *found) {
    if (entry.is_object() && entry.contains(key) && entry[key].is_string()) ids.insert(entry[key].get<std::string>());
  }
  return ids;
}

// Appends to added what only after has, and to removed what only before has: {A, B} against {B, C}
// adds C and removes A. std::set_difference needs sorted ranges, which std::set gives.
void compare(const std::set<std::string>& before, const std::set<std::string>& after, std::vector<std::string>& added,
             std::vector<std::string>& removed) {
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
}

// The generated configuration: the polled one with the templates applied, or why it cannot be.
Result<json> generate(const std::vector<Template>& templates, const std::string& polled, db& store,
                      const std::string& deviceID) {
  auto config = parseJson(polled);
  if (!config) return Error::wrap(config.error(), "Unmarshalling device config");
  if (Error e = templates::applyTemplates(templates, *config, store, deviceID)) return Error::wrap(e, "Applying template");
  return std::move(config).value();
}

// Folders and devices are matched by ID alone. A folder that keeps its ID but gets another label
// appears in no list, so a device can be changed with all its lists empty.
void summarise(const json& before, const json& after, DeviceImpact& d) {
  compare(idsOf(before, "folders", "id"), idsOf(after, "folders", "id"), d.foldersAdded, d.foldersRemoved);
  compare(idsOf(before, "devices", "deviceID"), idsOf(after, "devices", "deviceID"), d.devicesAdded, d.devicesRemoved);
  // Must outlive o1 and o2, which refer either to it or into the configurations, without a copy.
  const json none = json::object();
  const json& o1 = before.is_object() && before.contains("options") ? before["options"] : none;
  const json& o2 = after.is_object() && after.contains("options") ? after["options"] : none;
  std::set<std::string> keys;
  for (const json* o : {&o1, &o2}) {
    if (o->is_object()) {
      for (const auto& [k, v] : o->items()) keys.insert(k);
    }
  }
  for (const auto& k : keys) {
    // A key missing on one side reads as null: an option going from absent to 5 is listed, one
    // going from absent to null is not.
    if (o1.value(k, json()) != o2.value(k, json())) d.optionsChanged.push_back(k);
  }
  std::set<std::string> members;
  for (const json* c : {&before, &after}) {
    if (c->is_object()) {
      for (const auto& [k, v] : c->items()) members.insert(k);
    }
  }
  for (const auto& k : members) {
    if (k == "options" || k == "folders" || k == "devices") continue;
    if (before.value(k, json()) != after.value(k, json())) d.othersChanged.push_back(k);
  }
}

// One device's impact: the configuration it has now (the stored generation when it is newer than
// everything it is made from, as the pusher keeps it) against the one the change would give.
DeviceImpact deviceImpact(db& store, const Device& device, const std::vector<Template>& current,
                          const std::vector<Template>& proposed, bool texts) {
  DeviceImpact d{.deviceID = device.DeviceID};
  auto polled = store.GetDeviceConfig(device.DeviceID, "polled");
  if (!polled) {
    d.polled = false;
    return d;
  }
  std::vector<Template> now = templatesOf(current, device.Tags);
  // Starts as an error, so that generate runs below unless a current stored generation is found
  // and parses.
  Result<json> before = Error();
  auto generatedAt = store.GetDeviceConfigTime(device.DeviceID, "generated");
  if (generatedAt && generationCurrent(*generatedAt, device.UpdatedAt, polled->UpdatedAt, now)) {
    if (auto generated = store.GetDeviceConfig(device.DeviceID, "generated")) before = parseJson(generated->Configuration);
  }
  if (!before) before = generate(now, polled->Configuration, store, device.DeviceID);
  auto after = generate(templatesOf(proposed, device.Tags), polled->Configuration, store, device.DeviceID);
  // Leaves early with changed false and the lists and texts empty, so a failed device adds nothing
  // to the folders and devices lost.
  if (!after) {
    d.failed = true;
    d.error = after.error().text();
    return d;
  }
  // Templates that fail today leave the device as it was polled.
  json was = before ? *before : *parseJson(polled->Configuration);
  std::string a = configurationText(was), b = configurationText(*after);
  // Where today's templates fail and the new ones apply, the device counts as changed even if the
  // two texts are equal.
  d.changed = !before || a != b;
  if (d.changed) summarise(was, *after, d);
  if (texts) {
    d.before = std::move(a);
    d.after = std::move(b);
  }
  return d;
}

}  // namespace

Result<TemplateImpact> templateImpact(db& store, const TemplateChange& change, bool texts) {
  auto current = store.ListTemplates();
  if (!current) return current.error();
  std::vector<Template> proposed = *current;
  auto stored = std::find_if(proposed.begin(), proposed.end(), [&](const Template& t) { return t.ID == change.tmpl.ID; });
  if (change.tmpl.ID != 0 && stored == proposed.end()) return errors::notFound();
  // Copied before the switch overwrites or erases the stored template. Retagging from {a} to {b}
  // must reach the devices tagged a, which may lose it, as well as those tagged b.
  std::vector<std::string> touchedTags = stored != proposed.end() ? stored->Tags : std::vector<std::string>();
  switch (change.kind) {
    case TemplateChange::Kind::set: {
      Template t = change.tmpl;
      t.Tags = change.tags ? *change.tags : touchedTags;
      if (t.ID == 0) t.ID = -1;  // a new one: an ID no stored template has
      if (stored != proposed.end()) {
        *stored = t;
      } else {
        proposed.push_back(t);
      }
      touchedTags.insert(touchedTags.end(), t.Tags.begin(), t.Tags.end());
      break;
    }
    case TemplateChange::Kind::remove:
      proposed.erase(stored);
      break;
    case TemplateChange::Kind::retag:
      stored->Tags = change.tags.value_or(std::vector<std::string>());
      touchedTags.insert(touchedTags.end(), stored->Tags.begin(), stored->Tags.end());
      break;
  }
  sortTemplates(proposed);

  auto devices = store.ListDevices();
  if (!devices) return devices.error();
  std::vector<Device> touched;
  for (auto& device : *devices) {
    uniqueSortedStrings(device.Tags);  // in byte order, as the pusher reads them
    bool touches = std::any_of(device.Tags.begin(), device.Tags.end(), [&](const std::string& tag) {
      return std::find(touchedTags.begin(), touchedTags.end(), tag) != touchedTags.end();
    });
    if (touches) touched.push_back(std::move(device));
  }

  // Devices are generated on several threads (each device twice, 50 templates each, adds up over
  // a fleet); each keeps its own results.
  std::vector<DeviceImpact> impacts(touched.size());
  // Gives each index to exactly one thread, so the threads write to different elements of impacts
  // and need no lock.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < touched.size(); i = next++) {
      impacts[i] = deviceImpact(store, touched[i], *current, proposed, texts);
    }
  };
  // hardware_concurrency may return 0 when the number is not known; the lower bound makes that 1.
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Small fleets are not worth a thread: 63 devices stay on the calling thread, 64 may use two,
  // and 200 may use four (200 / 64 + 1).
  threads = std::min(threads, touched.size() / 64 + 1);
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread runs work too.
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  // The workers use this function's locals by reference, and impacts is complete only once all
  // have ended.
  for (auto& w : workers) w.join();

  TemplateImpact out;
  for (auto& d : impacts) {
    if (!d.polled) {
      ++out.notPolled;
    } else if (d.failed) {
      ++out.failed;
    } else {
      ++(d.changed ? out.changed : out.unchanged);
    }
    // Counted before d is moved into the result: two devices losing folder F make foldersLost[F]
    // 2.
    for (const auto& f : d.foldersRemoved) ++out.foldersLost[f];
    for (const auto& r : d.devicesRemoved) ++out.devicesLost[r];
    out.devices.push_back(std::move(d));
  }
  std::sort(out.devices.begin(), out.devices.end(),
            [](const DeviceImpact& x, const DeviceImpact& y) { return x.deviceID < y.deviceID; });
  return out;
}

}  // namespace pernu
