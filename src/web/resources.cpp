/*
 * Serves the API's reads and changes of devices, their tags and folders. Store calls are wrapped
 * in lambdas that copy the shared store pointer and the values they need, and are then handed to
 * helpers such as answerCall, readRoute or auditedWrite, which yield a JSON answer or an error.
 * Changes travel with an audit entry made from the request. A request body is decoded and compared
 * with the path before any write, so a refused one changes nothing.
 */
#include "web/resources.hpp"

#include <set>

#include "web/audit/recording.hpp"
#include "web/resource_helpers.hpp"

namespace pernu::web {

// Duplicates are kept: "a, b,,a" gives a, b, a. devicesRequest removes the repeated devices that
// this leads to.
std::vector<std::string> splitTags(const std::string& value) {
  std::vector<std::string> tags;
  size_t start = 0;
  // The test is <= because start may equal the size after a trailing comma; that empty piece is
  // dropped. The last piece takes comma as the size, so start ends one past it: for "a,b" start
  // runs 0, 2, 4 and the loop stops.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string tag = trimSpace(std::string_view(value).substr(start, comma - start));
    if (!tag.empty()) tags.push_back(std::move(tag));
    start = comma + 1;
  }
  return tags;
}

// The handler keeps a plain this, as those of device, deviceTag and folder do, so the Resources
// object must outlive them.
ServeFn Resources::listDevices() const {
  return [this](Request& req) { return devicesRequest(req); };
}

asio::awaitable<Result<JsonBody>> Resources::devicesRequest(Request& req) const {
  if (req.method != "GET") co_return errors::noSuchMethod();
  auto tags = splitTags(req.query("tags").value_or(""));
  // A missing tags parameter and one with nothing but commas and blanks both mean the whole list,
  // which goes through the shared allDevices_ instead of asRecords.
  if (tags.empty()) {
    auto list = [store = store_] { return store->ListDevices(); };
    co_return co_await answerCall(std::move(list),
                                  [&](std::vector<Device> devices) { return allDevices_->answer(std::move(devices)); });
  }
  // The union of the devices with any of the tags, in order of first appearance.
  auto withTags = [store = store_, tags]() -> Result<std::vector<Device>> {
    std::vector<Device> out;
    std::set<std::string> seen;
    for (const auto& tag : tags) {
      auto devices = store->ListDevicesWithTag(tag);
      // One failing tag fails the whole request, so a client never takes a partial union for the
      // full one.
      if (!devices) return devices.error();
      for (auto& d : devices.value()) {
        // The set copies the ID before the device is moved from. If tag a gives devices 1 and 2
        // and tag b gives 2 and 3, the answer is 1, 2, 3.
        if (seen.insert(d.DeviceID).second) out.push_back(std::move(d));
      }
    }
    return out;
  };
  co_return co_await answerCall(std::move(withTags), asRecords);
}

ServeFn Resources::listDeviceErrors() const {
  return readRoute(
      store_, [](db& s, const Vars&) { return s.ListDeviceErrors(); }, asRecords);
}

ServeFn Resources::device() const {
  return [this](Request& req) { return deviceRequest(req); };
}

asio::awaitable<Result<JsonBody>> Resources::deviceRequest(Request& req) const {
  std::string id = req.var("deviceID");
  // Checked ahead of the method, so a bad ID is refused in the same way for GET, PUT and DELETE.
  if (Error e = checkName("device ID", id)) co_return e;
  if (req.method == "GET") {
    auto get = [store = store_, id] { return store->GetDevice(id); };
    co_return co_await answerPointRead(store_, std::move(get), asRecord);
  }
  if (req.method == "DELETE") {
    auto remove = [store = store_, id] { return store->DeleteDevice(id); };
    auto entry = auditEntry(req, "device.deleted", id);
    if (Error e = co_await auditedWrite(store_, std::move(entry), std::move(remove))) co_return e;
    co_return JsonBody();
  }
  if (req.method != "PUT") co_return errors::noSuchMethod();
  auto decoded = recordFromJson<Device>(req.body);
  if (!decoded) co_return decoded.error();
  Device device = std::move(decoded).value();
  // The body may leave the ID out, but may not contradict the path: a PUT to device A with ID B in
  // the body is a bad request. The next line then fills in the path's ID.
  if (!device.DeviceID.empty() && device.DeviceID != id) co_return errors::badRequest();
  device.DeviceID = id;
  device.APIAddress = trimSpace(device.APIAddress);
  device.APIKey = trimSpace(device.APIKey);
  device.Label = trimSpace(device.Label);
  // Created or changed, and which fields, as the stored record tells just before the write.
  auto write = [store = store_, device, entry = auditEntry(req, "", id)]() mutable -> Error {
    auto old = store->GetDevice(device.DeviceID);
    std::optional<Device> before;
    if (old) before = std::move(old).value();
    entry.Action = before ? "device.changed" : "device.created";
    entry.Details = deviceChanges(before, device).dump();
    return store->Audited(entry, [&] { return store->SetDevice(device); });
  };
  if (Error e = co_await offload(std::move(write))) co_return e;
  // The lambda took a copy, so device is still intact here; the client gets back the record with
  // its ID filled in and its fields trimmed.
  co_return jsonOf(std::move(device));
}

// Reads about a single device pass Reach::point; the routes that list all devices, errors, tags or
// folders leave it out.
ServeFn Resources::deviceConfig() const {
  return readRoute(
      store_, [](db& s, const Vars& v) { return s.GetDeviceConfig(var(v, "deviceID"), var(v, "stage")); },
      asRecord, Reach::point);
}

ServeFn Resources::deviceStatus() const {
  return readRoute(
      store_, [](db& s, const Vars& v) { return s.GetDeviceStatus(var(v, "deviceID")); }, asRecord,
      Reach::point);
}

ServeFn Resources::deviceVersion() const {
  return readRoute(
      store_, [](db& s, const Vars& v) { return s.GetDeviceVersion(var(v, "deviceID")); }, asRecord,
      Reach::point);
}

ServeFn Resources::listDeviceTags() const {
  return readRoute(
      store_, [](db& s, const Vars& v) { return s.ListDeviceTags(var(v, "deviceID")); }, jsonStrings,
      Reach::point);
}

ServeFn Resources::deviceTag() const {
  return [this](Request& req) { return deviceTagRequest(req); };
}

asio::awaitable<Result<JsonBody>> Resources::deviceTagRequest(Request& req) const {
  // Trimmed first, so that the check, the length limit, the store and the audit entry all see the
  // same tag.
  std::string id = req.var("deviceID"), tag = trimSpace(req.var("tag"));
  if (Error e = checkName("tag", tag)) co_return e;
  if (req.method == "PUT") {
    // The size is in bytes, so a tag with non-ASCII letters reaches the limit with fewer
    // characters. DELETE has no such test and can still name a longer tag.
    if (tag.size() > kMaxTagLength) {
      co_return Error::make("tag length " + std::to_string(tag.size()) + " exceeds maximum 255");
    }
    auto set = [store = store_, id, tag] { return store->SetDeviceTag(id, tag); };
    auto entry = auditEntry(req, "device.tagged", id, {{"tag", tag}});
    if (Error e = co_await auditedWrite(store_, std::move(entry), std::move(set))) co_return e;
    co_return JsonBody();
  }
  if (req.method == "DELETE") {
    auto remove = [store = store_, id, tag] { return store->DeleteDeviceTag(id, tag); };
    auto entry = auditEntry(req, "device.untagged", id, {{"tag", tag}});
    if (Error e = co_await auditedWrite(store_, std::move(entry), std::move(remove))) co_return e;
    co_return JsonBody();
  }
  co_return errors::noSuchMethod();
}

ServeFn Resources::listTags() const {
  return readRoute(
      store_, [](db& s, const Vars&) { return s.ListTags(); }, jsonStrings);
}

ServeFn Resources::deleteTag() const {
  // Captures the store pointer rather than this, so this handler does not depend on the Resources
  // object staying alive.
  return [store = store_](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "DELETE") co_return errors::noSuchMethod();
    std::string tag = trimSpace(req.var("tag"));
    if (Error e = checkName("tag", tag)) co_return e;
    auto remove = [store, tag] { return store->DeleteTag(tag); };
    // The route names no device, so the tag itself is the entry's subject, where deviceTagRequest
    // uses the device ID and puts the tag in the details.
    auto entry = auditEntry(req, "tag.deleted", tag);
    if (Error e = co_await auditedWrite(store, std::move(entry), std::move(remove))) co_return e;
    co_return JsonBody();
  };
}

ServeFn Resources::listFolders() const {
  return readRoute(
      store_, [](db& s, const Vars&) { return s.ListFolders(); }, asRecords);
}

ServeFn Resources::folder() const {
  return [this](Request& req) { return folderRequest(req); };
}

asio::awaitable<Result<JsonBody>> Resources::folderRequest(Request& req) const {
  std::string id = req.var("folderID");
  if (Error e = checkName("folder ID", id)) co_return e;
  if (req.method == "GET") {
    auto list = [store = store_, id] { return store->ListDeviceFolderSummaries(id); };
    co_return co_await answerCall(std::move(list), asRecords);
  }
  if (req.method != "PUT") co_return errors::noSuchMethod();
  auto decoded = recordFromJson<FolderLabel>(req.body);
  if (!decoded) co_return decoded.error();
  // The same rule as for a device: the folder may be missing from the body but must not differ
  // from the path. Only the label is used from here on.
  if (!decoded.value().Folder.empty() && decoded.value().Folder != id) co_return errors::badRequest();
  std::string label = trimSpace(decoded.value().Label);
  auto set = [store = store_, id, label] { return store->SetFolderLabel(id, label); };
  auto entry = auditEntry(req, "folder.labelled", id, {{"label", label}});
  if (Error e = co_await auditedWrite(store_, std::move(entry), std::move(set))) co_return e;
  co_return JsonBody();
}

}  // namespace pernu::web
