#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/memory/audit_trail.hpp"
#include "storage/memory/cow.hpp"
#include "storage/memory/stored_configuration.hpp"
#include "storage/records.hpp"

namespace pernu {

template <class T>
using Shared = std::shared_ptr<const T>;

struct resetToken {
  std::string digest;  // resetTokenDigest of the token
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
  // Cookie sessions ended by logout, by session ID, until their cookies would have expired anyway.
  Cow<std::map<std::string, Time>> RevokedSessions;
  int64_t NextNotificationRuleID = 0;
  Cow<std::map<int64_t, Shared<pernu::NotificationRule>>> NotificationRules;
  Cow<std::map<int64_t, std::string>> NotificationStates;  // by rule ID
  int64_t NextRolloutID = 0;
  Cow<std::map<int64_t, Shared<pernu::Rollout>>> Rollouts;
  AuditTrail Audit;
};

// The record stamped for storing: CreatedAt from the stored one if any, UpdatedAt now.
template <class T>
Shared<T> stamped(T record, const std::type_identity_t<Shared<T>>* stored, Time now) {
  record.CreatedAt = stored && *stored ? (*stored)->CreatedAt : now;
  record.UpdatedAt = now;
  return std::make_shared<const T>(std::move(record));
}

// Renews UpdatedAt of a stored record.
template <class T>
void touch(Shared<T>& stored, Time now) {
  T copy = *stored;
  copy.UpdatedAt = now;
  stored = std::make_shared<const T>(std::move(copy));
}

template <class Map, class K>
auto find(const Map& map, const K& key) -> const typename Map::mapped_type* {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A device's stored configuration at a stage; null when there is none.
inline const Shared<StoredConfiguration>* findConfig(const RamState& s, const std::string& deviceID,
                                                     const std::string& stage) {
  auto* stages = find(s.DeviceConfig.get(), deviceID);
  return stages ? find(stages->get(), stage) : nullptr;
}

inline void insertSorted(std::vector<std::string>& list, const std::string& value) {
  auto it = std::lower_bound(list.begin(), list.end(), value);
  if (it == list.end() || *it != value) list.insert(it, value);
}

template <class T>
void removeFirst(std::vector<T>& list, const T& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) list.erase(it);
}

}  // namespace pernu
