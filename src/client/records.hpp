/*
 * Plain structs hold what the client sends and receives, and a Record specialisation in
 * pernu::schema ties the members of each to JSON keys. The functions toJson and fromJson hand
 * these structs to the record codec, which works from those tables. A struct and its table must
 * therefore change together: a member without an entry is neither read nor written. The order of
 * the entries, not of the members, decides the order of the keys.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "core/time.hpp"

// The client library's own records: the JSON keys of the server's records and summary rows, only
// the fields a client needs, in the order they are written back out.
namespace pernu::api {

// A list answer: absent when the server sent null, empty when it sent [].
template <class T>
using List = std::optional<std::vector<T>>;

// The same struct serves answers and bodies, so a field the caller leaves alone goes out with the
// default given here, unless its entry in the table uses omit.
struct Device {
  std::string deviceID;
  Time createdAt, updatedAt;
  std::string apiKey;
  // A port of 0 is still written, unlike an empty address or label, because its entry uses field
  // and not omit.
  int64_t apiPort = 0;
  std::string apiAddress;  // left out of a body when empty
  std::string label;       // left out of a body when empty
};

// One device's status report. The keys are spelt exactly like the members, so renaming a member
// here does not change the JSON as long as the string in the table stays.
struct DeviceStatus {
  Time createdAt, updatedAt;
  int64_t alloc = 0;
  double cpuPercent = 0;
  bool discoveryEnabled = false;
  int64_t discoveryMethods = 0;
  int64_t goRoutines = 0;
  std::string pathSeparator;
  int64_t sys = 0;
  std::string tilde;
  int64_t uptime = 0;
};

struct DeviceVersion {
  Time createdAt, updatedAt;
  std::string arch, codename, longVersion, os, version;
};

// The configuration is held as one string, so its content is not parsed when the record is read.
struct DeviceConfig {
  std::string device, stage, configuration, hash;
  Time createdAt, updatedAt;
};

struct DeviceError {
  Time createdAt, updatedAt;
  std::string deviceID;
  std::optional<std::string> error;  // absent, and written as null, when the server sent none
};

// Here error is a plain string, so no error and an empty error look the same, whereas DeviceError
// keeps the two apart with an optional.
struct DeviceState {
  std::string deviceID, label;
  std::vector<std::string> tags;
  bool online = false;
  // An optional is needed because a default Time could not be told from a real answer; check it
  // before use.
  std::optional<Time> lastSeen;  // absent: never polled successfully
  std::string folders;           // "in-sync", "syncing", "errored" or "unknown"
  int64_t needBytes = 0, folderErrors = 0;
  bool configInSync = false;
  std::string version, error;
};

// The groups of counts are not symmetric: global and local have a Deleted count where need has
// Deletes, and inSync has bytes and files only. Code that treats the groups alike must allow for
// that.
struct DeviceFolderSummary {
  std::string device, folder;
  Time createdAt, updatedAt;
  // Sizes need 64 bits: a folder of 3 GiB is 3221225472 bytes, above the 2147483647 that a signed
  // 32-bit integer can hold.
  int64_t globalBytes = 0, globalDeleted = 0, globalDirectories = 0, globalFiles = 0, globalSymlinks = 0;
  int64_t localBytes = 0, localDeleted = 0, localDirectories = 0, localFiles = 0, localSymlinks = 0;
  int64_t inSyncBytes = 0, inSyncFiles = 0;
  int64_t needBytes = 0, needDeletes = 0, needDirectories = 0, needFiles = 0, needSymlinks = 0;
  bool ignorePatterns = false;
  int64_t sequence = 0, version = 0;
};

// SetFolderLabel fills this by position, folder first. Both members are strings, so swapping them
// would compile and send the label as the folder.
struct FolderLabel {
  std::string folder, label;
};

struct Template {
  // SetTemplate also chooses by this value: 0 sends a POST to the collection, anything else a PUT
  // to that template's own path.
  int64_t id = 0;  // 0: not stored yet, and left out of a body
  Time createdAt, updatedAt;
  std::string label;
  int64_t priority = 0;
  // The underscore is there because template is a C++ keyword; the JSON key has none.
  std::string key, op, template_;
};

struct User {
  std::string username, name, email;
  bool admin = false;
};

// A row of the device summary; the totals row has an empty tag.
struct DeviceSummary {
  std::string tag;
  int64_t online = 0, offline = 0, inSync = 0, syncing = 0, errored = 0, cfgSynced = 0;
};

// Has the counts of DeviceSummary except cfgSynced, and is keyed by folder instead of tag.
struct FolderSummary {
  std::string folder;
  int64_t online = 0, offline = 0, inSync = 0, syncing = 0, errored = 0;
};

struct Version {
  std::string version;
  Time buildTime;
};

// Logging in: the keys are capitalised so; the server matches them without regard to case.
struct loginRequest {
  // Login fills this by position, so Username has to stay first; a swap would compile and send the
  // two values under each other's keys.
  std::string Username, Password;
};
// Login treats an empty Token as a failed login, so the default value must stay empty.
struct loginResponse {
  std::string Token;
};

}  // namespace pernu::api

namespace pernu::schema {

// Expands to two tuple entries, so it can stand anywhere in a make_tuple list, and its place there
// sets where the two times appear in the output. It is undefined again at the end of the header,
// which keeps the name away from files that include it.
#define PERNU_API_TIMES(R) field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt)

template <>
struct Record<api::Device> {
  static constexpr std::string_view name = "Device";
  using R = api::Device;
  // With no address and no label the body holds just deviceID, createdAt, updatedAt, apiKey and
  // apiPort, in that order.
  static constexpr auto fields =
      std::make_tuple(field("deviceID", &R::deviceID), PERNU_API_TIMES(R), field("apiKey", &R::apiKey),
                      field("apiPort", &R::apiPort), omit("apiAddress", &R::apiAddress), omit("label", &R::label));
};

template <>
struct Record<api::DeviceStatus> {
  static constexpr std::string_view name = "DeviceStatus";
  using R = api::DeviceStatus;
  // Nine entries are written out and the macro adds two, which covers the eleven members of the
  // struct.
  static constexpr auto fields = std::make_tuple(
      PERNU_API_TIMES(R), field("alloc", &R::alloc), field("cpuPercent", &R::cpuPercent),
      field("discoveryEnabled", &R::discoveryEnabled), field("discoveryMethods", &R::discoveryMethods),
      field("goRoutines", &R::goRoutines), field("pathSeparator", &R::pathSeparator), field("sys", &R::sys),
      field("tilde", &R::tilde), field("uptime", &R::uptime));
};

template <>
struct Record<api::DeviceVersion> {
  static constexpr std::string_view name = "DeviceVersion";
  using R = api::DeviceVersion;
  static constexpr auto fields =
      std::make_tuple(PERNU_API_TIMES(R), field("arch", &R::arch), field("codename", &R::codename),
                      field("longVersion", &R::longVersion), field("os", &R::os), field("version", &R::version));
};

template <>
struct Record<api::DeviceConfig> {
  static constexpr std::string_view name = "DeviceConfig";
  using R = api::DeviceConfig;
  // The times come last here, after hash, while most other tables with times have them first or
  // near the front.
  static constexpr auto fields =
      std::make_tuple(field("device", &R::device), field("stage", &R::stage),
                      field("configuration", &R::configuration), field("hash", &R::hash), PERNU_API_TIMES(R));
};

template <>
struct Record<api::DeviceError> {
  static constexpr std::string_view name = "DeviceError";
  using R = api::DeviceError;
  // The entry for error uses field although the member is optional: an absent value is then
  // written as null. With omit the key would vanish instead.
  static constexpr auto fields =
      std::make_tuple(PERNU_API_TIMES(R), field("deviceID", &R::deviceID), field("error", &R::error));
};

template <>
struct Record<api::DeviceState> {
  static constexpr std::string_view name = "DeviceState";
  using R = api::DeviceState;
  // Only lastSeen uses omit, so a device without a successful poll has no such key, while empty
  // strings, an empty tag list and zero counts are still written.
  static constexpr auto fields = std::make_tuple(
      field("deviceID", &R::deviceID), field("label", &R::label), field("tags", &R::tags),
      field("online", &R::online), omit("lastSeen", &R::lastSeen), field("folders", &R::folders),
      field("needBytes", &R::needBytes), field("folderErrors", &R::folderErrors),
      field("configInSync", &R::configInSync), field("version", &R::version), field("error", &R::error));
};

template <>
struct Record<api::DeviceFolderSummary> {
  static constexpr std::string_view name = "DeviceFolderSummary";
  using R = api::DeviceFolderSummary;
  // These entries pair each string with a member by hand and most of the members share one type,
  // so a mismatched pair such as needFiles with localFiles would compile without complaint.
  static constexpr auto fields = std::make_tuple(
      field("device", &R::device), field("folder", &R::folder), PERNU_API_TIMES(R),
      field("globalBytes", &R::globalBytes), field("globalDeleted", &R::globalDeleted),
      field("globalDirectories", &R::globalDirectories), field("globalFiles", &R::globalFiles),
      field("globalSymlinks", &R::globalSymlinks), field("localBytes", &R::localBytes),
      field("localDeleted", &R::localDeleted), field("localDirectories", &R::localDirectories),
      field("localFiles", &R::localFiles), field("localSymlinks", &R::localSymlinks),
      field("inSyncBytes", &R::inSyncBytes), field("inSyncFiles", &R::inSyncFiles), field("needBytes", &R::needBytes),
      field("needDeletes", &R::needDeletes), field("needDirectories", &R::needDirectories),
      field("needFiles", &R::needFiles), field("needSymlinks", &R::needSymlinks),
      field("ignorePatterns", &R::ignorePatterns), field("sequence", &R::sequence), field("version", &R::version));
};

template <>
struct Record<api::FolderLabel> {
  static constexpr std::string_view name = "FolderLabel";
  using R = api::FolderLabel;
  // Both keys are written even when empty, so the body of SetFolderLabel carries "folder" with an
  // empty string beside the label.
  static constexpr auto fields = std::make_tuple(field("folder", &R::folder), field("label", &R::label));
};

template <>
struct Record<api::Template> {
  static constexpr std::string_view name = "Template";
  using R = api::Template;
  // Using omit for id keeps the key out of a new template's body, where 0 would otherwise look
  // like a real id. The last entry joins the key "template" to template_.
  static constexpr auto fields =
      std::make_tuple(omit("id", &R::id), PERNU_API_TIMES(R), field("label", &R::label),
                      field("priority", &R::priority), field("key", &R::key), field("op", &R::op),
                      field("template", &R::template_));
};

template <>
struct Record<api::User> {
  static constexpr std::string_view name = "User";
  using R = api::User;
  static constexpr auto fields = std::make_tuple(field("username", &R::username), field("name", &R::name),
                                                 field("email", &R::email), field("admin", &R::admin));
};

template <>
struct Record<api::DeviceSummary> {
  static constexpr std::string_view name = "DeviceSummary";
  using R = api::DeviceSummary;
  static constexpr auto fields =
      std::make_tuple(field("tag", &R::tag), field("online", &R::online), field("offline", &R::offline),
                      field("inSync", &R::inSync), field("syncing", &R::syncing), field("errored", &R::errored),
                      field("cfgSynced", &R::cfgSynced));
};

template <>
struct Record<api::FolderSummary> {
  static constexpr std::string_view name = "FolderSummary";
  using R = api::FolderSummary;
  static constexpr auto fields =
      std::make_tuple(field("folder", &R::folder), field("online", &R::online), field("offline", &R::offline),
                      field("inSync", &R::inSync), field("syncing", &R::syncing), field("errored", &R::errored));
};

template <>
struct Record<api::Version> {
  static constexpr std::string_view name = "Version";
  using R = api::Version;
  static constexpr auto fields = std::make_tuple(field("version", &R::version), field("buildTime", &R::buildTime));
};

template <>
struct Record<api::loginRequest> {
  static constexpr std::string_view name = "loginRequest";
  using R = api::loginRequest;
  // These keys start with a capital, unlike those of the other request records, and follow the
  // member names.
  static constexpr auto fields = std::make_tuple(field("Username", &R::Username), field("Password", &R::Password));
};

template <>
struct Record<api::loginResponse> {
  static constexpr std::string_view name = "loginResponse";
  // The member is named in full because there is a single entry and no use of the times macro,
  // which would need the alias R.
  static constexpr auto fields = std::make_tuple(field("Token", &api::loginResponse::Token));
};

#undef PERNU_API_TIMES

}  // namespace pernu::schema
