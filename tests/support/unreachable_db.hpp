/*
 * Stands in for a database that has gone away, so that code written against the store interface
 * can be driven down its error paths. Nearly all operations ignore their arguments and return the
 * one error built by down(), either directly or wrapped in a Result. The exceptions are the
 * external-authentication query, which has a plain answer, stopping, which does nothing, and the
 * device list, which a test can switch to succeed through two public fields. Apart from those
 * fields it holds no state, so calls can come in any order and nothing written is kept.
 */
#pragma once

#include "storage/db.hpp"

namespace pernu::testing {

// A store whose every call fails, as a database that went away would.
class UnreachableDb : public db {
 public:
  // The single source of the failure: Error results return it as it is, Result types are built
  // from it, so a test can look for the same text whichever call failed.
  Error down() const { return Error::make("store unreachable"); }

  // The return type is a plain bool with no room for an error, so this one has to give a real
  // answer even while the store is down.
  bool AuthIsExternal() override { return false; }
  Error Authenticate(const std::string&, const std::string&) override { return down(); }
  Result<std::string> CheckResetToken(const std::string&) override { return down(); }
  Result<User> GetUser(const std::string&) override { return down(); }
  Result<User> GetUserByEmail(const std::string&) override { return down(); }
  Result<std::string> NewResetToken(const std::string&) override { return down(); }
  Result<FolderErrorCounts> CountDeviceFolderErrors() override { return down(); }
  Error DeleteDevice(const std::string&) override { return down(); }
  Error DeleteDeviceTag(const std::string&, const std::string&) override { return down(); }
  Error DeleteTag(const std::string&) override { return down(); }
  Error DeleteTemplate(int64_t) override { return down(); }
  Error DeleteTemplateTag(int64_t, const std::string&) override { return down(); }
  Result<Device> GetDevice(const std::string&) override { return down(); }
  Result<DeviceConfiguration> GetDeviceConfig(const std::string&, const std::string&) override {
    return down();
  }
  Result<DeviceStatus> GetDeviceStatus(const std::string&) override { return down(); }
  Result<DeviceVersion> GetDeviceVersion(const std::string&) override { return down(); }
  Result<Template> GetTemplate(int64_t) override { return down(); }
  Result<std::vector<DeviceError>> ListDeviceErrors() override { return down(); }
  Result<std::vector<DeviceSeen>> ListDevicesSeen() override { return down(); }
  Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(const std::string&) override {
    return down();
  }
  Result<FolderSyncStates> ListFolderSyncStates() override { return down(); }
  Result<std::vector<std::string>> ListDeviceTags(const std::string&) override { return down(); }
  // Fails like the rest until devicesFail is cleared, then hands out `devices`. That lets a test
  // give the caller devices to work on while what it looks up or saves about them afterwards still
  // fails.
  Result<std::vector<Device>> ListDevices() override {
    // The error is wrapped in a Result explicitly so that both arms of the conditional have a
    // common type; `devices` then converts to it.
    return devicesFail ? Result<std::vector<Device>>(down()) : devices;
  }
  Result<int64_t> PollTargetsVersion() override { return down(); }
  Result<std::vector<Device>> ListDevicesWithTag(const std::string&) override { return down(); }
  Result<std::vector<FolderLabel>> ListFolders() override { return down(); }
  Result<std::vector<std::string>> ListTags() override { return down(); }
  Result<std::vector<std::string>> ListTemplateTags(int64_t) override { return down(); }
  Result<std::vector<Template>> ListTemplates() override { return down(); }
  Result<std::vector<Template>> ListTemplatesWithTag(const std::string&) override { return down(); }
  Error Restore(const Backup&) override { return down(); }
  Error SetDevice(const Device&) override { return down(); }
  Error SetDeviceConfig(const std::string&, const std::string&, const std::string&, bool) override {
    return down();
  }
  // The error passed in is what the caller wanted stored; it is dropped, and what comes back is
  // the store's own failure.
  Error SetDeviceError(const std::string&, const Error&) override { return down(); }
  Error SetDeviceFolderErrors(const DeviceFolderErrors&) override { return down(); }
  Error SetDeviceFolderSummary(const DeviceFolderSummary&) override { return down(); }
  Error SetDeviceLabelIfEmpty(const std::string&, const std::string&) override { return down(); }
  Error SetDeviceStatus(const DeviceStatus&) override { return down(); }
  Error SetDeviceTag(const std::string&, const std::string&) override { return down(); }
  Error SetDeviceVersion(const DeviceVersion&) override { return down(); }
  Error SetFolderLabel(const std::string&, const std::string&) override { return down(); }
  // The function passed in is never run, so a change wrapped in it does not happen, and its own
  // error can't show up in place of down().
  Error Audited(const AuditEntry&, const std::function<Error()>&) override { return down(); }
  Error RecordAudit(const AuditEntry&) override { return down(); }
  Result<std::vector<AuditEntry>> ListAudit(const AuditQuery&) override { return down(); }
  Error PruneAudit(Time) override { return down(); }
  Result<int64_t> SetTemplate(const Template&) override { return down(); }
  Result<std::vector<NotificationRule>> ListNotificationRules() override { return down(); }
  Result<NotificationRule> GetNotificationRule(int64_t) override { return down(); }
  Result<int64_t> SetNotificationRule(const NotificationRule&) override { return down(); }
  Error DeleteNotificationRule(int64_t) override { return down(); }
  Result<std::map<int64_t, std::string>> ListNotificationStates() override { return down(); }
  Error SetNotificationState(int64_t, const std::string&) override { return down(); }
  Result<std::vector<Rollout>> ListRollouts(bool) override { return down(); }
  Result<Rollout> GetRollout(int64_t) override { return down(); }
  Result<int64_t> SetRollout(const Rollout&) override { return down(); }
  // Fails with an error instead of succeeding with false, so callers go down their error branch.
  Result<bool> TakeLease(const std::string&, const std::string&, Duration) override { return down(); }
  Error SetTemplateTag(int64_t, const std::string&) override { return down(); }
  Error SetUser(const User&) override { return down(); }
  void Stop() override {}

  // Set to false to make ListDevices succeed. If `devices` is then left empty, the result is a
  // successful empty list, not an error.
  bool devicesFail = true;
  std::vector<Device> devices;
};

}  // namespace pernu::testing
