#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/service.hpp"
#include "storage/memory/config_change.hpp"
#include "storage/db.hpp"
#include "storage/memory/journal.hpp"
#include "storage/memory/ram_state.hpp"
#include "storage/session_revocations.hpp"
#include "storage/memory/snapshot.hpp"

namespace pernu {

// The in-memory store. One thread owns the data and runs the operations in the order they were
// queued (at most 16 wait); reads wait for their answer and see every operation queued before them.
// Writes of polled data return once queued and never fail. Configuration changes (devices, tags,
// templates, folder labels, users, ended sessions) return once applied and, with a snapshot file,
// written to the journal beside it and synced: an acknowledged change survives a crash.
// Every snapshotInterval the data is saved to the snapshot file when it changed, and once more when
// the loop stops. The file is written from a copy that shares the data until the owner changes it,
// so operations go on while it is written; once it is in place, the journal segments it covers are
// removed. At start the journal is replayed over the loaded snapshot.
class ramDB final : public db, public SessionRevocations, public Service {
 public:
  struct Options {
    std::string snapshotPath;  // empty: never written
    // False: the snapshot is loaded but never written (a backup must leave both generations alone).
    bool writeSnapshots = true;
    std::string adminPassword;
    std::chrono::milliseconds snapshotInterval = std::chrono::seconds(15);
    // The clock that stamps records and reset tokens; tests move it.
    std::function<Time()> now = [] { return Time::now(); };
  };

  // Loads the snapshot and seeds the default administrator; nothing is served until serve().
  static std::shared_ptr<ramDB> open(Options options);
  ~ramDB() override;

  // The serving loop on the calling thread, until Stop(): for backup mode.
  void serveOnThisThread();

  // Service: runs the serving loop on a thread of its own.
  asio::awaitable<void> serve() override;
  void stop() override { Stop(); }
  std::string name() const override { return "ramDB"; }

  bool AuthIsExternal() override { return false; }
  Error Authenticate(const std::string& username, const std::string& password) override;
  Result<std::string> CheckResetToken(const std::string& token) override;
  Result<User> GetUser(const std::string& username) override;
  Result<User> GetUserByEmail(const std::string& email) override;
  Result<std::string> NewResetToken(const std::string& username) override;
  // At once when nothing is queued or running; a change made inside `read` throws logic_error.
  bool ReadAtOnce(const std::function<void()>& read) override;

  // When the queue has room; the change is made on the calling thread when nothing is queued or
  // running. A second change inside `write`, or a read, throws logic_error.
  bool WriteAtOnce(const std::function<void()>& write) override;
  Result<FolderErrorCounts> CountDeviceFolderErrors() override;
  Error DeleteDevice(const std::string& deviceID) override;
  Error DeleteDeviceTag(const std::string& deviceID, const std::string& tag) override;
  Error DeleteTag(const std::string& tag) override;
  Error DeleteTemplate(int64_t templateID) override;
  Error DeleteTemplateTag(int64_t templateID, const std::string& tag) override;
  Result<Device> GetDevice(const std::string& deviceID) override;
  Result<DeviceConfiguration> GetDeviceConfig(const std::string& deviceID, const std::string& stage) override;
  Result<Time> GetDeviceConfigTime(const std::string& deviceID, const std::string& stage) override;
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
  Result<bool> TakeLease(const std::string&, const std::string&, Duration) override { return true; }
  Error SetUser(const User& user) override;
  Error Audited(const AuditEntry& entry, const std::function<Error()>& change) override;
  Error RecordAudit(const AuditEntry& entry) override;
  Result<std::vector<AuditEntry>> ListAudit(const AuditQuery& query) override;
  Error PruneAudit(Time cutoff) override;
  void Stop() override;

  Error RevokeSession(const std::string& sessionID, Time until) override;
  bool SessionRevoked(const std::string& sessionID) override;

  // While snapshot writes fail, the last one's error; none once one succeeds.
  std::optional<std::string> SnapshotFailing() const;

 private:
  static constexpr size_t kQueueCapacity = 16;

  // A queued operation; it reports whether it changed the store.
  using Task = std::function<bool(RamState&)>;

  explicit ramDB(Options options);
  // Queues the task, waiting while the queue is full (inside WriteAtOnce: runs it at once when it
  // can, else throws QueueFull instead of waiting); false once the loop has stopped.
  bool enqueue(Task task);
  // With mu_ held (by `lock`): runs the task on the calling thread, as the loop would, when nothing
  // is queued or running and no read holds the data, sparing the hand-off to the loop's thread.
  // Releases mu_ when it runs the task.
  bool runAtOnce(Task& task, std::unique_lock<std::mutex>& lock);
  // Answers f (const RamState& -> std::optional<R>) after everything queued before it; nullopt
  // becomes not-found. When nothing is queued or running, f runs on the calling thread through
  // ReadAtOnce (reads share the data; the loop waits for them), else on the serving thread.
  template <class R, class F>
  Result<R> read(F f);
  // Queues f (RamState& -> std::optional<R>), which changes the store, and waits for its answer.
  template <class R, class F>
  Result<R> ask(F f);
  template <class R, class F>
  Result<R> queueAndWait(F f, bool changes);
  // Queues f (RamState& -> void), which changes the store, and returns at once.
  template <class F>
  Error tell(F f);
  // Applies the change stamped now, journals it and waits until the journal has it on disk; the
  // answer is the change as applied.
  Result<ConfigChange> commit(ConfigChange change);
  // Replays the journal over the loaded state and starts the next segment for appending.
  void openJournal();

  void tick();
  // Closes the journal segment that a snapshot started now covers; nullopt when it cannot.
  std::optional<uint64_t> closeJournalSegment();
  // After a snapshot write: counted, logged; the journal segments it covers go.
  void snapshotFailed(const Error& e);
  void snapshotWritten(std::optional<uint64_t> coveredSegment);
  void startSnapshot();
  void finishSnapshots();
  bool dirty() const { return changes_ != saved_.load(); }

  Options options_;
  std::unique_ptr<Journal> journal_;  // with a snapshot file being written
  // Changed by the serving thread (and by open() before it runs) and by changes made at once, each
  // holding stateMu_ while it runs operations; reads on callers' threads share stateMu_.
  RamState state_;
  std::shared_mutex stateMu_;
  uint64_t changes_ = 0;
  std::atomic<uint64_t> saved_{0};
  // Moved after a device is written, deleted or restored, once the change is applied.
  std::atomic<int64_t> pollTargetsVersion_{0};
  std::thread writer_;
  std::atomic<bool> writing_{false};
  SnapshotCache snapshotCache_;  // used by one snapshot write at a time (each joins the last)
  mutable std::mutex snapshotErrorMu_;
  std::optional<std::string> snapshotError_;
  std::thread loop_;  // runs serveOnThisThread() for serve()
  std::mutex rolloutWrites_;  // a rollout's check for another active one and its write go together

  std::mutex mu_;
  std::condition_variable queued_;
  std::condition_variable taken_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  bool busy_ = false;  // the loop has taken an operation or a tick and not finished it
  // The loop ended on Stop(): calls fail at once instead of waiting for a loop that is gone (which
  // would hang every caller, and the process at exit).
  bool closed_ = false;
};

}  // namespace pernu
