/*
 * Holds the whole state in one RamState and lets changes at it one at a time: each is wrapped in a
 * task, enqueue() puts it in a bounded queue, and serveOnThisThread() runs the tasks in order
 * under stateMu_. When nothing is queued or running, reads, and changes made inside WriteAtOnce,
 * may instead run on the caller's thread. Configuration changes take commit(), which applies,
 * journals and waits for the disk; device observations take tell(), which returns once they are
 * queued and leaves them to the next snapshot. A separate thread writes snapshots from a copy of
 * the state, and a written snapshot lets the journal segments it covers go. Loading the snapshot
 * and replaying the journal come first, in the constructor.
 */
#include "storage/memory/ram_db.hpp"

#include <unordered_map>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/shared_errors.hpp"
#include "metrics/catalogue.hpp"
#include "storage/memory/snapshot.hpp"

namespace pernu {
namespace {

// The binary search relies on every tag's list being sorted by device ID; an ID added out of order
// could be missed here. This costs one search per tag, which suits a single device, while listings
// build a DeviceTagIndex.
std::vector<std::string> deviceTags(const RamState& s, const std::string& deviceID) {
  std::vector<std::string> tags;
  for (const auto& [tag, ids] : s.TagDevices.get()) {
    if (std::binary_search(ids.begin(), ids.end(), deviceID)) tags.push_back(tag);
  }
  return tags;
}

// Unlike the device lists, these are searched front to back, so the order of the template IDs does
// not matter here.
std::vector<std::string> templateTags(const RamState& s, int64_t templateID) {
  std::vector<std::string> tags;
  for (const auto& [tag, ids] : s.TagTemplates.get()) {
    if (std::find(ids.begin(), ids.end(), templateID) != ids.end()) tags.push_back(tag);
  }
  return tags;
}

// The tag table decides a device's tags: whatever Tags the stored record carries is replaced in
// the copy, and the record itself stays untouched.
Device deviceWithTags(const RamState& s, const Device& d) {
  Device copy = d;
  copy.Tags = deviceTags(s, d.DeviceID);
  return copy;
}

// Every device's tags, ascending, from one pass over the tag lists: a listing then finds a
// device's tags at once instead of stepping through every tag list for every device.
class DeviceTagIndex {
 public:
  explicit DeviceTagIndex(const RamState& s) {
    for (const auto& [tag, ids] : s.TagDevices.get()) {
      for (const auto& id : ids) tagsOf_[id].push_back(&tag);
    }
  }
  Device withTags(const Device& d) const {
    Device copy = d;
    // Cleared before the lookup, because a device that no tag lists has no entry in the index and
    // must come out without tags, whatever its record says.
    copy.Tags.clear();
    if (auto found = tagsOf_.find(d.DeviceID); found != tagsOf_.end()) {
      for (const std::string* tag : found->second) copy.Tags.push_back(*tag);
    }
    return copy;
  }

 private:
  // Keys view device IDs and values point at tag names inside the state itself. An index must
  // therefore not outlive the read that built it: a later change could free what they refer to.
  std::unordered_map<std::string_view, std::vector<const std::string*>> tagsOf_;
};

Template templateWithTags(const RamState& s, const Template& t) {
  Template copy = t;
  copy.Tags = templateTags(s, t.ID);
  return copy;
}

// Looks through get() first, so that a folder already known does not make mut() copy a map that a
// snapshot still shares. A label already set is left as it is; a new folder starts with an empty
// one.
void registerFolder(RamState& s, const std::string& folder) {
  if (!s.Folders.get().contains(folder)) s.Folders.mut()[folder] = "";
}

// The stamp is eight digits, a dash and six digits, so 15 characters and the terminator fit the
// buffer with room to spare.
std::string unreadableName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return path + ".unreadable-" + stamp;
}

}  // namespace

std::shared_ptr<ramDB> ramDB::open(Options options) {
  return std::shared_ptr<ramDB>(new ramDB(std::move(options)));
}

// Works on state_ without locks, as no other thread can know the store yet. Without a snapshot
// path nothing is loaded and no journal is opened, so the data lives in memory only.
ramDB::ramDB(Options options) : options_(std::move(options)) {
  if (!options_.snapshotPath.empty()) {
    LoadedSnapshot loaded = loadSnapshotFile(options_.snapshotPath);
    // A missing file is a normal first start and passes without a warning; only a file that is
    // there but fails to load is moved aside.
    if (loaded.found && loaded.error) {
      // Keep what could not be read where the next writes do not rotate it away.
      std::string aside = unreadableName(options_.snapshotPath);
      if (std::rename(options_.snapshotPath.c_str(), aside.c_str()) == 0) {
        logf("Warning: database snapshot {} could not be loaded ({}); moved it to {}", options_.snapshotPath,
             loaded.error.text(), aside);
      } else {
        logf("Warning: database snapshot {} could not be loaded ({}) nor moved aside", options_.snapshotPath,
             loaded.error.text());
      }
    }
    state_ = std::move(loaded.state);
    openJournal();
  }
  // Checked after the journal was replayed, so an administrator found in either the snapshot or
  // the journal keeps the stored password and the configured one is ignored.
  if (!options_.adminPassword.empty() && !state_.Users.get().contains("admin")) {
    state_.Users.mut()["admin"] =
        stamped(defaultAdministrator(options_.adminPassword), nullptr, options_.now());
    ++changes_;
  }
}

// Replays before it opens, and opens a segment after the last one found, because Journal::open
// truncates its file. With segments 3 and 4 on disk, lastSegment is 4 and appending starts in 5;
// with none it is 0 and appending starts in 1. The replayed segments stay until a snapshot covers
// them. A record that does not decode is logged by replay() and skipped, and the rest still apply.
void ramDB::openJournal() {
  const std::string base = options_.snapshotPath + ".journal";
  auto replayed = Journal::replay(base, [this](std::string_view record) {
    auto change = decodeChange(record);
    if (!change) return change.error();
    applyChange(state_, change.value());
    return Error();
  });
  // Returning here leaves journal_ null, which the rest of the store copes with: commit() then
  // neither appends nor waits, and closeJournalSegment() reports nothing covered.
  if (!replayed) {
    logLine("Warning: journal: " + replayed.error().text());
    return;
  }
  if (replayed->records > 0) {
    logf("Replayed {} changes from the journal {}", replayed->records, base);
    ++changes_;  // the next snapshot holds them, and the segments can go
  }
  // A store that writes no snapshots still takes in an existing journal but adds nothing to it:
  // segments are removed only after a snapshot, so they would pile up.
  if (!options_.writeSnapshots) return;
  auto opened = Journal::open(base, replayed->lastSegment + 1);
  if (!opened) {
    logLine("Warning: journal: " + opened.error().text() + "; changes are kept only by the snapshots");
    return;
  }
  journal_ = std::move(opened).value();
}

// The loop is joined before the writer, since the loop can start a new writer until it ends. Both
// joins are needed because destroying a joinable std::thread terminates the process.
ramDB::~ramDB() {
  if (loop_.joinable()) {
    Stop();
    loop_.join();
  }
  if (writer_.joinable()) writer_.join();
}

// Queue and serving loop ---------------------------------------------------------------------------

// The store whose ReadAtOnce this thread runs, holding that store's data for reading.
static thread_local const ramDB* readingAtOnce = nullptr;

// The store whose WriteAtOnce this thread runs, and whether its one change was queued.
static thread_local struct {
  const ramDB* store = nullptr;
  bool queued = false;
} writingAtOnce;

namespace {
// Thrown by enqueue inside WriteAtOnce instead of waiting for room.
struct QueueFull {};
}  // namespace

static const Error& storeStopped() {
  static const Error value = Error::make("the in-memory store has stopped");
  return value;
}

// Hands the task to the loop, waiting while the queue is full. False means the store is closed and
// the task will not run; true means it has run or will run, as the loop empties the queue before
// it stops.
bool ramDB::enqueue(Task task) {
  // Queued behind a read that holds the data, a change could wait for ever (the loop waits for the
  // read, the read for room in the queue).
  if (readingAtOnce == this) throw std::logic_error("the in-memory store was changed inside ReadAtOnce");
  std::unique_lock lock(mu_);
  if (writingAtOnce.store == this) {
    // One change only: were a second one to find the queue full, the caller's fallback would make
    // the first again.
    if (writingAtOnce.queued) throw std::logic_error("the in-memory store was changed twice inside WriteAtOnce");
    // When the task ran here, runAtOnce() has already released the lock; otherwise it is still
    // held, and the checks below see the same queue.
    bool ranHere = runAtOnce(task, lock);
    if (!ranHere && queue_.size() >= kQueueCapacity && !closed_) throw QueueFull();
    // The lock was not released since room was found, so the wait below returns at once and a
    // WriteAtOnce caller does not block on it. A closed store also gets past the wait and answers
    // false.
    writingAtOnce.queued = true;
    if (ranHere) return true;
  }
  taken_.wait(lock, [&] { return queue_.size() < kQueueCapacity || closed_; });
  if (closed_) return false;
  queue_.push_back(std::move(task));
  queued_.notify_one();
  return true;
}

// Expects `lock` to hold mu_ and gives it back released only when it returns true. stateMu_ is
// merely tried: waiting for a long read while holding mu_ would stall every other caller.
bool ramDB::runAtOnce(Task& task, std::unique_lock<std::mutex>& lock) {
  if (closed_ || !queue_.empty() || busy_) return false;
  std::unique_lock writing(stateMu_, std::try_to_lock);  // not while reads hold the data
  if (!writing) return false;
  // In order: nothing is queued or running, and the loop cannot start until the change is made.
  lock.unlock();
  if (task(state_)) ++changes_;
  return true;
}

// Runs f in queue order and blocks until the loop has answered. An empty optional from f means
// nothing was found and becomes noDiscoveryResults; `changes` tells the loop whether to count the
// task as a change to be saved. It must not be called from within a task, as the loop would then
// wait for itself.
template <class R, class F>
Result<R> ramDB::queueAndWait(F f, bool changes) {
  if (writingAtOnce.store == this) throw std::logic_error("the in-memory store was read inside WriteAtOnce");
  auto reply = std::make_shared<std::promise<std::optional<R>>>();
  auto answer = reply->get_future();
  bool queued = enqueue([f = std::move(f), reply, changes](RamState& s) {
    reply->set_value(f(s));
    return changes;
  });
  if (!queued) return storeStopped();
  std::optional<R> value = answer.get();
  if (!value) return errors::noDiscoveryResults();
  return std::move(*value);
}

// For lookups that also alter the state, such as spending a reset token. They count as a change
// even when f finds nothing, because f may have modified something on the way.
template <class R, class F>
Result<R> ramDB::ask(F f) {
  return queueAndWait<R>(std::move(f), true);
}

// Answers on this thread when ReadAtOnce allows it and through the queue otherwise. Moving f into
// the fallback is fine, since a false answer means f was not run. Both ways pass the state as
// const, so f cannot call mut(), and whatever f returns must be a copy that holds without the
// lock.
template <class R, class F>
Result<R> ramDB::read(F f) {
  std::optional<R> value;
  auto atOnce = [&] { value = f(std::as_const(state_)); };
  if (!ReadAtOnce(atOnce)) {
    return queueAndWait<R>([f = std::move(f)](RamState& s) { return f(std::as_const(s)); }, false);
  }
  if (!value) return errors::noDiscoveryResults();
  return std::move(*value);
}

// False means `read` was not called and the caller has to queue instead. Refusing while anything
// is queued or running is what lets a thread see its own earlier tell() in its next read.
bool ramDB::ReadAtOnce(const std::function<void()>& read) {
  if (writingAtOnce.store == this) throw std::logic_error("the in-memory store was read inside WriteAtOnce");
  // A nested read uses the hold its thread already has: locking a std::shared_mutex again on the
  // same thread is undefined behaviour.
  if (readingAtOnce == this) {
    read();
    return true;
  }
  std::unique_lock lock(mu_);
  if (closed_ || !queue_.empty() || busy_) return false;
  // Everything queued before this read has run, and the loop cannot start more until the read lets
  // go of the data: answer here, sparing the hand-offs to the loop's thread and back.
  std::shared_lock reading(stateMu_);
  // mu_ is released only once the data is held; in the other order a change could slip in between
  // the check and the read. From here on other callers can queue while the read runs.
  lock.unlock();
  const ramDB* outer = readingAtOnce;  // another store's read may hold this thread too
  readingAtOnce = this;
  // Runs on an exception too. A marker left behind would make later changes from this thread
  // throw, and would let later reads go ahead without the lock.
  struct Restore {
    const ramDB* outer;
    ~Restore() { readingAtOnce = outer; }
  } restore{outer};
  read();
  return true;
}

// For threads that must not wait. False means the change was not made and has to be repeated where
// waiting is allowed, either because the queue was full or because the change goes through
// commit(). QueueFull is thrown before anything is queued, so repeating does not make the change
// twice.
bool ramDB::WriteAtOnce(const std::function<void()>& write) {
  if (writingAtOnce.store) throw std::logic_error("WriteAtOnce inside WriteAtOnce");
  writingAtOnce = {this, false};
  struct Restore {
    ~Restore() { writingAtOnce = {}; }
  } restore;
  try {
    write();
  } catch (const QueueFull&) {
    return false;
  }
  return true;
}

// Returns once the change is queued, or already made inside WriteAtOnce, so an error here only
// says that the store has stopped. Nothing is journaled: a crash before the next snapshot loses
// the change.
template <class F>
Error ramDB::tell(F f) {
  bool queued = enqueue([f = std::move(f)](RamState& s) {
    f(s);
    return true;
  });
  return queued ? Error() : storeStopped();
}

// The entry of the Audited call running on this thread, until a change takes it.
struct PendingAudit {
  const ramDB* store = nullptr;
  // Points at a local of the running Audited call, which therefore resets pendingAudit before it
  // returns or throws.
  const AuditEntry* entry = nullptr;
  bool taken = false;
};
// Per thread, so an audited change has to reach commit() on the thread that called Audited;
// committed from another thread it would not pick up the entry.
thread_local PendingAudit pendingAudit;

// Queues the change, waits until it is applied and, with a journal, until its record is on disk.
// The answer is the change as it was applied, from which SetTemplate, SetNotificationRule and
// SetRollout read the ID.
Result<ConfigChange> ramDB::commit(ConfigChange change) {
  // Waiting for the disk is not for an I/O thread: WriteAtOnce hands such a change to the pool.
  if (writingAtOnce.store == this) throw QueueFull();
  // The time of the call, not of the moment the queue reaches the change.
  change.at = options_.now();
  // The first change committed inside an Audited call takes the entry, and later ones go without,
  // so an act made of several changes is recorded once.
  if (pendingAudit.store == this && !pendingAudit.taken) {
    change.audit = *pendingAudit.entry;
    pendingAudit.taken = true;
  }
  struct Applied {
    ConfigChange change;
    Result<uint64_t> ticket;
  };
  auto reply = std::make_shared<std::promise<Applied>>();
  auto answer = reply->get_future();
  bool queued = enqueue([this, change = std::move(change), reply](RamState& s) mutable {
    applyChange(s, change);
    // Only these three kinds move the version that PollTargetsVersion returns. Other changes,
    // device tags for instance, leave it alone and go unnoticed by a caller that compares
    // versions.
    if (change.kind == ConfigChange::Kind::SetDevice || change.kind == ConfigChange::Kind::DeleteDevice ||
        change.kind == ConfigChange::Kind::Restore) {
      ++pollTargetsVersion_;
    }
    Result<uint64_t> ticket = uint64_t(0);
    // Appending inside the task keeps the journal in the order the changes were applied, and keeps
    // append() and rotate() on one thread, as the journal requires. Encoding comes after
    // applyChange(), so the record holds the change as applied.
    if (journal_) ticket = journal_->append(encodeChange(change));
    reply->set_value({std::move(change), std::move(ticket)});
    return true;
  });
  if (!queued) return storeStopped();
  Applied applied = answer.get();
  // An error from here on says the change is not known to be durable, not that it was undone: it
  // is already in the state.
  if (!applied.ticket) return Error::wrap(applied.ticket.error(), "journal");
  if (journal_) {
    // Waited for on the caller's thread, not in the task, so the loop goes on serving and changes
    // that arrive meanwhile can share the next sync.
    if (Error e = journal_->waitDurable(applied.ticket.value())) return Error::wrap(e, "journal");
  }
  // Announced only after the wait, so an entry is not made known before the journal holds it.
  if (applied.change.audit) announceAudited(*applied.change.audit);
  return std::move(applied.change);
}

// Each round picks its work under mu_ and does it under stateMu_, without holding mu_ meanwhile,
// so callers can queue while a task runs. A Stop() that came before the loop started is not lost:
// stopping_ is left as found, and the first round runs what is queued and ends.
void ramDB::serveOnThisThread() {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + options_.snapshotInterval;
  {
    std::lock_guard lock(mu_);
    // Opens the store again after an earlier run closed it.
    closed_ = false;
  }
  for (;;) {
    std::deque<Task> batch;
    bool stop = false;
    bool tickNow = false;
    {
      std::unique_lock lock(mu_);
      // Cleared and set again under one hold of mu_, unless the wait really sleeps. Callers can
      // therefore run reads and changes themselves only while the queue is empty and the loop
      // idle.
      busy_ = false;
      queued_.wait_until(lock, nextTick, [&] { return !queue_.empty() || stopping_; });
      busy_ = true;
      if (stopping_) {
        // What was queued before the stop was acknowledged to its callers: run it, then save.
        batch.swap(queue_);
        stop = true;
        // Closed under the same lock that took the last batch, so no task can be accepted after it
        // and then never run.
        closed_ = true;
      } else if (Clock::now() >= nextTick) {
        // Tested before the queue is looked at, so a queue that never runs empty cannot put
        // snapshots off. The waiting tasks get their turn in the next round.
        tickNow = true;
      } else {
        // The wait ended without a stop and before the tick was due, so a task must be there and
        // front() is valid. Taking only one lets a stop or a due tick come in between tasks.
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Wakes callers waiting for room and, after closing, those that now have to be told the
      // store has stopped.
      taken_.notify_all();
    }
    std::unique_lock writing(stateMu_);  // waits for reads answered on their callers' threads
    for (auto& task : batch) {
      if (task(state_)) ++changes_;
    }
    if (tickNow) {
      tick();
      // Counted from the end of the tick, so a slow one is not followed at once by ticks to catch
      // up.
      nextTick = Clock::now() + options_.snapshotInterval;
    }
    if (stop) break;
  }
  // closed_ turns away new changes and reads on callers' threads, so the state stands still and
  // can be written without a copy or a lock.
  finishSnapshots();
  std::lock_guard lock(mu_);
  // Lets the store serve again later; until then closed_ stays true and calls get the stopped
  // error.
  stopping_ = false;
}

asio::awaitable<void> ramDB::serve() {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for one message lets the thread's try_send succeed even when nobody is receiving yet, so
  // the end of the loop is not missed.
  auto done = std::make_shared<Done>(executor, 1);
  // A thread left from an earlier call has to be joined first, as assigning over a joinable
  // std::thread terminates the process.
  if (loop_.joinable()) loop_.join();
  loop_ = std::thread([this, done] {
    pthread_setname_np(pthread_self(), "store");  // as top -H and perf show it
    std::exception_ptr failure;
    try {
      serveOnThisThread();
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it travels
      // through the channel and is rethrown to whoever awaits serve().
      failure = std::current_exception();
    }
    done->try_send(boost::system::error_code(), failure);
  });
  auto failure = co_await done->async_receive(asio::use_awaitable);
  // The thread may still be inside try_send, holding the caller's executor: let it leave before
  // this service counts as ended and the I/O context can go.
  loop_.join();
  if (failure) std::rethrow_exception(failure);
}

// Only asks: the loop still runs its queue and writes a last snapshot. Its end shows when serve()
// returns or the destructor has joined it.
void ramDB::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  queued_.notify_all();
}

// One snapshot at a time. Changes made while one is being written wait for a later tick.
void ramDB::tick() {
  if (dirty() && !writing_.load()) startSnapshot();
}

// The number of the last segment the coming snapshot covers, or nothing without a journal or when
// rotating failed. In that case the segments simply stay, and a later snapshot removes them too,
// since removeThrough() takes everything up to its number.
std::optional<uint64_t> ramDB::closeJournalSegment() {
  if (!journal_) return std::nullopt;
  auto covered = journal_->rotate();
  if (!covered) {
    logLine("Warning: journal: " + covered.error().text());
    return std::nullopt;
  }
  return covered.value();
}

// On this path saved_ is not advanced and no segment is removed, so the journaled changes can
// still be replayed after a restart.
void ramDB::snapshotFailed(const Error& e) {
  logLine("Warning: database write: " + e.text());
  metrics::catalogue().dbSnapshotWriteFailures.get().inc();
  std::lock_guard lock(snapshotErrorMu_);
  snapshotError_ = e.text();
}

// Must run only after the snapshot is written: its last step deletes the segments that were the
// other copy of those changes. A failed removal is merely logged, as the next one starts again
// from the oldest segment.
void ramDB::snapshotWritten(std::optional<uint64_t> coveredSegment) {
  metrics::catalogue().dbSnapshotLastWrite.get().set(double(std::time(nullptr)));
  {
    std::lock_guard lock(snapshotErrorMu_);
    snapshotError_.reset();
  }
  if (!coveredSegment) return;
  if (Error e = journal_->removeThrough(*coveredSegment)) logLine("Warning: journal: " + e.text());
}

// Empty while no write has failed or once the latest one succeeded. Locked because the snapshot
// thread sets it.
std::optional<std::string> ramDB::SnapshotFailing() const {
  std::lock_guard lock(snapshotErrorMu_);
  return snapshotError_;
}

// Runs on the loop's thread inside a tick, with stateMu_ held. The lambda's captures are evaluated
// there too, before the thread starts, so the copy, the change count and the closed segment all
// belong to the same moment. Copying shares the Cow members, and a later change pays for copying
// only what it touches.
void ramDB::startSnapshot() {
  if (options_.snapshotPath.empty() || !options_.writeSnapshots) return;
  // tick() has seen writing_ false, so the old thread is at its very end and the join is short. It
  // is needed before writer_ is assigned again.
  if (writer_.joinable()) writer_.join();
  // Set before the thread exists. Set afterwards, it could overwrite the reset of a writer that
  // had already finished, and no later tick would start a snapshot.
  writing_ = true;
  // Every change journaled so far is in the state copied here: the snapshot covers the segment.
  writer_ = std::thread([this, copy = std::make_unique<RamState>(state_), generation = changes_,
                         covered = closeJournalSegment()]() mutable {
    // Writing is background work: yield the processor to the serving thread and the callers. The
    // compression threads started from here inherit the lower priority.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
    pthread_setname_np(pthread_self(), "snapshot");
    if (Error e = writeSnapshotFile(options_.snapshotPath, *copy, &snapshotCache_)) {
      snapshotFailed(e);
    } else {
      // The count taken with the copy, not the current one. If the copy was made at change 12 and
      // the store has reached 15 by now, saved_ becomes 12 and the last three still count as
      // unsaved.
      saved_ = generation;
      snapshotWritten(covered);
    }
    // The copy may hold the last references to everything changed since it was taken: free that
    // here, before the serving thread can see the write done and wait for this thread to end.
    copy.reset();
    writing_ = false;
  });
}

// Joins a running writer first, so that two threads never write the snapshot file or use
// snapshotCache_ at once. It then writes even when nothing has changed since the last snapshot.
void ramDB::finishSnapshots() {
  if (writer_.joinable()) writer_.join();
  if (options_.snapshotPath.empty() || !options_.writeSnapshots) return;
  auto covered = closeJournalSegment();
  if (Error e = writeSnapshotFile(options_.snapshotPath, state_, &snapshotCache_)) {
    snapshotFailed(e);
  } else {
    saved_ = changes_;
    snapshotWritten(covered);
  }
}

// Authentication -----------------------------------------------------------------------------------

Error ramDB::Authenticate(const std::string& username, const std::string& password) {
  // bcrypt is slow on purpose: compare on the caller's thread, not the store's.
  return checkPassword(GetUser(username), password);
}

namespace {

// A token made exactly at the cutoff is still good. With a lifetime of 3600 seconds and now at
// 10000, one made at 6400 stays and one made at 6399 goes.
void removeExpiredResetTokens(std::vector<resetToken>& tokens, const Time& now) {
  Time cutoff = now.addSeconds(-kResetTokenLifetimeSeconds);
  std::erase_if(tokens, [&](const resetToken& t) { return t.created.before(cutoff); });
}

}  // namespace

// Finding and removing the token happen in one task, so of two requests with the same token only
// one gets the username. Expired tokens are dropped before the search and so cannot match. The
// digest is computed on the caller's thread.
Result<std::string> ramDB::CheckResetToken(const std::string& token) {
  return ask<std::string>(
      [digest = resetTokenDigest(token), now = options_.now()](RamState& s) -> std::optional<std::string> {
        // Asked before mut(), which would otherwise create an empty list in a store that never had
        // one.
        if (!s.ResetTokens.present()) return std::nullopt;
        auto& tokens = s.ResetTokens.mut();
        removeExpiredResetTokens(tokens, now);
        auto it =
            std::find_if(tokens.begin(), tokens.end(), [&](const resetToken& t) { return t.digest == digest; });
        if (it == tokens.end()) return std::nullopt;
        // Copied out first, as erasing invalidates the iterator.
        std::string username = it->username;
        tokens.erase(it);
        return username;
      });
}

Result<User> ramDB::GetUser(const std::string& username) {
  return read<User>([username](const RamState& s) -> std::optional<User> {
    // find() yields a pointer to the stored shared record, or null. The record is copied while the
    // data is held, because the pointer means nothing after the read.
    auto* u = find(s.Users.get(), username);
    return u ? std::optional<User>(**u) : std::nullopt;
  });
}

Result<User> ramDB::GetUserByEmail(const std::string& email) {
  return read<User>([email](const RamState& s) -> std::optional<User> {
    // Emails have no index, so this steps through the users; the comparison is exact, letter case
    // included, and the first match in table order wins.
    for (const auto& [name, u] : s.Users.get()) {
      if (u->Email == email) return *u;
    }
    return std::nullopt;
  });
}

// Only the digest enters the state; the token itself exists just in the answer, and
// CheckResetToken digests what it is given to compare.
Result<std::string> ramDB::NewResetToken(const std::string& username) {
  std::string token = tokenString();
  // Expired tokens go whenever one is made, so repeated requests cannot grow the list.
  tell([digest = resetTokenDigest(token), username, now = options_.now()](RamState& s) {
    auto& tokens = s.ResetTokens.mut();
    removeExpiredResetTokens(tokens, now);
    tokens.push_back({digest, username, now});
  });
  return token;
}

// Reads --------------------------------------------------------------------------------------------

Result<FolderErrorCounts> ramDB::CountDeviceFolderErrors() {
  return read<FolderErrorCounts>([](const RamState& s) -> std::optional<FolderErrorCounts> {
    FolderErrorCounts counts;
    for (const auto& [device, folders] : s.DeviceFolderErrors.get()) {
      // Creates the device's entry even if all its lists are empty, so such a device appears with
      // no folders; folders without errors are left out below.
      auto& perFolder = counts[device];
      for (const auto& [folder, errors] : folders.get()) {
        if (!errors.empty()) perFolder[folder] = int64_t(errors.size());
      }
    }
    return counts;
  });
}

Result<Device> ramDB::GetDevice(const std::string& deviceID) {
  return read<Device>([deviceID](const RamState& s) -> std::optional<Device> {
    auto* d = find(s.Devices.get(), deviceID);
    return d ? std::optional<Device>(deviceWithTags(s, **d)) : std::nullopt;
  });
}

Result<DeviceConfiguration> ramDB::GetDeviceConfig(const std::string& deviceID, const std::string& stage) {
  // The stored record never changes: it is inflated after the read, which may hold the store's thread.
  auto stored = read<Shared<StoredConfiguration>>(
      [deviceID, stage](const RamState& s) -> std::optional<Shared<StoredConfiguration>> {
        auto* c = findConfig(s, deviceID, stage);
        // Copies the pointer, not the record, which keeps the record alive after the read even if
        // a newer configuration replaces it meanwhile.
        return c ? std::optional<Shared<StoredConfiguration>>(*c) : std::nullopt;
      });
  if (!stored) return stored.error();
  return deviceConfiguration(**stored);
}

Result<Time> ramDB::GetDeviceConfigTime(const std::string& deviceID, const std::string& stage) {
  return read<Time>([deviceID, stage](const RamState& s) -> std::optional<Time> {
    auto* c = findConfig(s, deviceID, stage);
    return c ? std::optional<Time>((*c)->UpdatedAt) : std::nullopt;
  });
}

Result<DeviceStatus> ramDB::GetDeviceStatus(const std::string& deviceID) {
  return read<DeviceStatus>([deviceID](const RamState& s) -> std::optional<DeviceStatus> {
    auto* st = find(s.DeviceStatus.get(), deviceID);
    return st ? std::optional<DeviceStatus>(**st) : std::nullopt;
  });
}

Result<DeviceVersion> ramDB::GetDeviceVersion(const std::string& deviceID) {
  return read<DeviceVersion>([deviceID](const RamState& s) -> std::optional<DeviceVersion> {
    auto* v = find(s.DeviceVersion.get(), deviceID);
    return v ? std::optional<DeviceVersion>(**v) : std::nullopt;
  });
}

Result<Template> ramDB::GetTemplate(int64_t templateID) {
  return read<Template>([templateID](const RamState& s) -> std::optional<Template> {
    auto* t = find(s.Templates.get(), templateID);
    return t ? std::optional<Template>(templateWithTags(s, **t)) : std::nullopt;
  });
}

Result<std::vector<DeviceError>> ramDB::ListDeviceErrors() {
  return read<std::vector<DeviceError>>([](const RamState& s) -> std::optional<std::vector<DeviceError>> {
    std::vector<DeviceError> out;
    out.reserve(s.DeviceError.get().size());
    // A device whose error was cleared is still listed, with an empty text: SetDeviceError stores
    // an empty optional instead of removing the entry.
    for (const auto& [device, error] : s.DeviceError.get())
      out.push_back({device, error.value_or(""), {}, {}});
    return out;
  });
}

Result<std::vector<DeviceSeen>> ramDB::ListDevicesSeen() {
  return read<std::vector<DeviceSeen>>([](const RamState& s) -> std::optional<std::vector<DeviceSeen>> {
    // Both maps are in byte order: merged in one pass.
    std::vector<DeviceSeen> out;
    const auto& versions = s.DeviceVersion.get();
    const auto& statuses = s.DeviceStatus.get();
    auto v = versions.begin();
    auto st = statuses.begin();
    while (v != versions.end() || st != statuses.end()) {
      // Equal keys make both flags true, so one entry takes both. With versions for A and C and
      // statuses for B and C, the steps give A with a version, B with a status, and C with both.
      bool takeVersion = st == statuses.end() || (v != versions.end() && v->first <= st->first);
      bool takeStatus = v == versions.end() || (st != statuses.end() && st->first <= v->first);
      // The key has to be read before the increments below move the iterators on.
      DeviceSeen seen{takeVersion ? v->first : st->first, {}, {}};
      if (takeVersion) seen.Version = (v++)->second->Version;
      if (takeStatus) seen.LastStatusAt = (st++)->second->UpdatedAt;
      out.push_back(std::move(seen));
    }
    return out;
  });
}

Result<std::vector<DeviceFolderSummary>> ramDB::ListDeviceFolderSummaries(const std::string& folderID) {
  return read<std::vector<DeviceFolderSummary>>(
      [folderID](const RamState& s) -> std::optional<std::vector<DeviceFolderSummary>> {
        std::vector<DeviceFolderSummary> out;
        // A folder nobody has reported on gives an empty list, not an error.
        if (auto* devices = find(s.FolderDeviceSummary.get(), folderID)) {
          out.reserve(devices->get().size());
          for (const auto& [device, summary] : devices->get()) out.push_back(*summary);
        }
        return out;
      });
}

Result<FolderSyncStates> ramDB::ListFolderSyncStates() {
  return read<FolderSyncStates>([](const RamState& s) -> std::optional<FolderSyncStates> {
    FolderSyncStates out;
    size_t count = 0;
    // Counted first so that the reports, one for each folder and device, need a single allocation.
    for (const auto& [folder, devices] : s.FolderDeviceSummary.get()) count += devices.get().size();
    out.Reports.reserve(count);
    out.Folders.reserve(s.FolderDeviceSummary.get().size());
    // Devices are numbered in the order of the device table; each folder's reports come in the
    // same (byte) order, so a merge walk finds them without hashing. Reports of devices not in
    // the table are numbered after them. Views point at the store's own keys.
    std::vector<std::string_view> known;
    known.reserve(s.Devices.get().size());
    for (const auto& [id, _] : s.Devices.get()) known.push_back(id);
    out.Devices.assign(known.begin(), known.end());
    std::map<std::string_view, uint32_t> others;
    for (const auto& [folder, devices] : s.FolderDeviceSummary.get()) {
      auto folderIndex = uint32_t(out.Folders.size());
      out.Folders.push_back(folder);
      // Starts over for each folder, whose devices begin again at the front of the order; within a
      // folder it only moves forward.
      size_t j = 0;
      for (const auto& [device, x] : devices.get()) {
        // Starts non-zero so that a walk already at the end of `known` is not taken for a match.
        // With known A and C and reports from B and C, B passes A, stops at C and goes to `others`
        // as number 2; C then matches at once as number 1.
        int order = 1;  // of known[j] against device; one comparison per step
        while (j < known.size() && (order = known[j].compare(device)) < 0) ++j;
        uint32_t index;
        if (j < known.size() && order == 0) {
          index = uint32_t(j);
        } else {
          // The number offered is the next free place in Devices. It is used only for a device not
          // met before, so one reporting on several folders keeps a single number.
          auto [at, added] = others.try_emplace(device, uint32_t(out.Devices.size()));
          if (added) out.Devices.push_back(device);
          index = at->second;
        }
        // The last field adds bytes and item counts into one figure, so a device that lacks only
        // deletions or directories still shows as needing something. It is not a size.
        out.Reports.push_back({folderIndex, index, x->GlobalBytes, x->InSyncBytes,
                               x->NeedBytes + x->NeedDeletes + x->NeedDirectories + x->NeedFiles + x->NeedSymlinks});
      }
    }
    return out;
  });
}

Result<std::vector<std::string>> ramDB::ListDeviceTags(const std::string& deviceID) {
  return read<std::vector<std::string>>(
      [deviceID](const RamState& s) -> std::optional<std::vector<std::string>> { return deviceTags(s, deviceID); });
}

Result<std::vector<Device>> ramDB::ListDevices() {
  return read<std::vector<Device>>([](const RamState& s) -> std::optional<std::vector<Device>> {
    std::vector<Device> out;
    out.reserve(s.Devices.get().size());
    DeviceTagIndex tags(s);
    for (const auto& [id, d] : s.Devices.get()) out.push_back(tags.withTags(*d));
    return out;
  });
}

Result<int64_t> ramDB::PollTargetsVersion() {
  // Read in turn, as a listing is: after every change queued before.
  return read<int64_t>([this](const RamState&) -> std::optional<int64_t> { return pollTargetsVersion_.load(); });
}

Result<std::vector<Device>> ramDB::ListDevicesWithTag(const std::string& tag) {
  auto devices = read<std::vector<Device>>([tag](const RamState& s) -> std::optional<std::vector<Device>> {
    std::vector<Device> out;
    if (auto* ids = find(s.TagDevices.get(), tag)) {
      DeviceTagIndex tags(s);
      for (const auto& id : *ids) {
        // A tag may list an ID that has no device record; such IDs are skipped.
        if (auto* d = find(s.Devices.get(), id)) out.push_back(tags.withTags(**d));
      }
    }
    return out;
  });
  if (devices) {
    // Sorted after the read, on the caller's thread, so the data is not held for it.
    std::sort(devices->begin(), devices->end(),
              [](const Device& a, const Device& b) { return a.DeviceID < b.DeviceID; });
  }
  return devices;
}

Result<std::vector<FolderLabel>> ramDB::ListFolders() {
  return read<std::vector<FolderLabel>>([](const RamState& s) -> std::optional<std::vector<FolderLabel>> {
    std::vector<FolderLabel> out;
    for (const auto& [folder, label] : s.Folders.get()) out.push_back({folder, label});
    return out;
  });
}

Result<std::vector<std::string>> ramDB::ListTags() {
  return read<std::vector<std::string>>(
      [](const RamState& s) -> std::optional<std::vector<std::string>> { return s.Tags.get(); });
}

Result<std::vector<std::string>> ramDB::ListTemplateTags(int64_t templateID) {
  return read<std::vector<std::string>>([templateID](const RamState& s) -> std::optional<std::vector<std::string>> {
    return templateTags(s, templateID);
  });
}

Result<std::vector<Template>> ramDB::ListTemplates() {
  auto templates = read<std::vector<Template>>([](const RamState& s) -> std::optional<std::vector<Template>> {
    std::vector<Template> out;
    for (const auto& [id, t] : s.Templates.get()) out.push_back(templateWithTags(s, *t));
    return out;
  });
  if (templates) sortTemplates(*templates);
  return templates;
}

Result<std::vector<Template>> ramDB::ListTemplatesWithTag(const std::string& tag) {
  auto templates = read<std::vector<Template>>([tag](const RamState& s) -> std::optional<std::vector<Template>> {
    std::vector<Template> out;
    if (auto* ids = find(s.TagTemplates.get(), tag)) {
      for (int64_t id : *ids) {
        if (auto* t = find(s.Templates.get(), id)) out.push_back(templateWithTags(s, **t));
      }
    }
    return out;
  });
  if (templates) sortTemplates(*templates);
  return templates;
}

// Writes -------------------------------------------------------------------------------------------

Error ramDB::SetDevice(const Device& device) {
  // Like the other writes through commit(), this blocks until the change is applied and, with a
  // journal, on disk. Calls in a row from one thread therefore take effect in that order.
  return commit({.kind = ConfigChange::Kind::SetDevice, .device = device}).error();
}

Error ramDB::DeleteDevice(const std::string& deviceID) {
  return commit({.kind = ConfigChange::Kind::DeleteDevice, .id = deviceID}).error();
}

Error ramDB::SetDeviceTag(const std::string& deviceID, const std::string& tag) {
  return commit({.kind = ConfigChange::Kind::SetDeviceTag, .id = deviceID, .text = tag}).error();
}

Error ramDB::DeleteDeviceTag(const std::string& deviceID, const std::string& tag) {
  return commit({.kind = ConfigChange::Kind::DeleteDeviceTag, .id = deviceID, .text = tag}).error();
}

Error ramDB::DeleteTag(const std::string& tag) {
  return commit({.kind = ConfigChange::Kind::DeleteTag, .text = tag}).error();
}

Error ramDB::SetDeviceError(const std::string& deviceID, const Error& error) {
  std::optional<std::string> text;
  if (error) text = error.text();
  return tell([deviceID, text](RamState& s) { s.DeviceError.mut()[deviceID] = text; });
}

Error ramDB::SetDeviceStatus(const DeviceStatus& status) {
  return tell([status, now = options_.now()](RamState& s) {
    auto& all = s.DeviceStatus.mut();
    // The right side of an assignment is evaluated first since C++17, so find() sees the previous
    // record, or null for a new device, before operator[] adds an entry. Looking up the entry
    // first would hide that difference.
    all[status.Device] = stamped(status, find(all, status.Device), now);
  });
}

Error ramDB::SetDeviceVersion(const DeviceVersion& version) {
  return tell([version, now = options_.now()](RamState& s) {
    auto& all = s.DeviceVersion.mut();
    all[version.Device] = stamped(version, find(all, version.Device), now);
  });
}

Error ramDB::SetDeviceFolderSummary(const DeviceFolderSummary& summary) {
  return tell([summary, now = options_.now()](RamState& s) {
    // Both levels are made private in turn: the outer map, then this folder's own map. The other
    // folders' maps stay shared with a running snapshot and are not copied.
    auto& devices = s.FolderDeviceSummary.mut()[summary.Folder].mut();
    devices[summary.Device] = stamped(summary, find(devices, summary.Device), now);
    registerFolder(s, summary.Folder);
  });
}

Error ramDB::SetDeviceLabelIfEmpty(const std::string& deviceID, const std::string& label) {
  return tell([deviceID, label, now = options_.now()](RamState& s) {
    auto* stored = find(s.Devices.get(), deviceID);
    // Decided through get(), so the usual case of a label already set copies nothing.
    if (label.empty() || !stored || !(*stored)->Label.empty()) return;
    // Looked up again, because mut() may have replaced the map `stored` points into. The record
    // itself may be shared with a snapshot, so a changed copy takes its place instead of an edit.
    Shared<Device>& own = s.Devices.mut()[deviceID];
    Device named = *own;
    named.Label = label;
    named.UpdatedAt = now;
    own = std::make_shared<const Device>(std::move(named));
  });
}

Error ramDB::SetDeviceFolderErrors(const DeviceFolderErrors& errors) {
  return tell([errors](RamState& s) {
    // Replaces the folder's whole list. An empty one clears the errors but stays as an entry,
    // which CountDeviceFolderErrors passes over.
    s.DeviceFolderErrors.mut()[errors.Device].mut()[errors.Folder] = errors.Errors;
    registerFolder(s, errors.Folder);
  });
}

Error ramDB::SetFolderLabel(const std::string& folderID, const std::string& label) {
  return commit({.kind = ConfigChange::Kind::SetFolderLabel, .id = folderID, .text = label}).error();
}

Error ramDB::SetDeviceConfig(const std::string& deviceID, const std::string& stage, const std::string& config,
                             bool force) {
  // The hash is computed while the task is built, on the caller's thread, so a large configuration
  // does not hold up the loop for it.
  return tell([deviceID, stage, config, force, hash = sha256Hex(config), now = options_.now()](RamState& s) {
    auto* stored = findConfig(s, deviceID, stage);
    // An unchanged configuration leaves the record, with its times, as it is; `force` stores it
    // regardless.
    if (!force && stored && (*stored)->Hash == hash) return;
    // Look the stored record up again once the maps are the owner's own: the snapshot writer may
    // let go of the shared ones at any moment.
    auto& own = s.DeviceConfig.mut()[deviceID].mut();
    own[stage] = stamped(storedConfiguration({deviceID, stage, config, hash, {}, {}}), find(own, stage), now);
  });
}

Result<int64_t> ramDB::SetTemplate(const Template& tmpl) {
  // Checked before anything is queued, so a template with an unknown operation reaches neither the
  // state nor the journal.
  if (!errors::isTemplateOperation(tmpl.Op)) return Error::wrap(errors::unknownOperation(), "set template");
  auto applied = commit({.kind = ConfigChange::Kind::SetTemplate, .tmpl = tmpl});
  if (!applied) return applied.error();
  return applied->tmpl.ID;
}

Error ramDB::DeleteTemplate(int64_t templateID) {
  return commit({.kind = ConfigChange::Kind::DeleteTemplate, .templateID = templateID}).error();
}

Result<std::vector<NotificationRule>> ramDB::ListNotificationRules() {
  return read<std::vector<NotificationRule>>(
      [](const RamState& s) -> std::optional<std::vector<NotificationRule>> {
        std::vector<NotificationRule> out;
        out.reserve(s.NotificationRules.get().size());
        for (const auto& [id, rule] : s.NotificationRules.get()) out.push_back(*rule);
        return out;
      });
}

Result<NotificationRule> ramDB::GetNotificationRule(int64_t ruleID) {
  auto rule = read<NotificationRule>([ruleID](const RamState& s) -> std::optional<NotificationRule> {
    auto* r = find(s.NotificationRules.get(), ruleID);
    return r ? std::optional<NotificationRule>(**r) : std::nullopt;
  });
  // Only the nothing-found answer is turned into notFound; others, such as a stopped store, pass
  // through as they are.
  if (!rule && rule.error().is(errors::noDiscoveryResults())) return errors::notFound();
  return rule;
}

Result<int64_t> ramDB::SetNotificationRule(const NotificationRule& rule) {
  // ID 0 asks for a new rule. Any other ID must already exist, so a mistyped one gives an error
  // and does not create a rule.
  if (rule.ID != 0) {
    if (auto stored = GetNotificationRule(rule.ID); !stored) return stored.error();
  }
  auto applied = commit({.kind = ConfigChange::Kind::SetNotificationRule, .rule = rule});
  if (!applied) return applied.error();
  return applied->rule.ID;
}

Result<std::map<int64_t, std::string>> ramDB::ListNotificationStates() {
  return read<std::map<int64_t, std::string>>(
      [](const RamState& s) -> std::optional<std::map<int64_t, std::string>> { return s.NotificationStates.get(); });
}

Error ramDB::SetNotificationState(int64_t ruleID, const std::string& state) {
  return commit({.kind = ConfigChange::Kind::SetNotificationState, .text = state, .rule = {.ID = ruleID}}).error();
}

Result<std::vector<Rollout>> ramDB::ListRollouts(bool activeOnly) {
  return read<std::vector<Rollout>>([activeOnly](const RamState& s) -> std::optional<std::vector<Rollout>> {
    std::vector<Rollout> out;
    for (const auto& [id, rollout] : s.Rollouts.get()) {
      if (!activeOnly || rollout->Active) out.push_back(*rollout);
    }
    return out;
  });
}

Result<Rollout> ramDB::GetRollout(int64_t rolloutID) {
  auto rollout = read<Rollout>([rolloutID](const RamState& s) -> std::optional<Rollout> {
    auto* r = find(s.Rollouts.get(), rolloutID);
    return r ? std::optional<Rollout>(**r) : std::nullopt;
  });
  if (!rollout && rollout.error().is(errors::noDiscoveryResults())) return errors::notFound();
  return rollout;
}

Result<int64_t> ramDB::SetRollout(const Rollout& rollout) {
  // One check and write at a time, so that two creations cannot both find the template free.
  std::lock_guard hold(rolloutWrites_);
  // An existing rollout is updated only if the caller still has its latest version: one who read
  // it with UpdatedAt 100 and saves after another write moved it to 130 gets a conflict and has to
  // read again.
  if (rollout.ID != 0) {
    auto stored = GetRollout(rollout.ID);
    if (!stored) return stored.error();
    if (!stored->UpdatedAt.sameInstant(rollout.UpdatedAt)) return errors::conflict();
  } else if (rollout.Active) {
    // Only a new, active rollout is checked: a template may have one such rollout at a time, while
    // inactive ones may exist side by side.
    auto active = ListRollouts(true);
    if (!active) return active.error();
    for (const auto& other : *active) {
      if (other.TemplateID == rollout.TemplateID) return errors::conflict();
    }
  }
  auto applied = commit({.kind = ConfigChange::Kind::SetRollout, .rollout = rollout});
  if (!applied) return applied.error();
  return applied->rollout.ID;
}

Error ramDB::DeleteNotificationRule(int64_t ruleID) {
  return commit({.kind = ConfigChange::Kind::DeleteNotificationRule, .rule = {.ID = ruleID}}).error();
}

Error ramDB::SetTemplateTag(int64_t templateID, const std::string& tag) {
  return commit({.kind = ConfigChange::Kind::SetTemplateTag, .text = tag, .templateID = templateID}).error();
}

Error ramDB::DeleteTemplateTag(int64_t templateID, const std::string& tag) {
  return commit({.kind = ConfigChange::Kind::DeleteTemplateTag, .text = tag, .templateID = templateID}).error();
}

Error ramDB::SetUser(const User& user) {
  return commit({.kind = ConfigChange::Kind::SetUser, .user = user}).error();
}

Error ramDB::Audited(const AuditEntry& entry, const std::function<Error()>& change) {
  AuditEntry fresh = entry;
  fresh.ID = 0;
  // Kept so that an Audited call inside another leaves the outer one's entry in place for changes
  // that follow.
  PendingAudit outer = pendingAudit;
  pendingAudit = {this, &fresh, false};
  Error failed;
  try {
    failed = change();
  } catch (...) {
    // Put back on an exception as well: `fresh` is about to go, and the next commit() on this
    // thread would otherwise read it through a dangling pointer.
    pendingAudit = outer;
    throw;
  }
  // Read before the outer entry is put back over it. It is also false when the change went only
  // through tell(), which carries no entry.
  bool taken = pendingAudit.taken;
  pendingAudit = outer;
  // A change that went through without a journaled step (nothing to change) still is the
  // operator's act: the entry is recorded alone.
  if (!failed && !taken) return RecordAudit(fresh);
  return failed;
}

Error ramDB::RecordAudit(const AuditEntry& entry) {
  // The entry travels as a change of its own kind, so it is journaled, waited for and announced
  // like one attached to another change.
  ConfigChange change{.kind = ConfigChange::Kind::RecordAudit};
  change.audit = entry;
  change.audit->ID = 0;
  return commit(std::move(change)).error();
}

Result<std::vector<AuditEntry>> ramDB::ListAudit(const AuditQuery& query) {
  return read<std::vector<AuditEntry>>(
      [query](const RamState& s) -> std::optional<std::vector<AuditEntry>> { return s.Audit.list(query); });
}

Error ramDB::PruneAudit(Time cutoff) {
  // Not journaled, so after a crash entries pruned since the last snapshot can be back until the
  // next pruning.
  return tell([cutoff](RamState& s) { s.Audit.prune(cutoff); });
}

Error ramDB::Restore(const Backup& backup) {
  // The whole backup is one change and so one journal record: replay applies it entirely or, if
  // the record is torn, not at all.
  return commit({.kind = ConfigChange::Kind::Restore, .backup = backup}).error();
}

Error ramDB::RevokeSession(const std::string& sessionID, Time until) {
  // Goes through commit(), so with a journal the revocation is on disk before the caller is told
  // it succeeded.
  return commit({.kind = ConfigChange::Kind::RevokeSession, .id = sessionID, .until = until}).error();
}

bool ramDB::SessionRevoked(const std::string& sessionID) {
  auto revoked = read<bool>([sessionID](const RamState& s) -> std::optional<bool> {
    return s.RevokedSessions.get().contains(sessionID);
  });
  // A store that cannot answer cannot vouch for the session either.
  return !revoked || *revoked;
}

}  // namespace pernu
