#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/cow.hpp"
#include "storage/records.hpp"
#include "storage/stored_configuration.hpp"

namespace pernu {

template <class T>
using Shared = std::shared_ptr<const T>;

struct resetToken {
  std::string token;
  std::string username;
  Time created;
};

// Everything the in-memory store holds, as its snapshot file lists it. Copying it is cheap (every
// member is shared until changed), so a snapshot is written from a copy while the store goes on.
struct RamState {
  Cow<std::map<std::string, Shared<pernu::Device>>> Devices;
  Cow<std::map<std::string, std::string>> Folders;  // folder ID to label
  Cow<std::vector<std::string>> Tags;               // ascending
  Cow<std::map<std::string, std::vector<std::string>>> TagDevices;  // each list ascending
  Cow<std::map<std::string, std::vector<int64_t>>> TagTemplates;    // in the order added
  Cow<std::map<std::string, Cow<std::map<std::string, Shared<StoredConfiguration>>>>> DeviceConfig;
  Cow<std::map<std::string, std::optional<std::string>>> DeviceError;  // nullopt: cleared
  Cow<std::map<std::string, Shared<pernu::DeviceStatus>>> DeviceStatus;
  Cow<std::map<std::string, Shared<pernu::DeviceVersion>>> DeviceVersion;
  Cow<std::map<std::string, Cow<std::map<std::string, std::vector<pernu::FolderError>>>>> DeviceFolderErrors;
  Cow<std::map<std::string, Cow<std::map<std::string, Shared<pernu::DeviceFolderSummary>>>>> FolderDeviceSummary;
  int64_t NextTemplateID = 0;
  Cow<std::map<int64_t, Shared<pernu::Template>>> Templates;
  Cow<std::map<std::string, Shared<pernu::User>>> Users;
  Cow<std::vector<resetToken>> ResetTokens;  // oldest first
};

}  // namespace pernu
