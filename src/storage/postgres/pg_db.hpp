#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/db.hpp"
#include "storage/postgres/pg_client.hpp"
#include "storage/postgres/write_behind.hpp"

namespace pernu {

// The PostgreSQL store: every operation is a few prepared statements on a pooled connection, run
// on the calling thread (callers on I/O threads go through offload). Its only state beside the
// database is the cache from device ID to the device's row id.
class pgDB final : public db {
 public:
  struct Options {
    pg::ConnectionSettings connection;
    int maxConnections = 25;
    std::string adminPassword;
    // The clock that stamps records and reset tokens; tests move it.
    std::function<Time()> now = [] { return Time::now(); };
  };

  // Creates the schema and the default administrator; an error names the step that failed.
  static Result<std::shared_ptr<pgDB>> open(Options options);

  // The pool the session store shares.
  std::shared_ptr<pg::Pool> pool() const { return pool_; }
  // Waits until every change queued through WriteAtOnce or WriteWaiting is written (or failed).
  void flushWrites() { writes_->flush(); }

  // The pollers' writes are queued and written in batches by one task, each batch sent on one
  // connection without waiting for each answer: see WriteBehind and Connection::beginWrites.
  bool WriteAtOnce(const std::function<void()>& write) override { return writes_->offer(write); }
  void WriteWaiting(const std::function<void()>& write) override { writes_->push(write); }

  bool AuthIsExternal() override { return false; }
  Error Authenticate(const std::string& username, const std::string& password) override;
  Result<std::string> CheckResetToken(const std::string& token) override;
  Result<User> GetUser(const std::string& username) override;
  Result<User> GetUserByEmail(const std::string& email) override;
  Result<std::string> NewResetToken(const std::string& username) override;

  Result<FolderErrorCounts> CountDeviceFolderErrors() override;
  Error DeleteDevice(const std::string& deviceID) override;
  Error DeleteDeviceTag(const std::string& deviceID, const std::string& tag) override;
  Error DeleteTag(const std::string& tag) override;
  Error DeleteTemplate(int64_t templateID) override;
  Error DeleteTemplateTag(int64_t templateID, const std::string& tag) override;
  Result<Device> GetDevice(const std::string& deviceID) override;
  Result<DeviceConfiguration> GetDeviceConfig(const std::string& deviceID, const std::string& stage) override;
  Result<Time> GetDeviceConfigTime(const std::string& deviceID, const std::string& stage) override;
  std::vector<DeviceConfigTimeAndTags> GetDeviceConfigTimesAndTags(const std::vector<std::string>& deviceIDs,
                                                                   const std::string& stage) override;
  Result<DeviceStatus> GetDeviceStatus(const std::string& deviceID) override;
  Result<DeviceVersion> GetDeviceVersion(const std::string& deviceID) override;
  Result<Template> GetTemplate(int64_t templateID) override;
  Result<std::vector<DeviceError>> ListDeviceErrors() override;
  Result<std::vector<DeviceSeen>> ListDevicesSeen() override;
  Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(const std::string& folderID) override;
  Result<FolderSyncStates> ListFolderSyncStates() override;
  Result<std::vector<std::string>> ListDeviceTags(const std::string& deviceID) override;
  Result<std::vector<Device>> ListDevices() override;
  Result<int64_t> PollTargetsVersion() override;
  Result<std::vector<Device>> ListDevicesWithTag(const std::string& tag) override;
  Result<std::vector<FolderLabel>> ListFolders() override;
  Result<std::vector<std::string>> ListTags() override;
  Result<std::vector<std::string>> ListTemplateTags(int64_t templateID) override;
  Result<std::vector<Template>> ListTemplates() override;
  Result<std::vector<Template>> ListTemplatesWithTag(const std::string& tag) override;
  Error Restore(const Backup& backup) override;
  Error SetDevice(const Device& device) override;
  Error SetDeviceConfig(const std::string& deviceID, const std::string& stage, const std::string& config,
                        bool force) override;
  Error SetDeviceError(const std::string& deviceID, const Error& error) override;
  Error SetDeviceFolderErrors(const DeviceFolderErrors& errors) override;
  Error SetDeviceFolderSummary(const DeviceFolderSummary& summary) override;
  Error SetDeviceLabelIfEmpty(const std::string& deviceID, const std::string& label) override;
  Error SetDeviceStatus(const DeviceStatus& status) override;
  Error SetDeviceTag(const std::string& deviceID, const std::string& tag) override;
  Error SetDeviceVersion(const DeviceVersion& version) override;
  Error SetFolderLabel(const std::string& folderID, const std::string& label) override;
  Result<int64_t> SetTemplate(const Template& tmpl) override;
  Error SetTemplateTag(int64_t templateID, const std::string& tag) override;
  Result<std::vector<NotificationRule>> ListNotificationRules() override;
  Result<NotificationRule> GetNotificationRule(int64_t ruleID) override;
  Result<int64_t> SetNotificationRule(const NotificationRule& rule) override;
  Error DeleteNotificationRule(int64_t ruleID) override;
  Result<std::map<int64_t, std::string>> ListNotificationStates() override;
  Error SetNotificationState(int64_t ruleID, const std::string& state) override;
  Result<std::vector<Rollout>> ListRollouts(bool activeOnly) override;
  Result<Rollout> GetRollout(int64_t rolloutID) override;
  Result<int64_t> SetRollout(const Rollout& rollout) override;
  Result<bool> TakeLease(const std::string& name, const std::string& holder, Duration ttl) override;
  Error SetUser(const User& user) override;
  Error Audited(const AuditEntry& entry, const std::function<Error()>& change) override;
  Error RecordAudit(const AuditEntry& entry) override;
  Result<std::vector<AuditEntry>> ListAudit(const AuditQuery& query) override;
  Error PruneAudit(Time cutoff) override;
  void Stop() override {}

 private:
  explicit pgDB(Options options);
  Error createSchema();
  Error createSchemaSteps(pg::Connection& conn);
  // Fills the device-ID cache with every stored device: a fleet's first writes after a start would
  // otherwise look their devices up one at a time under the cache lock, holding up every write.
  Error loadDeviceIDs();

  // The device's row id, from the cache or the database (under the cache lock, on `conn`). With
  // `fresh`, from the database whatever the cache holds (which then follows).
  Result<int64_t> getDeviceID(pg::Connection& conn, const std::string& deviceID, bool fresh = false);
  // A write of one of the device's rows, made with its cached row id. That id is stale once another
  // server sharing the database deleted the device and it was added again: the write then fails on
  // the foreign key, and is made once more with the id looked up anew.
  Error writeForDevice(pg::Connection& conn, const std::string& deviceID, const pg::Statement& statement,
                       std::function<pg::Params(int64_t)> params, const char* context);
  // The tag's row id; creates the tag when it is missing.
  Result<int64_t> tagID(pg::Connection& conn, const std::string& tag);
  Result<std::vector<std::string>> listTags(pg::Connection& conn, const char* context, const pg::Statement& query,
                                            const pg::Params& params);

  Options options_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<WriteBehind> writes_;
  std::mutex deviceIDsMut_;
  std::map<std::string, int64_t> deviceIDs_;
};

}  // namespace pernu
