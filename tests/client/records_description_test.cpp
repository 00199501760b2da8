// The client library's records against the API's description: every member a record reads is
// one the description gives its schema, so a change to one side alone fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <tuple>

#include "client/records.hpp"

namespace pernu::api {
namespace {

nlohmann::json schemas() {
  std::ifstream in(PERNU_SOURCE_DIR "/gui/api/v1/openapi.json");
  return nlohmann::json::parse(in)["components"]["schemas"];
}

template <class R>
std::vector<std::string> keysOf() {
  std::vector<std::string> out;
  std::apply([&](const auto&... f) { (out.emplace_back(f.key), ...); }, schema::Record<R>::fields);
  return out;
}

// The record's members the schema does not describe.
template <class R>
std::vector<std::string> undescribed(const nlohmann::json& all, const std::string& name) {
  std::vector<std::string> out;
  const auto& properties = all.at(name).at("properties");
  for (const auto& key : keysOf<R>()) {
    if (!properties.contains(key)) out.push_back(name + "." + key);
  }
  return out;
}

TEST(ClientRecords, ReadOnlyMembersTheDescriptionGives) {
  const nlohmann::json all = schemas();
  std::vector<std::string> missing;
  auto check = [&](std::vector<std::string> found) { missing.insert(missing.end(), found.begin(), found.end()); };
  check(undescribed<Device>(all, "Device"));
  check(undescribed<DeviceStatus>(all, "DeviceStatus"));
  check(undescribed<DeviceVersion>(all, "DeviceVersion"));
  check(undescribed<DeviceConfig>(all, "DeviceConfiguration"));
  check(undescribed<DeviceError>(all, "DeviceError"));
  check(undescribed<DeviceState>(all, "DeviceState"));
  check(undescribed<DeviceFolderSummary>(all, "FolderDevice"));
  check(undescribed<FolderLabel>(all, "FolderLabel"));
  check(undescribed<Template>(all, "Template"));
  check(undescribed<User>(all, "User"));
  check(undescribed<DeviceSummary>(all, "DeviceSummary"));
  check(undescribed<FolderSummary>(all, "FolderSummary"));
  check(undescribed<Version>(all, "System"));
  EXPECT_EQ(missing, std::vector<std::string>());
  // The check itself: a member the schema lacks is found.
  nlohmann::json drifted = all;
  drifted["Device"]["properties"].erase("apiPort");
  EXPECT_EQ(undescribed<Device>(drifted, "Device"), std::vector<std::string>{"Device.apiPort"});
}

}  // namespace
}  // namespace pernu::api
