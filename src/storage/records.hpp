#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"

// The records of the data model. Field names follow their external forms; "int" fields are 64-bit
// in memory, "int32" and "int64" fields exactly those widths.
namespace pernu {

struct Device {
  std::string DeviceID;
  std::string APIKey;
  int64_t APIPort = 0;
  std::string APIAddress;  // empty: found by discovery
  std::string Label;
  std::vector<std::string> Tags;
  Time CreatedAt, UpdatedAt;

  // "host:port" of the REST API, "[v6]:port" for an IPv6 address; empty without address or port.
  std::string Address() const;
  // Equal in every field but the times.
  bool Equal(const Device& other) const;
  bool operator==(const Device&) const = default;
};

struct DeviceStatus {
  std::string Device;  // device ID
  int64_t Alloc = 0;  // bytes; 64-bit so that instances above 2 GiB still read (protobuf keeps int32)
  double CPUPercent = 0;
  bool DiscoveryEnabled = false;
  int32_t DiscoveryMethods = 0;
  int32_t GoRoutines = 0;
  std::string PathSeparator;
  int64_t Sys = 0;
  std::string Tilde;
  int32_t Uptime = 0;
  Time CreatedAt, UpdatedAt;
};

struct DeviceVersion {
  std::string Device;
  std::string Arch;
  std::string Codename;
  std::string LongVersion;
  std::string OS;
  std::string Version;
  Time CreatedAt, UpdatedAt;
};

struct DeviceConnection {
  std::string Address;
  Time At;
  std::string ClientVersion;
  bool Connected = false;
  int64_t InBytesTotal = 0;
  int64_t OutBytesTotal = 0;
  bool Paused = false;
  std::string Type;
};

struct DeviceConnections {
  DeviceConnection Total;
  std::map<std::string, DeviceConnection> Connections;  // by remote device ID
};

// Of a device the pollers reached: the version it reported and when its status was last written
// (its last successful poll).
struct DeviceSeen {
  std::string DeviceID;
  std::string Version;               // empty: no version stored
  std::optional<Time> LastStatusAt;  // none: no status stored
};

struct DeviceError {
  std::string DeviceID;
  std::string Error;  // empty: the last poll succeeded
  Time CreatedAt, UpdatedAt;
};

struct DeviceFolderSummary {
  std::string Device;
  std::string Folder;
  int64_t GlobalBytes = 0;
  int64_t GlobalDeleted = 0;
  int64_t GlobalDirectories = 0;
  int64_t GlobalFiles = 0;
  int64_t GlobalSymlinks = 0;
  int64_t LocalBytes = 0;
  int64_t LocalDeleted = 0;
  int64_t LocalDirectories = 0;
  int64_t LocalFiles = 0;
  int64_t LocalSymlinks = 0;
  int64_t InSyncBytes = 0;
  int64_t InSyncFiles = 0;
  int64_t NeedBytes = 0;
  int64_t NeedDeletes = 0;
  int64_t NeedDirectories = 0;
  int64_t NeedFiles = 0;
  int64_t NeedSymlinks = 0;
  bool IgnorePatterns = false;
  int64_t Sequence = 0;
  int64_t Version = 0;
  Time CreatedAt, UpdatedAt;
};

struct FolderError {
  std::string Error;
  std::string Path;
};

struct DeviceFolderErrors {
  std::string Device;
  std::string Folder;
  std::vector<FolderError> Errors;
};

struct FolderLabel {
  std::string Folder;
  std::string Label;

  // The label, or the folder ID when there is none.
  const std::string& String() const { return Label.empty() ? Folder : Label; }
};

struct Template {
  int64_t ID = 0;  // 0: not yet stored
  std::string Label;
  int64_t Priority = 0;
  std::string Key;
  std::string Op;
  std::string Template;
  std::vector<std::string> Tags;
  Time CreatedAt, UpdatedAt;
};

struct DeviceConfiguration {
  std::string Device;
  std::string Stage;
  std::string Configuration;
  std::string Hash;  // SHA-256 of Configuration, lower-case hex
  Time CreatedAt, UpdatedAt;
};

struct User {
  std::string Username;
  std::string Hash;  // bcrypt
  std::string Name;
  std::string Email;
  bool Admin = false;
  Time CreatedAt, UpdatedAt;
};

// Tells its channels when its condition has held for `For` on devices in its scope, and when it
// clears.
struct NotificationRule {
  int64_t ID = 0;  // 0: not yet stored
  std::string Label;
  // "offline", "folder-not-in-sync", "folder-errors", "config-not-in-sync", "version-below" or
  // "server".
  std::string Condition;
  std::vector<std::string> Tags;  // the devices carrying all of them; none: every device
  std::string For;                // how long the condition must hold, as a duration ("15m")
  std::string Version;            // "version-below": the least version; empty: versions mixed
  std::string Remind;             // while firing, again at this interval; empty: never
  std::vector<std::string> Email;
  std::string Webhook;        // an http or https URL; empty: none
  std::string WebhookSecret;  // signs the webhook's body; never listed by the API
  Time CreatedAt, UpdatedAt;
};

// A staged rollout of a template change. The store keeps its body whole; it only sees to it that a
// template has at most one active rollout at a time.
struct Rollout {
  int64_t ID = 0;  // 0: not yet stored
  int64_t TemplateID = 0;
  bool Active = false;  // running or paused
  std::string Body;     // the rollout's own record: a JSON text of the rollout driver's
  Time CreatedAt, UpdatedAt;
};

struct Backup {
  std::string Version;
  Time Created;
  std::vector<pernu::Device> Devices;
  std::vector<pernu::Template> Templates;
  std::vector<pernu::User> Users;
  std::vector<pernu::NotificationRule> NotificationRules;
};

// The longest tag the API takes.
inline constexpr size_t kMaxTagLength = 255;

// Sorts in ascending byte order and drops repeats, in place.
void uniqueSortedStrings(std::vector<std::string>& list);

}  // namespace pernu
