/*
 * Ties the members of each record to their JSON keys and protobuf field numbers at compile time,
 * so that the codecs can walk one tuple per record instead of spelling its members out. An entry
 * holds a key, a pointer to the member and the field number; an omit entry is left out of the JSON
 * when empty, a field entry is written regardless. The order of the entries is the order of the
 * JSON keys, and the numbers ascend with it. A new record needs both a specialization here and a
 * line in PERNU_FOR_EACH_RECORD.
 */
#pragma once

#include <string_view>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json_record.hpp"
#include "storage/records.hpp"

// One table per record (core/json_record.hpp): the JSON and protobuf codecs are written once over
// these tables.
namespace pernu::schema {

// A macro, since it pastes two entries into the middle of an argument list. 32 and 33 lie above
// the highest number a record uses for itself (22), so a new member can take the next free number
// and the order still ascends, as long as the times stay last.
#define PERNU_TIMES(R) field("createdAt", &R::CreatedAt, 32), field("updatedAt", &R::UpdatedAt, 33)

template <>
struct Record<Device> {
  static constexpr std::string_view name = "Device";
  // Numbers identify the fields in protobuf data already written, so a member keeps its number for
  // good; a reused one would be read into the wrong member. With nothing set, apiPort is still
  // written as 0 in the JSON, while apiAddress, label and tags are missing.
  static constexpr auto fields = std::make_tuple(
      field("deviceID", &Device::DeviceID, 1), field("apiKey", &Device::APIKey, 2),
      field("apiPort", &Device::APIPort, 3), omit("apiAddress", &Device::APIAddress, 4),
      omit("label", &Device::Label, 5), omit("tags", &Device::Tags, 6), PERNU_TIMES(Device));
};

template <>
struct Record<DeviceStatus> {
  static constexpr std::string_view name = "DeviceStatus";
  using S = DeviceStatus;
  // The key myID fills the member Device, so key and member differ here in more than case. An
  // uptime of 0 drops its key, but a cpuPercent of 0 is written.
  static constexpr auto fields = std::make_tuple(
      field("myID", &S::Device, 1), omit("alloc", &S::Alloc, 2), field("cpuPercent", &S::CPUPercent, 3),
      field("discoveryEnabled", &S::DiscoveryEnabled, 4), field("discoveryMethods", &S::DiscoveryMethods, 5),
      field("goRoutines", &S::GoRoutines, 6), field("pathSeparator", &S::PathSeparator, 7),
      omit("sys", &S::Sys, 8), omit("tilde", &S::Tilde, 9), omit("uptime", &S::Uptime, 10), PERNU_TIMES(S));
};

template <>
struct Record<DeviceVersion> {
  static constexpr std::string_view name = "DeviceVersion";
  using V = DeviceVersion;
  static constexpr auto fields = std::make_tuple(
      field("device", &V::Device, 1), field("arch", &V::Arch, 2), field("codename", &V::Codename, 3),
      field("longVersion", &V::LongVersion, 4), field("os", &V::OS, 5), field("version", &V::Version, 6),
      PERNU_TIMES(V));
};

template <>
struct Record<DeviceConnection> {
  static constexpr std::string_view name = "DeviceConnection";
  using C = DeviceConnection;
  // Takes no PERNU_TIMES, as the record has no creation or update time, only At, which is an
  // ordinary field with number 2.
  static constexpr auto fields = std::make_tuple(
      field("address", &C::Address, 1), field("at", &C::At, 2), field("clientVersion", &C::ClientVersion, 3),
      field("connected", &C::Connected, 4), field("inBytesTotal", &C::InBytesTotal, 5),
      field("outBytesTotal", &C::OutBytesTotal, 6), field("paused", &C::Paused, 7), field("type", &C::Type, 8));
};

template <>
struct Record<DeviceConnections> {
  static constexpr std::string_view name = "DeviceConnections";
  // The map becomes a JSON object with one member per remote device ID; its values are records
  // with a table of their own, so a change to DeviceConnection changes this form too.
  static constexpr auto fields = std::make_tuple(field("total", &DeviceConnections::Total, 1),
                                                 field("connections", &DeviceConnections::Connections, 2));
};

template <>
struct Record<DeviceError> {
  static constexpr std::string_view name = "DeviceError";
  // After a successful poll Error is empty and the error key is missing from the JSON, so its
  // absence is what tells success.
  static constexpr auto fields = std::make_tuple(field("deviceID", &DeviceError::DeviceID, 1),
                                                 omit("error", &DeviceError::Error, 2), PERNU_TIMES(DeviceError));
};

template <>
struct Record<DeviceFolderSummary> {
  static constexpr std::string_view name = "DeviceFolderSummary";
  using S = DeviceFolderSummary;
  // With field throughout, a count of 0 stays visible in the JSON: needFiles at 0 is written as 0,
  // though the protobuf form leaves it out.
  static constexpr auto fields = std::make_tuple(
      field("device", &S::Device, 1), field("folder", &S::Folder, 2), field("globalBytes", &S::GlobalBytes, 3),
      field("globalDeleted", &S::GlobalDeleted, 4), field("globalDirectories", &S::GlobalDirectories, 5),
      field("globalFiles", &S::GlobalFiles, 6), field("globalSymlinks", &S::GlobalSymlinks, 7),
      field("localBytes", &S::LocalBytes, 8), field("localDeleted", &S::LocalDeleted, 9),
      field("localDirectories", &S::LocalDirectories, 10), field("localFiles", &S::LocalFiles, 11),
      field("localSymlinks", &S::LocalSymlinks, 12), field("inSyncBytes", &S::InSyncBytes, 13),
      field("inSyncFiles", &S::InSyncFiles, 14), field("needBytes", &S::NeedBytes, 15),
      field("needDeletes", &S::NeedDeletes, 16), field("needDirectories", &S::NeedDirectories, 17),
      field("needFiles", &S::NeedFiles, 18), field("needSymlinks", &S::NeedSymlinks, 19),
      field("ignorePatterns", &S::IgnorePatterns, 20), field("sequence", &S::Sequence, 21),
      field("version", &S::Version, 22), PERNU_TIMES(S));
};

template <>
struct Record<FolderError> {
  static constexpr std::string_view name = "FolderError";
  static constexpr auto fields =
      std::make_tuple(omit("error", &FolderError::Error, 1), omit("path", &FolderError::Path, 2));
};

template <>
struct Record<DeviceFolderErrors> {
  static constexpr std::string_view name = "DeviceFolderErrors";
  using E = DeviceFolderErrors;
  // An empty list keeps its errors key, with the value null, while an empty device or folder loses
  // its key.
  static constexpr auto fields = std::make_tuple(omit("device", &E::Device, 1), omit("folder", &E::Folder, 2),
                                                 field("errors", &E::Errors, 3));
};

template <>
struct Record<FolderLabel> {
  static constexpr std::string_view name = "FolderLabel";
  static constexpr auto fields =
      std::make_tuple(omit("folder", &FolderLabel::Folder, 1), field("label", &FolderLabel::Label, 2));
};

template <>
struct Record<Template> {
  static constexpr std::string_view name = "Template";
  using T = Template;
  // A template not yet stored has ID 0 and so no id key. A priority of 0 is left out as well and
  // comes back as 0, since reading leaves missing members at zero.
  static constexpr auto fields = std::make_tuple(
      omit("id", &T::ID, 1), omit("label", &T::Label, 2), omit("priority", &T::Priority, 3),
      omit("key", &T::Key, 4), omit("op", &T::Op, 5), omit("template", &T::Template, 6),
      omit("tags", &T::Tags, 7), PERNU_TIMES(T));
};

template <>
struct Record<DeviceConfiguration> {
  static constexpr std::string_view name = "DeviceConfiguration";
  using C = DeviceConfiguration;
  static constexpr auto fields = std::make_tuple(
      omit("device", &C::Device, 1), omit("stage", &C::Stage, 2), omit("configuration", &C::Configuration, 3),
      omit("hash", &C::Hash, 4), PERNU_TIMES(C));
};

template <>
struct Record<User> {
  static constexpr std::string_view name = "User";
  // The password hash is an entry like the others, so an encoded user, also one inside a Backup,
  // carries it.
  static constexpr auto fields = std::make_tuple(
      omit("username", &User::Username, 1), omit("hash", &User::Hash, 2), omit("name", &User::Name, 3),
      omit("email", &User::Email, 4), omit("admin", &User::Admin, 5), PERNU_TIMES(User));
};

template <>
struct Record<NotificationRule> {
  static constexpr std::string_view name = "NotificationRule";
  using N = NotificationRule;
  // A rule for every device has no tags and so no tags key; read back, the list is empty and means
  // the same. A webhookSecret that is set is written, so a caller that must not show it has to
  // clear it first.
  static constexpr auto fields = std::make_tuple(
      omit("id", &N::ID, 1), omit("label", &N::Label, 2), omit("condition", &N::Condition, 3),
      omit("tags", &N::Tags, 4), omit("for", &N::For, 5), omit("version", &N::Version, 6),
      omit("remind", &N::Remind, 7), omit("email", &N::Email, 8), omit("webhook", &N::Webhook, 9),
      omit("webhookSecret", &N::WebhookSecret, 10), PERNU_TIMES(N));
};

template <>
struct Record<Rollout> {
  static constexpr std::string_view name = "Rollout";
  using R = Rollout;
  // The body is a string member, so its JSON text is written as one quoted string, not as a nested
  // object.
  static constexpr auto fields = std::make_tuple(omit("id", &R::ID, 1), omit("templateID", &R::TemplateID, 2),
                                                 omit("active", &R::Active, 3), omit("body", &R::Body, 4),
                                                 PERNU_TIMES(R));
};

template <>
struct Record<Backup> {
  static constexpr std::string_view name = "Backup";
  // Without notification rules their key is missing, whereas empty devices, templates or users are
  // written as null.
  static constexpr auto fields = std::make_tuple(
      omit("version", &Backup::Version, 1), field("created", &Backup::Created, 2),
      field("devices", &Backup::Devices, 3), field("templates", &Backup::Templates, 4),
      field("users", &Backup::Users, 5), omit("notificationRules", &Backup::NotificationRules, 6));
};

#undef PERNU_TIMES

}  // namespace pernu::schema

// Every record type, for declaring the codec functions once per record.
#define PERNU_FOR_EACH_RECORD(X) \
  X(Device)                      \
  X(DeviceStatus)                \
  X(DeviceVersion)               \
  X(DeviceConnection)            \
  X(DeviceConnections)           \
  X(DeviceError)                 \
  X(DeviceFolderSummary)         \
  X(FolderError)                 \
  X(DeviceFolderErrors)          \
  X(FolderLabel)                 \
  X(Template)                    \
  X(DeviceConfiguration)         \
  X(User)                        \
  X(NotificationRule)            \
  X(Rollout)                     \
  X(Backup)
