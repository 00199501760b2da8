/*
 * Maps the device calls onto paths below /api/v1/devices, leaving transport and status checks to
 * the shared request helpers. Reads name the record type to decode, while changes report only
 * success or an error.
 */
#include "client/calls.hpp"

namespace pernu::api {

namespace {
// Escaping keeps a slash inside an ID from splitting it into two segments. An empty ID leaves a
// trailing or double slash, which the client refuses before sending.
std::string devicePath(const std::string& deviceID) { return "/api/v1/devices/" + pathEscape(deviceID); }
}  // namespace

Result<List<Device>> Client::ListDevices() const { return get<List<Device>>("/api/v1/devices"); }

Result<Device> Client::GetDevice(const std::string& deviceID) const { return get<Device>(devicePath(deviceID)); }

// The record's own ID selects the target, so path and body cannot disagree.
Error Client::SetDevice(const Device& device) const { return outReq("PUT", devicePath(device.deviceID), toJson(device)); }

Error Client::DeleteDevice(const std::string& deviceID) const { return outReq("DELETE", devicePath(deviceID)); }

Result<DeviceStatus> Client::GetDeviceStatus(const std::string& deviceID) const {
  return get<DeviceStatus>(devicePath(deviceID) + "/status");
}

Result<DeviceVersion> Client::GetDeviceVersion(const std::string& deviceID) const {
  return get<DeviceVersion>(devicePath(deviceID) + "/version");
}

Result<DeviceConfig> Client::GetDeviceConfig(const std::string& deviceID, const std::string& stage) const {
  return get<DeviceConfig>(devicePath(deviceID) + "/config/" + pathEscape(stage));
}

Result<List<DeviceError>> Client::ListDeviceErrors() const { return get<List<DeviceError>>("/api/v1/devices/errors"); }

Result<List<DeviceState>> Client::ListDeviceStates(const std::vector<std::string>& tags) const {
  // Without tags the path has no query at all, which asks for every device.
  return get<List<DeviceState>>("/api/v1/devices/states" + tagsQuery(tags));
}

Result<List<std::string>> Client::ListDeviceTags(const std::string& deviceID) const {
  return get<List<std::string>>(devicePath(deviceID) + "/tags");
}

Error Client::SetDeviceTag(const std::string& deviceID, const std::string& tag) const {
  return outReq("PUT", devicePath(deviceID) + "/tags/" + pathEscape(tag));
}

Error Client::DeleteDeviceTag(const std::string& deviceID, const std::string& tag) const {
  // An empty tag would end the path in "/tags/", so it is refused and no request goes out.
  return outReq("DELETE", devicePath(deviceID) + "/tags/" + pathEscape(tag));
}

}  // namespace pernu::api
