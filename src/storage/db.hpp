#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/result.hpp"
#include "storage/audit.hpp"
#include "storage/records.hpp"

namespace pernu {

// The authentication operations of the store, also offered by the LDAP authenticator.
class auther {
 public:
  virtual ~auther() = default;
  virtual bool AuthIsExternal() = 0;
  // No error when the password matches the user's.
  virtual Error Authenticate(const std::string& username, const std::string& password) = 0;
  // The user name the token was issued for; a token is redeemed once and lasts 24 hours.
  virtual Result<std::string> CheckResetToken(const std::string& token) = 0;
  virtual Result<User> GetUser(const std::string& username) = 0;
  virtual Result<User> GetUserByEmail(const std::string& email) = 0;
  virtual Result<std::string> NewResetToken(const std::string& username) = 0;

  // Runs `read`, which only reads from this store, on the calling thread when the store can answer
  // at once, without waiting for anything, and returns true; returns false, having run nothing,
  // when it would wait. Lets an I/O thread answer a point read without the blocking pool; a store
  // that always waits (for a server, a lock, a queue) keeps this default.
  virtual bool ReadAtOnce(const std::function<void()>& /*read*/) { return false; }
};

// Device ID to (folder ID to number of errors).
using FolderErrorCounts = std::map<std::string, std::map<std::string, int64_t>>;

// Every device's report of every folder, reduced to what the fleet summaries count. Folder and
// device IDs are listed once; reports name them by position. Devices lists every device of the
// store in byte order, then devices that have reports but no record.
struct FolderSyncStates {
  struct Report {
    uint32_t folder = 0;  // index into Folders
    uint32_t device = 0;  // index into Devices
    int64_t GlobalBytes = 0;
    int64_t InSyncBytes = 0;
    int64_t Need = 0;  // need bytes + deletes + directories + files + symlinks
  };
  std::vector<std::string> Folders;
  std::vector<std::string> Devices;
  std::vector<Report> Reports;  // by folder (byte order), then device (byte order)
};

// Of one device: GetDeviceConfigTime's answer for a stage, and ListDeviceTags's.
struct DeviceConfigTimeAndTags {
  Result<Time> configTime;
  Result<std::vector<std::string>> tags;
};

// The storage interface. Its calls block: callers on I/O threads go through offload(), or
// ReadAtOnce for a read the store can answer without waiting, or WriteAtOnce for a change the store
// can take without waiting. Reads of a missing record fail with the store's not-found error; lists
// that find nothing are empty.
class db : public auther {
 public:
  // Takes `write`, which makes one change to this store and reads nothing, when the store takes the
  // change without waiting: runs it on the calling thread, or queues it to run later in the order
  // taken; returns true. Returns false, having changed nothing, when it would wait. A store that
  // always waits keeps this default.
  virtual bool WriteAtOnce(const std::function<void()>& /*write*/) { return false; }
  // WriteAtOnce's counterpart for the blocking pool: takes `write` waiting as need be, behind every
  // change WriteAtOnce queued before. This default runs it here.
  virtual void WriteWaiting(const std::function<void()>& write) { write(); }

  virtual Result<FolderErrorCounts> CountDeviceFolderErrors() = 0;
  virtual Error DeleteDevice(const std::string& deviceID) = 0;
  virtual Error DeleteDeviceTag(const std::string& deviceID, const std::string& tag) = 0;
  virtual Error DeleteTag(const std::string& tag) = 0;
  virtual Error DeleteTemplate(int64_t templateID) = 0;
  virtual Error DeleteTemplateTag(int64_t templateID, const std::string& tag) = 0;
  virtual Result<Device> GetDevice(const std::string& deviceID) = 0;
  virtual Result<DeviceConfiguration> GetDeviceConfig(const std::string& deviceID,
                                                      const std::string& stage) = 0;
  // Only the update time of that record, with the same errors: a store that keeps the text
  // compressed answers it without decompressing.
  virtual Result<Time> GetDeviceConfigTime(const std::string& deviceID, const std::string& stage) {
    auto config = GetDeviceConfig(deviceID, stage);
    if (!config) return config.error();
    return config->UpdatedAt;
  }
  // Both for every device given, in their order: the same answers as the two calls for each, read
  // together where the store gains by it (one statement for all, not two for each).
  virtual std::vector<DeviceConfigTimeAndTags> GetDeviceConfigTimesAndTags(
      const std::vector<std::string>& deviceIDs, const std::string& stage) {
    std::vector<DeviceConfigTimeAndTags> out;
    out.reserve(deviceIDs.size());
    for (const auto& id : deviceIDs) out.push_back({GetDeviceConfigTime(id, stage), ListDeviceTags(id)});
    return out;
  }
  virtual Result<DeviceStatus> GetDeviceStatus(const std::string& deviceID) = 0;
  virtual Result<DeviceVersion> GetDeviceVersion(const std::string& deviceID) = 0;
  virtual Result<Template> GetTemplate(int64_t templateID) = 0;
  virtual Result<std::vector<DeviceError>> ListDeviceErrors() = 0;
  // Every device with a stored version or status, in byte order of device ID.
  virtual Result<std::vector<DeviceSeen>> ListDevicesSeen() = 0;
  virtual Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(const std::string& folderID) = 0;
  // Every folder report of every device in one call, ordered by folder, then device.
  virtual Result<FolderSyncStates> ListFolderSyncStates() = 0;
  virtual Result<std::vector<std::string>> ListDeviceTags(const std::string& deviceID) = 0;
  virtual Result<std::vector<Device>> ListDevices() = 0;
  // A number that moves whenever the devices to poll or the ways to reach them may have changed (a
  // device added or deleted, its API address, port or key changed), by this process or by another
  // on the same database; labels and tags, which every first poll and many edits change, do not
  // move it. Read before listing, it tells a reader that finds it unchanged at its next look that
  // what it listed of these is still the store's.
  virtual Result<int64_t> PollTargetsVersion() = 0;
  virtual Result<std::vector<Device>> ListDevicesWithTag(const std::string& tag) = 0;
  virtual Result<std::vector<FolderLabel>> ListFolders() = 0;
  virtual Result<std::vector<std::string>> ListTags() = 0;
  virtual Result<std::vector<std::string>> ListTemplateTags(int64_t templateID) = 0;
  virtual Result<std::vector<Template>> ListTemplates() = 0;
  virtual Result<std::vector<Template>> ListTemplatesWithTag(const std::string& tag) = 0;
  // Writes a backup's devices (with their tags), templates (with their IDs and tags) and users as
  // they are, times included, over records with the same keys, in one step; templates made later
  // get IDs above every restored one.
  virtual Error Restore(const Backup& backup) = 0;
  virtual Error SetDevice(const Device& device) = 0;
  virtual Error SetDeviceConfig(const std::string& deviceID, const std::string& stage,
                                const std::string& config, bool force) = 0;
  // No error stores a cleared entry.
  virtual Error SetDeviceError(const std::string& deviceID, const Error& error) = 0;
  virtual Error SetDeviceFolderErrors(const DeviceFolderErrors& errors) = 0;
  virtual Error SetDeviceFolderSummary(const DeviceFolderSummary& summary) = 0;
  // Gives a stored device without a label this one, in one step: an edit made meanwhile through the
  // API is never undone, and a device is written (and its UpdatedAt renewed) only when it changes.
  virtual Error SetDeviceLabelIfEmpty(const std::string& deviceID, const std::string& label) = 0;
  virtual Error SetDeviceStatus(const DeviceStatus& status) = 0;
  virtual Error SetDeviceTag(const std::string& deviceID, const std::string& tag) = 0;
  virtual Error SetDeviceVersion(const DeviceVersion& version) = 0;
  virtual Error SetFolderLabel(const std::string& folderID, const std::string& label) = 0;
  // The template's ID: a new one for ID 0.
  virtual Result<int64_t> SetTemplate(const Template& tmpl) = 0;
  virtual Error SetTemplateTag(int64_t templateID, const std::string& tag) = 0;
  virtual Error SetUser(const User& user) = 0;
  virtual void Stop() = 0;

  // Notification rules, in ID order. Setting one of ID 0 creates it and answers its new ID;
  // setting or getting an unknown one fails with the store's "not found".
  virtual Result<std::vector<NotificationRule>> ListNotificationRules() = 0;
  virtual Result<NotificationRule> GetNotificationRule(int64_t ruleID) = 0;
  virtual Result<int64_t> SetNotificationRule(const NotificationRule& rule) = 0;
  virtual Error DeleteNotificationRule(int64_t ruleID) = 0;
  // What the notifier keeps of each rule between its rounds (a text of its own), by rule ID; a
  // rule's state goes with it, and setting the state of a rule that is gone keeps nothing.
  virtual Result<std::map<int64_t, std::string>> ListNotificationStates() = 0;
  virtual Error SetNotificationState(int64_t ruleID, const std::string& state) = 0;

  // Rollouts in ID order (`activeOnly`: those running or paused). Setting one of ID 0 creates it
  // and answers its new ID; setting an unknown one fails with "not found". Both fail with
  // "conflict", on several servers too, when creating an active one while its template has another,
  // or when setting one whose UpdatedAt is no longer the stored one's (it changed since read).
  virtual Result<std::vector<Rollout>> ListRollouts(bool activeOnly) = 0;
  virtual Result<Rollout> GetRollout(int64_t rolloutID) = 0;
  virtual Result<int64_t> SetRollout(const Rollout& rollout) = 0;

  // Holds the lease `name` for `holder` until `ttl` from now when it is free, expired or already
  // the holder's: true; false while another holds it. Lets one of several servers on one store do
  // what must be done once. A store no other server shares always grants it.
  virtual Result<bool> TakeLease(const std::string& name, const std::string& holder, Duration ttl) = 0;

  // The audit trail. Audited runs `change` (calls of this store's change methods on the calling
  // thread) and records `entry` with it in one step: the entry is kept exactly when the change is.
  // An entry whose target is empty and whose change creates a template, a notification rule or a
  // rollout names its ID.
  // The entry's ID and time are the store's.
  virtual Error Audited(const AuditEntry& entry, const std::function<Error()>& change) = 0;
  // Records an entry that goes with no change of the store (a login, a logout).
  virtual Error RecordAudit(const AuditEntry& entry) = 0;
  virtual Result<std::vector<AuditEntry>> ListAudit(const AuditQuery& query) = 0;
  // Removes the entries recorded before `cutoff`.
  virtual Error PruneAudit(Time cutoff) = 0;

  // Hands every entry this store records from now on to `listener`, once its change is kept, with
  // the store's ID and time; on the recording thread, so the listener only queues. Set before the
  // store is used.
  void OnAudited(std::function<void(const AuditEntry&)> listener) { auditListener_ = std::move(listener); }

 protected:
  void announceAudited(const AuditEntry& entry) const {
    if (auditListener_) auditListener_(entry);
  }

 private:
  std::function<void(const AuditEntry&)> auditListener_;
};

// A one-time token: 32 random bytes in URL-safe base64 without padding, "-" and "_" replaced by "x"
// and "y", so 43 letters and digits. A failing random source ends the process.
std::string tokenString();

// A reset token lasts a day from its making.
constexpr int64_t kResetTokenLifetimeSeconds = 24 * 3600;

// What the stores keep of a reset token: its SHA-256 in hex, so that a copy of the store (a backup,
// a replica, a leaked dump) opens no account.
std::string resetTokenDigest(const std::string& token);

// The bcrypt hash of a password at cost 10; a failing hash function ends the process.
std::string mustBcryptStr(const std::string& password);
// No error when the password matches the bcrypt hash.
Error compareBcrypt(const std::string& hash, const std::string& password);
// Authenticate's check: the password against the user's hash, or, when the user could not be read,
// against a fixed hash of the same cost, so that both refusals take as long and do not tell which
// names exist. The error of a user that could not be read is that read's.
Error checkPassword(const Result<User>& user, const std::string& password);

// Orders templates by priority, then label, as every template list is returned.
void sortTemplates(std::vector<Template>& templates);

// The default administrator account seeded into a store without an "admin" user.
User defaultAdministrator(const std::string& password);

}  // namespace pernu
