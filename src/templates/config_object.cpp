/*
 * Reads and changes a JSON configuration by paths of member names, and converts its folder and
 * device lists to and from objects keyed by ID. objApply does the walking; objSet and objRemove
 * only supply it with a step, so missing members and errors are handled in one place. Paths that
 * name a folder or device by ID, and the validate functions, need mapifyFoldersDevices to have run
 * first; sliceifyFoldersDevices turns the result back into lists. All changes are made in place.
 */
#include "templates/config_object.hpp"

#include "core/quote.hpp"
#include "core/shared_errors.hpp"

namespace pernu::templates {

// Cuts at each dot and keeps empty pieces, so "a..b" gives "a", "", "b" and a trailing dot gives a
// last empty name. The result is never empty.
std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    names.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return names;
    start = dot + 1;
  }
}

std::string configTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    default:
      return "<nil>";
  }
}

namespace {

// path is the part of the walk not yet done, including the name that was to be looked up in found:
// a string met at folders.f1 on the way to label reads string looking for ["label"].
Error invalidAttribute(const nlohmann::json& found, std::span<const std::string> path) {
  std::string names = "[";
  for (size_t i = 0; i < path.size(); ++i) names += (i ? " " : "") + quote(path[i]);
  names += "]";
  return Error::wrap(errors::invalidAttributeType(), configTypeName(found) + " looking for " + names);
}

}  // namespace

Error objApply(nlohmann::json& object, std::span<const std::string> path, const Step& step) {
  nlohmann::json* here = &object;
  for (;;) {
    if (!here->is_object() || path.empty()) return invalidAttribute(*here, path);
    const std::string& name = path.front();
    auto found = here->find(name);
    if (path.size() > 1) {
      if (found == here->end()) return Error::make("map key " + quote(name) + " not found");
      here = &*found;
      path = path.subspan(1);
      continue;
    }
    // The step gets null for a missing member, so it cannot tell that from a stored null.
    static const nlohmann::json null;
    auto next = step(found == here->end() ? null : *found);
    if (!next) {
      // errors::remove() is a request and not a failure; another error goes back to the caller
      // with the object unchanged.
      if (!next.error().is(errors::remove())) return next.error();
      if (found != here->end()) here->erase(found);
      return Error();
    }
    // Checked before the assignment, so a refused null leaves the old value in place.
    if (next->is_null()) return invalidAttribute(*next, {});
    (*here)[name] = std::move(next.value());
    return Error();
  }
}

Error objSet(nlohmann::json& object, std::span<const std::string> path, nlohmann::json value) {
  // objApply runs the step at most once per call, so the value can be moved out instead of copied.
  return objApply(object, path, [&value](const nlohmann::json&) -> Result<nlohmann::json> { return std::move(value); });
}

Error objRemove(nlohmann::json& object, std::span<const std::string> path) {
  return objApply(object, path, [](const nlohmann::json&) -> Result<nlohmann::json> { return errors::remove(); });
}

void mapify(nlohmann::json& object, const std::string& member, const std::string& idMember) {
  auto found = object.find(member);
  if (found == object.end() || !(found->is_array() || found->is_null())) return;
  auto keyed = nlohmann::json::object();
  for (auto& element : *found) {
    if (!element.is_object()) continue;
    auto id = element.find(idMember);
    if (id == element.end() || !id->is_string()) continue;
    // id points into element, so the key is copied out before the element is moved.
    std::string key = id->get<std::string>();
    keyed[key] = std::move(element);
  }
  *found = std::move(keyed);
}

void sliceify(nlohmann::json& object, const std::string& member) {
  auto found = object.find(member);
  if (found == object.end() || !found->is_object()) return;
  if (found->empty()) {
    *found = nullptr;
    return;
  }
  auto list = nlohmann::json::array();
  for (auto& [_, value] : found->items()) list.push_back(std::move(value));
  *found = std::move(list);
}

void mapifyFoldersDevices(nlohmann::json& config) {
  if (!config.is_object()) return;
  mapify(config, "folders", "id");
  mapify(config, "devices", "deviceID");
}

void sliceifyFoldersDevices(nlohmann::json& config) {
  if (!config.is_object()) return;
  sliceify(config, "folders");
  sliceify(config, "devices");
}

namespace {

// Adds the devices the folder is shared with that devices lacks.
void addSharedDevices(const nlohmann::json& folder, nlohmann::json& devices) {
  if (!folder.is_object()) return;
  auto shared = folder.find("devices");
  if (shared == folder.end() || !shared->is_array()) return;
  for (const auto& entry : *shared) {
    if (!entry.is_object()) continue;
    auto id = entry.find("deviceID");
    if (id == entry.end() || !id->is_string()) continue;
    const auto& deviceID = id->get_ref<const std::string&>();
    // A device already present keeps its settings, and an ID that several folders share is added
    // once.
    if (deviceID.empty() || devices.contains(deviceID)) continue;
    devices[deviceID] = {{"deviceID", deviceID}, {"addresses", nlohmann::json::array({"dynamic"})}};
  }
}

// The folders and devices of a configuration in working form; null when it is not in that form.
std::pair<nlohmann::json*, nlohmann::json*> workingForm(nlohmann::json& config) {
  if (!config.is_object()) return {};
  auto folders = config.find("folders");
  auto devices = config.find("devices");
  if (folders == config.end() || devices == config.end() || !folders->is_object() || !devices->is_object()) {
    return {};
  }
  // Both pointers lead into config and hold as long as neither member is replaced; they are set
  // together, so callers test just one.
  return {&*folders, &*devices};
}

}  // namespace

void validateConfiguration(nlohmann::json& config) {
  auto [folders, devices] = workingForm(config);
  if (!folders) return;
  // Only the devices object grows here, so iterating over the folders stays valid.
  for (const auto& [_, folder] : folders->items()) addSharedDevices(folder, *devices);
}

void validateFolder(nlohmann::json& config, const std::string& folderID) {
  auto [folders, devices] = workingForm(config);
  if (!folders) return;
  auto folder = folders->find(folderID);
  if (folder != folders->end()) addSharedDevices(*folder, *devices);
}

}  // namespace pernu::templates
