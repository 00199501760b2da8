/*
 * Keeps devices, folders, templates, tags, rollouts, notification rules, audit entries and users
 * in PostgreSQL. A store operation typically starts with LEASE, which times it and takes a pooled
 * connection, then binds Params, runs one of the statements below and scans the rows into records.
 * Writes that need a device's row id take it from a cache shared by all threads under one mutex,
 * and carry a second attempt that reads the id afresh. Queued writes run in batches on one pinned
 * connection; audited changes are pinned too, so that change and audit entry share a transaction.
 */
#include "storage/postgres/pg_db.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/shared_errors.hpp"
#include "metrics/catalogue.hpp"
#include "storage/postgres/pg_schema.hpp"
#include "storage/record_json.hpp"

namespace pernu {

using pg::Params;
using pg::Statement;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The duration is observed in seconds as a fraction, so 250 ms counts as 0.25. Both metrics carry
// the same label, which lets a rate and a latency be read side by side.
void countOperation(const char* op, SteadyTime start, SteadyTime end) {
  const auto& m = metrics::catalogue();
  m.dbOperations.with({op}).inc();
  m.dbOperationDuration.with({op}).observe(std::chrono::duration<double>(end - start).count());
}

// The operations of the batch of queued writes running on this thread, if one is: they end when
// the batch's answers are read (their writes committed), not when they are sent.
thread_local std::vector<std::pair<const char*, SteadyTime>>* batchOperations = nullptr;

// Counts and times one store operation under its label, on every way out.
class Counted {
 public:
  explicit Counted(const char* op) : op_(op), start_(std::chrono::steady_clock::now()) {}
  ~Counted() {
    if (batchOperations) {
      // Inside a batch the statement has only been sent when the method returns, so just the start
      // is noted here. writeBatch supplies the end: an operation that started at 0 ms and returned
      // at 1 ms, in a batch committed at 8 ms, is observed as 8 ms.
      batchOperations->emplace_back(op_, start_);
    } else {
      countOperation(op_, start_, std::chrono::steady_clock::now());
    }
  }

 private:
  // Kept as a pointer, not a copy, and handed on to the batch's list, where it outlives this
  // object. Pass string literals.
  const char* op_;
  SteadyTime start_;
};

// Reads one row's columns, keeping the first failure.
class Scan {
 public:
  Scan(const pg::Rows& rows, int row) : rows_(rows), row_(row) {}
  // Has no parse step that could fail, so it never sets the error. The copy lets the record
  // outlive the rows.
  std::string text(int c) const { return std::string(rows_.text(row_, c)); }
  int64_t integer(int c) { return take(rows_.integer(row_, c)); }
  double real(int c) { return take(rows_.real(row_, c)); }
  bool boolean(int c) { return take(rows_.boolean(row_, c)); }
  Time time(int c) { return take(rows_.time(row_, c)); }
  bool isNull(int c) const { return rows_.isNull(row_, c); }
  // Lets a scanner report a failure of its own decoding, such as a column's JSON, in the same
  // place as a column that did not parse.
  void fail(const Error& e) {
    if (!error_) error_ = e;
  }
  const Error& error() const { return error_; }

 private:
  // A column that does not parse yields T{} and leaves its error behind, so scanners can read
  // their columns without a test after each one. The caller checks error() once per row and must
  // not use the record before that.
  template <class T>
  T take(Result<T> r) {
    if (r) return *r;
    if (!error_) error_ = r.error();
    return T{};
  }
  // A reference: the rows must outlive the Scan.
  const pg::Rows& rows_;
  int row_;
  Error error_;
};

// In byte order whatever the database's collation: IDs and tags compare byte for byte.
#define BYTES " COLLATE \"C\""

// scanDevice reads these seven as columns 0 to 6, and the listing statements append the tag as
// column 7, which foldDevices names. A change to the order or the number has to be made in all
// three places.
#define DEVICE_COLUMNS "d.device, d.api_key, d.api_port, d.address, d.label, d.created_at, d.updated_at"
const Statement kGetDevice{"GetDevice", "SELECT " DEVICE_COLUMNS " FROM devices d WHERE d.device=$1"};
// Outer joins keep a device without tags, as one row whose value is NULL. A device with two tags
// gives two rows.
const Statement kListDevices{"ListDevices",
                             "SELECT " DEVICE_COLUMNS ", t.value FROM devices d"
                             " LEFT OUTER JOIN device_tags dt ON dt.device_id=d.id"
                             " LEFT OUTER JOIN tags t ON t.id=dt.tag_id"
                             " ORDER BY d.device" BYTES ", t.value" BYTES};
const Statement kPollTargetsVersion{"PollTargetsVersion", "SELECT version FROM poll_targets_version WHERE id=1"};
// The tag tables are joined twice: wdt and wt pick the devices that carry $1, dt and t bring in
// the whole tag set of those devices. With one join, a device tagged a and b and asked for by a
// would come back with only a.
const Statement kListDevicesWithTag{"ListDevicesWithTag",
                                    "SELECT " DEVICE_COLUMNS ", t.value FROM devices d"
                                    " INNER JOIN device_tags wdt ON wdt.device_id=d.id"
                                    " INNER JOIN tags wt ON wt.id=wdt.tag_id AND wt.value=$1"
                                    " LEFT OUTER JOIN device_tags dt ON dt.device_id=d.id"
                                    " LEFT OUTER JOIN tags t ON t.id=dt.tag_id"
                                    " ORDER BY d.device" BYTES ", t.value" BYTES};
// On insert $6 fills both times. On conflict only updated_at is written, so the time of the first
// insert survives later changes.
const Statement kSetDevice{"SetDevice",
                           "INSERT INTO devices (device, api_key, api_port, address, label, created_at, updated_at)"
                           " VALUES ($1, $2, $3, $4, $5, $6, $6) ON CONFLICT (device) DO UPDATE SET"
                           " api_key=$2, api_port=$3, address=$4, label=$5, updated_at=$6"};
// Unlike SetDevice, both times are written as given, for an existing row too. RETURNING gives the
// row id whether the row was inserted or updated; Restore needs it to attach the tags.
const Statement kRestoreDevice{"RestoreDevice",
                               "INSERT INTO devices (device, api_key, api_port, address, label, created_at,"
                               " updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (device) DO UPDATE SET"
                               " api_key=$2, api_port=$3, address=$4, label=$5, created_at=$6, updated_at=$7 RETURNING id"};
// The test for an empty label is part of the UPDATE, so a label set by somebody else in the
// meantime is not overwritten.
const Statement kSetDeviceLabelIfEmpty{"SetDeviceLabelIfEmpty",
                                       "UPDATE devices SET label=$2, updated_at=$3 WHERE device=$1 AND label=''"};
const Statement kDeleteDevice{"DeleteDevice", "DELETE FROM devices WHERE device=$1"};
const Statement kDeleteDeviceFolderErrors{"DeleteDeviceFolderErrors", "DELETE FROM folder_errors WHERE device=$1"};
const Statement kDeviceID{"getDeviceID", "SELECT id FROM devices WHERE device=$1"};
const Statement kStampDevice{"StampDevice", "UPDATE devices SET updated_at=$2 WHERE id=$1"};

const Statement kListDeviceTags{"ListDeviceTags",
                                "SELECT t.value FROM tags t INNER JOIN device_tags dt ON dt.tag_id=t.id"
                                " INNER JOIN devices d ON d.id=dt.device_id WHERE d.device=$1"
                                " ORDER BY t.value" BYTES};
// Setting a tag the device already has is no error and adds no second row.
const Statement kSetDeviceTag{"SetDeviceTag",
                              "INSERT INTO device_tags (device_id, tag_id) VALUES ($1, $2) ON CONFLICT DO NOTHING"};
const Statement kDeleteDeviceTag{"DeleteDeviceTag", "DELETE FROM device_tags WHERE device_id=$1 AND tag_id=$2"};
const Statement kListTemplateTags{"ListTemplateTags",
                                  "SELECT t.value FROM tags t INNER JOIN template_tags tt ON tt.tag_id=t.id"
                                  " WHERE tt.template_id=$1 ORDER BY t.value" BYTES};
const Statement kSetTemplateTag{"SetTemplateTag",
                                "INSERT INTO template_tags (template_id, tag_id) VALUES ($1, $2)"
                                " ON CONFLICT DO NOTHING"};
const Statement kDeleteTemplateTag{"DeleteTemplateTag",
                                   "DELETE FROM template_tags WHERE template_id=$1 AND tag_id=$2"};
const Statement kStampTemplate{"StampTemplate", "UPDATE templates SET updated_at=$2 WHERE id=$1"};
const Statement kListTags{"ListTags", "SELECT value FROM tags ORDER BY value" BYTES};
const Statement kDeleteTag{"DeleteTags", "DELETE FROM tags WHERE value=$1"};
// Nothing is returned when the tag exists already, as DO NOTHING yields no row to return. That is
// why tagID always follows up with kGetTag.
const Statement kInsertTag{"tagID exec", "INSERT INTO tags (value) VALUES ($1) ON CONFLICT DO NOTHING"};
const Statement kGetTag{"tagID get", "SELECT id FROM tags WHERE value=$1"};

const Statement kSetDeviceErrorText{"SetDeviceError(err)",
                                    "INSERT INTO device_errors (device_id, error, created_at, updated_at)"
                                    " VALUES ($1, $2, $3, $3) ON CONFLICT (device_id) DO UPDATE SET"
                                    " error=$2, updated_at=$3"};
// The row stays and its error becomes NULL, so updated_at still tells when the device was last
// reported without an error. kListDeviceErrors turns the NULL into an empty text.
const Statement kSetDeviceErrorNone{"SetDeviceError(nil)",
                                    "INSERT INTO device_errors (device_id, created_at, updated_at)"
                                    " VALUES ($1, $2, $2) ON CONFLICT (device_id) DO UPDATE SET"
                                    " error=NULL, updated_at=$2"};
// A device is listed when it has a version row, a status row or both. Only one with neither is
// left out, so either of the other two columns may be NULL on its own.
const Statement kListDevicesSeen{"ListDevicesSeen",
                                 "SELECT d.device, v.version, s.updated_at FROM devices d"
                                 " LEFT JOIN device_versions v ON v.device_id=d.id"
                                 " LEFT JOIN device_status s ON s.device_id=d.id"
                                 " WHERE v.device_id IS NOT NULL OR s.device_id IS NOT NULL"
                                 " ORDER BY d.device" BYTES};
const Statement kListDeviceErrors{"ListDeviceErrors",
                                  "SELECT d.device, coalesce(e.error, ''), e.created_at, e.updated_at"
                                  " FROM device_errors e INNER JOIN devices d ON d.id=e.device_id"};

// Nine columns, bound as $2 to $10 by SetDeviceStatus and read as columns 1 to 9 by scanStatus, in
// this order. The names carry no table prefix because the INSERT uses them too, so they must stay
// unambiguous in the join with devices.
#define STATUS_COLUMNS                                                                                     \
  "alloc, cpu_percent, discovery_enabled, discovery_methods, goroutines, path_separator, sys, tilde, uptime"
const Statement kSetDeviceStatus{
    "SetDeviceStatus",
    "INSERT INTO device_status (device_id, " STATUS_COLUMNS ", created_at, updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11) ON CONFLICT (device_id) DO UPDATE SET"
    " alloc=$2, cpu_percent=$3, discovery_enabled=$4, discovery_methods=$5, goroutines=$6,"
    " path_separator=$7, sys=$8, tilde=$9, uptime=$10, updated_at=$11"};
const Statement kGetDeviceStatus{"GetDeviceStatus",
                                 "SELECT d.device, " STATUS_COLUMNS ", s.created_at, s.updated_at"
                                 " FROM device_status s INNER JOIN devices d ON d.id=s.device_id WHERE d.device=$1"};
const Statement kSetDeviceVersion{"SetDeviceVersion",
                                  "INSERT INTO device_versions (device_id, arch, codename, long_version, os, version,"
                                  " created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7)"
                                  " ON CONFLICT (device_id) DO UPDATE SET arch=$2, codename=$3, long_version=$4,"
                                  " os=$5, version=$6, updated_at=$7"};
const Statement kGetDeviceVersion{"GetDeviceVersion",
                                  "SELECT d.device, v.arch, v.codename, v.long_version, v.os, v.version,"
                                  " v.created_at, v.updated_at FROM device_versions v"
                                  " INNER JOIN devices d ON d.id=v.device_id WHERE d.device=$1"};

// Twenty columns: seventeen counters, then ignore_patterns, sequence and version. They are bound
// as $3 to $22 and read as columns 2 to 21. The member lists in SetDeviceFolderSummary and
// ListDeviceFolderSummaries follow the same order and have to change with it.
#define SUMMARY_COUNTERS                                                                                   \
  "global_bytes, global_deleted, global_directories, global_files, global_symlinks, local_bytes,"          \
  " local_deleted, local_directories, local_files, local_symlinks, insync_bytes, insync_files, need_bytes,"  \
  " need_deletes, need_directories, need_files, need_symlinks, ignore_patterns, sequence, version"
const Statement kSetDeviceFolderSummary{
    "SetDeviceFolderSummary",
    "INSERT INTO device_folder_summaries (device_id, folder, " SUMMARY_COUNTERS ", created_at, updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21,"
    " $22, $23, $23) ON CONFLICT (device_id, folder) DO UPDATE SET global_bytes=$3, global_deleted=$4,"
    " global_directories=$5, global_files=$6, global_symlinks=$7, local_bytes=$8, local_deleted=$9,"
    " local_directories=$10, local_files=$11, local_symlinks=$12, insync_bytes=$13, insync_files=$14,"
    " need_bytes=$15, need_deletes=$16, need_directories=$17, need_files=$18, need_symlinks=$19,"
    " ignore_patterns=$20, sequence=$21, version=$22, updated_at=$23"};
const Statement kListDeviceFolderSummaries{"ListDeviceFolderSummaries",
                                           "SELECT d.device, s.folder, " SUMMARY_COUNTERS
                                           ", s.created_at, s.updated_at FROM device_folder_summaries s"
                                           " INNER JOIN devices d ON d.id=s.device_id WHERE s.folder=$1"};
// Fills the id cache when the store opens, and gives ListFolderSyncStates the devices that its
// reports point to.
const Statement kListDeviceRows{"ListDeviceRows", "SELECT id, device FROM devices"};
// Devices by row id rather than joined in: the device IDs come once from the query above.
const Statement kListFolderSyncStates{
    "ListFolderSyncStates",
    "SELECT folder, device_id, global_bytes, insync_bytes,"
    " need_bytes + need_deletes + need_directories + need_files + need_symlinks FROM device_folder_summaries"};

const Statement kSetFolderLabel{"SetFolderLabel",
                                "INSERT INTO folder_labels (folder, label, created_at, updated_at)"
                                " VALUES ($1, $2, $3, $3) ON CONFLICT (folder) DO UPDATE SET label=$2, updated_at=$3"};
// An empty label is stored as no row at all, which kListFolders reads back as an empty text.
const Statement kDeleteFolderLabel{"DeleteFolderLabel", "DELETE FROM folder_labels WHERE folder=$1"};
// The distinct folders of the summaries, found by skipping through the folder index from one folder
// to the next rather than by reading every summary.
const Statement kListFolders{"ListFolders",
                             "WITH RECURSIVE f AS ("
                             " (SELECT folder FROM device_folder_summaries ORDER BY folder LIMIT 1)"
                             " UNION ALL SELECT (SELECT s.folder FROM device_folder_summaries s WHERE s.folder > f.folder"
                             " ORDER BY s.folder LIMIT 1) FROM f WHERE f.folder IS NOT NULL)"
                             " SELECT f.folder, coalesce(l.label, '') FROM f LEFT JOIN folder_labels l ON l.folder=f.folder"
                             " WHERE f.folder IS NOT NULL ORDER BY f.folder" BYTES};
const Statement kDeleteFolderErrors{"DeleteFolderErrors", "DELETE FROM folder_errors WHERE device=$1 AND folder=$2"};
const Statement kInsertFolderError{"InsertFolderError",
                                   "INSERT INTO folder_errors (device, folder, error, path, created_at, updated_at)"
                                   " VALUES ($1, $2, $3, $4, $5, $5)"};
// Only pairs with at least one error appear; a missing pair means a count of zero.
const Statement kCountDeviceFolderErrors{"CountDeviceFolderErrors",
                                         "SELECT device, folder, count(*) FROM folder_errors GROUP BY device, folder"};

// scanTemplate reads these as columns 0 to 7; the appended tag is column 8, which foldTemplates
// names.
#define TEMPLATE_COLUMNS "tp.id, tp.label, tp.priority, tp.key, tp.op, tp.template, tp.created_at, tp.updated_at"
// Two templates may share priority and label, and then their rows come interleaved by tag.
// foldRows copes because it finds records by key instead of comparing with the previous row.
const Statement kListTemplates{"ListTemplates",
                               "SELECT " TEMPLATE_COLUMNS ", t.value FROM templates tp"
                               " LEFT OUTER JOIN template_tags tt ON tt.template_id=tp.id"
                               " LEFT OUTER JOIN tags t ON t.id=tt.tag_id"
                               " ORDER BY tp.priority, tp.label" BYTES ", t.value" BYTES};
const Statement kListTemplatesWithTag{"ListTemplatesWithTag",
                                      "SELECT " TEMPLATE_COLUMNS ", t.value FROM templates tp"
                                      " INNER JOIN template_tags wtt ON wtt.template_id=tp.id"
                                      " INNER JOIN tags wt ON wt.id=wtt.tag_id AND wt.value=$1"
                                      " LEFT OUTER JOIN template_tags tt ON tt.template_id=tp.id"
                                      " LEFT OUTER JOIN tags t ON t.id=tt.tag_id"
                                      " ORDER BY tp.priority, tp.label" BYTES ", t.value" BYTES};
const Statement kInsertTemplate{"InsertTemplate",
                                "INSERT INTO templates (label, priority, key, op, template, created_at, updated_at)"
                                " VALUES ($1, $2, $3, $4, $5, $6, $6) RETURNING id"};
// The ID is $1 and the other values follow in the order of kInsertTemplate, each one place later.
// SetTemplate relies on this to build both parameter lists with the same code.
const Statement kUpdateTemplate{"SetTemplate",
                                "UPDATE templates SET updated_at=$7, label=$2, priority=$3, key=$4, op=$5,"
                                " template=$6 WHERE id=$1"};
// The ID comes from the backup, so the sequence behind new IDs does not move.
// kTemplateIDsAfterRestore has to run afterwards.
const Statement kRestoreTemplate{"RestoreTemplate",
                                 "INSERT INTO templates (id, label, priority, key, op, template, created_at,"
                                 " updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET"
                                 " label=$2, priority=$3, key=$4, op=$5, template=$6, created_at=$7, updated_at=$8"};
// New templates are numbered after every restored one.
const Statement kTemplateIDsAfterRestore{
    "TemplateIDsAfterRestore",
    "SELECT setval('templates_id_seq', max(id)) FROM templates HAVING max(id) >"
    " (SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM templates_id_seq)"};
const Statement kDeleteTemplate{"DeleteTemplate", "DELETE FROM templates WHERE id=$1"};

#define RULE_COLUMNS "id, rule, created_at, updated_at"
const Statement kListNotificationRules{"ListNotificationRules",
                                       "SELECT " RULE_COLUMNS " FROM notification_rules ORDER BY id"};
const Statement kGetNotificationRule{"GetNotificationRule",
                                     "SELECT " RULE_COLUMNS " FROM notification_rules WHERE id=$1"};
const Statement kInsertNotificationRule{"InsertNotificationRule",
                                        "INSERT INTO notification_rules (rule, created_at, updated_at)"
                                        " VALUES ($1, $2, $2) RETURNING id"};
// RETURNING is there for the row count: no row means that no rule has this ID.
const Statement kUpdateNotificationRule{"UpdateNotificationRule",
                                        "UPDATE notification_rules SET rule=$2, updated_at=$3 WHERE id=$1 RETURNING id"};
const Statement kRestoreNotificationRule{"RestoreNotificationRule",
                                         "INSERT INTO notification_rules (id, rule, created_at, updated_at)"
                                         " VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET"
                                         " rule=$2, created_at=$3, updated_at=$4"};
// HAVING drops the single result row, and setval with it, unless the sequence lags behind. A
// sequence that has never been used reports last_value 1 with is_called false and counts as 0
// here, so a restored rule with ID 1 still moves it. In an empty table max(id) is NULL, and
// nothing happens.
const Statement kNotificationRuleIDsAfterRestore{
    "NotificationRuleIDsAfterRestore",
    "SELECT setval('notification_rules_id_seq', max(id)) FROM notification_rules HAVING max(id) >"
    " (SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM notification_rules_id_seq)"};
const Statement kDeleteNotificationRule{"DeleteNotificationRule", "DELETE FROM notification_rules WHERE id=$1"};
const Statement kListNotificationStates{"ListNotificationStates", "SELECT rule_id, state FROM notification_states"};
// A rule deleted meanwhile keeps no state.
const Statement kSetNotificationState{
    "SetNotificationState",
    "INSERT INTO notification_states (rule_id, state) SELECT id, $2 FROM notification_rules WHERE id=$1"
    " ON CONFLICT (rule_id) DO UPDATE SET state=$2"};
// scanRollout reads these as columns 0 to 5.
#define ROLLOUT_COLUMNS "id, template_id, active, body, created_at, updated_at"
// With $1 true, NOT $1 is false and only active rollouts pass; with $1 false, the condition holds
// for every row.
const Statement kListRollouts{"ListRollouts",
                              "SELECT " ROLLOUT_COLUMNS " FROM rollouts WHERE active OR NOT $1 ORDER BY id"};
const Statement kGetRollout{"GetRollout", "SELECT " ROLLOUT_COLUMNS " FROM rollouts WHERE id=$1"};
// No row when the template has an active rollout already.
const Statement kInsertRollout{"InsertRollout",
                               "INSERT INTO rollouts (template_id, active, body, created_at, updated_at)"
                               " VALUES ($1, $2, $3, $4, $4) ON CONFLICT (template_id) WHERE active DO NOTHING"
                               " RETURNING id"};
// No row when the rollout is not there or changed since read ($5, its updated_at then).
const Statement kUpdateRollout{"UpdateRollout",
                               "UPDATE rollouts SET active=$2, body=$3, updated_at=$4 WHERE id=$1 AND updated_at=$5"
                               " RETURNING id"};
// Run after kUpdateRollout has matched nothing, to tell a rollout that is gone from one that was
// changed.
const Statement kRolloutThere{"RolloutThere", "SELECT id FROM rollouts WHERE id=$1"};
// Answers a row when the lease is now the holder's: it was free, expired, or theirs already.
const Statement kTakeLease{"TakeLease",
                           "INSERT INTO leases (name, holder, expires) VALUES ($1, $2, now() + $3 * interval '1 ms')"
                           " ON CONFLICT (name) DO UPDATE SET holder=$2, expires=now() + $3 * interval '1 ms'"
                           " WHERE leases.holder=$2 OR leases.expires < now() RETURNING holder"};
const Statement kGetTemplate{"GetTemplate", "SELECT " TEMPLATE_COLUMNS " FROM templates tp WHERE tp.id=$1"};

// The forced form: it rewrites the row and moves updated_at even when the text is the one already
// stored.
const Statement kUpsertDeviceConfig{"SetDeviceConfig",
                                    "INSERT INTO device_configurations (device_id, stage, configuration, hash,"
                                    " created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)"
                                    " ON CONFLICT (device_id, stage) DO UPDATE SET configuration=$3, hash=$4,"
                                    " updated_at=$5"};
// Without force: a text with the stored hash changes nothing, its UpdatedAt included.
const Statement kUpsertChangedDeviceConfig{"SetChangedDeviceConfig",
                                           "INSERT INTO device_configurations (device_id, stage, configuration,"
                                           " hash, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)"
                                           " ON CONFLICT (device_id, stage) DO UPDATE SET configuration=$3,"
                                           " hash=$4, updated_at=$5 WHERE device_configurations.hash<>$4"};
const Statement kGetDeviceConfig{"GetDeviceConfig",
                                 "SELECT d.device, c.stage, c.configuration, c.hash, c.created_at, c.updated_at"
                                 " FROM device_configurations c INNER JOIN devices d ON d.id=c.device_id"
                                 " WHERE d.device=$1 AND c.stage=$2"};
const Statement kGetDeviceConfigTime{"GetDeviceConfigTime",
                                     "SELECT c.updated_at"
                                     " FROM device_configurations c INNER JOIN devices d ON d.id=c.device_id"
                                     " WHERE d.device=$1 AND c.stage=$2"};
// A row for each tag of each device given (one with a NULL tag for a device without any), in the
// order given, each device's tags in ListDeviceTags's order; the time is NULL without a record.
const Statement kGetDeviceConfigTimesAndTags{"GetDeviceConfigTimesAndTags",
                                             "SELECT q.n, c.updated_at, t.value"
                                             " FROM unnest($1::text[]) WITH ORDINALITY AS q(device, n)"
                                             " LEFT OUTER JOIN devices d ON d.device=q.device"
                                             " LEFT OUTER JOIN device_configurations c"
                                             " ON c.device_id=d.id AND c.stage=$2"
                                             " LEFT OUTER JOIN device_tags dt ON dt.device_id=d.id"
                                             " LEFT OUTER JOIN tags t ON t.id=dt.tag_id"
                                             " ORDER BY q.n, t.value" BYTES};

const Statement kSetUser{"SetUser",
                         "INSERT INTO users (username, hash, name, email, admin, created_at, updated_at)"
                         " VALUES ($1, $2, $3, $4, $5, $6, $6) ON CONFLICT (username) DO UPDATE SET"
                         " hash=$2, name=$3, email=$4, admin=$5, updated_at=$6"};
const Statement kRestoreUser{"RestoreUser",
                             "INSERT INTO users (username, hash, name, email, admin, created_at, updated_at)"
                             " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (username) DO UPDATE SET"
                             " hash=$2, name=$3, email=$4, admin=$5, created_at=$6, updated_at=$7"};
const Statement kGetUser{"GetUser", "SELECT username, hash, name, email, admin FROM users WHERE username=$1"};
// When users share an email, the one with the lowest id is taken, so repeated calls give the same
// user.
const Statement kGetUserByEmail{"GetUserByEmail",
                                "SELECT username, hash, name, email, admin FROM users WHERE email=$1"
                                " ORDER BY id LIMIT 1"};
// Expired tokens go whenever one is made, so repeated requests cannot grow the table.
const Statement kNewResetToken{"NewResetToken",
                               "WITH expired AS (DELETE FROM reset_tokens WHERE created_at < $4)"
                               " INSERT INTO reset_tokens (username, token, created_at) VALUES ($1, $2, $3)"};
const Statement kExpireResetTokens{"ExpireResetTokens", "DELETE FROM reset_tokens WHERE created_at < $1"};
// Taking the token and deleting it is one step, so two requests with one token cannot both pass.
const Statement kTakeResetToken{"CheckResetToken", "DELETE FROM reset_tokens WHERE token=$1 RETURNING username"};

const Statement kRecordAudit{"RecordAudit",
                             "INSERT INTO audit_entries (at, actor, via, address, action, target, details)"
                             " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id"};
// Newest first; $1 = 0 and empty texts ask for no bound.
const Statement kListAudit{
    "ListAudit",
    "SELECT id, at, actor, via, address, action, target, details FROM audit_entries"
    " WHERE ($1 = 0 OR id < $1) AND at >= $2 AND at <= $3 AND ($4 = '' OR actor = $4)"
    " AND ($5 = '' OR action = $5) AND ($6 = '' OR target = $6) ORDER BY id DESC LIMIT $7"};
// An entry made exactly at the cutoff stays.
const Statement kPruneAudit{"PruneAudit", "DELETE FROM audit_entries WHERE at < $1"};

// The entry of the Audited call running on this thread: a template's creation names itself in it.
struct PendingAudit {
  // Compared with `this` by the methods that create rows, so a creation in another store on the
  // same thread does not write into this entry.
  const void* store = nullptr;
  // Points at a local copy inside Audited and is valid only while that call runs.
  AuditEntry* entry = nullptr;
};
// Outside Audited the store is null and equals no pgDB, so entry is not touched. Because it
// belongs to the thread, a change has to create its rows on the thread that called Audited in
// order to be named.
thread_local PendingAudit pendingAudit;


// Leaves Tags empty: foldRows adds them from the joined rows, GetDevice from a second query.
Device scanDevice(Scan& s) {
  Device d;
  d.DeviceID = s.text(0);
  d.APIKey = s.text(1);
  d.APIPort = s.integer(2);
  d.APIAddress = s.text(3);
  d.Label = s.text(4);
  d.CreatedAt = s.time(5);
  d.UpdatedAt = s.time(6);
  return d;
}

Template scanTemplate(Scan& s) {
  Template t;
  t.ID = s.integer(0);
  t.Label = s.text(1);
  t.Priority = s.integer(2);
  t.Key = s.text(3);
  t.Op = s.text(4);
  t.Template = s.text(5);
  t.CreatedAt = s.time(6);
  t.UpdatedAt = s.time(7);
  return t;
}

DeviceStatus scanStatus(Scan& s) {
  DeviceStatus st;
  st.Device = s.text(0);
  st.Alloc = s.integer(1);
  st.CPUPercent = s.real(2);
  st.DiscoveryEnabled = s.boolean(3);
  st.DiscoveryMethods = int32_t(s.integer(4));
  st.GoRoutines = int32_t(s.integer(5));
  st.PathSeparator = s.text(6);
  st.Sys = s.integer(7);
  st.Tilde = s.text(8);
  st.Uptime = int32_t(s.integer(9));
  st.CreatedAt = s.time(10);
  st.UpdatedAt = s.time(11);
  return st;
}

// Filled by position: the column order of kGetDeviceVersion has to match the member order of
// DeviceVersion. scanConfiguration depends on kGetDeviceConfig in the same way.
DeviceVersion scanVersion(Scan& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.time(6), s.time(7)};
}

DeviceConfiguration scanConfiguration(Scan& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.time(4), s.time(5)};
}

// Both user queries select exactly these five columns, without the times.
User scanUser(Scan& s) {
  User u;
  u.Username = s.text(0);
  u.Hash = s.text(1);
  u.Name = s.text(2);
  u.Email = s.text(3);
  u.Admin = s.boolean(4);
  return u;
}

// One row per record and tag (a null tag for a record without any): the first row of a record adds
// it, later ones add their tags. Records keep the order of their first rows.
template <class Record, class Key>
Result<std::vector<Record>> foldRows(const pg::Rows& rows, Record (*scan)(Scan&), int tagColumn, Key key,
                                     const char* context) {
  std::vector<Record> out;
  // Maps a record's key to its place in `out`. Places are used rather than pointers because `out`
  // may move its elements while it grows.
  std::unordered_map<decltype(key(std::declval<Record&>())), size_t> at;
  for (int i = 0; i < rows.size(); ++i) {
    Scan s(rows, i);
    Record record = scan(s);
    if (s.error()) return Error::wrap(s.error(), context);
    // The key lambdas return by value, so the map holds a copy and the record can be moved away in
    // the next line. For a key seen before, try_emplace changes nothing and gives the old place;
    // the newly scanned record is then dropped and only its tag is used.
    auto [place, added] = at.try_emplace(key(record), out.size());
    if (added) out.push_back(std::move(record));
    if (!s.isNull(tagColumn)) out[place->second].Tags.push_back(s.text(tagColumn));
  }
  return out;
}

// Column 7 is the first one after DEVICE_COLUMNS. ListDevicesWithTag comes through here too, so
// its scan errors also read "ListDevices scan".
Result<std::vector<Device>> foldDevices(const pg::Rows& rows) {
  return foldRows<Device>(rows, scanDevice, 7, [](const Device& d) { return d.DeviceID; }, "ListDevices scan");
}

// Keyed by ID, as labels may repeat.
Result<std::vector<Template>> foldTemplates(const pg::Rows& rows) {
  return foldRows<Template>(rows, scanTemplate, 8, [](const Template& t) { return t.ID; }, "ListTemplates scan");
}

// Runs `statement` on a pooled connection; errors come back as "context: cause".
Result<pg::Rows> execOn(pg::Connection& conn, const Statement& statement, const Params& params,
                        const char* context) {
  auto rows = conn.exec(statement, params);
  if (!rows) return Error::wrap(rows.error(), context);
  return rows;
}

// The record of the statement's first row; "context: sql: no rows in result set" when it has none.
template <class Record>
Result<Record> readOne(pg::Connection& conn, const Statement& statement, const Params& params, const char* context,
                       Record (*scan)(Scan&)) {
  auto rows = execOn(conn, statement, params, context);
  if (!rows) return rows.error();
  // Wrapped like other failures; callers that need to tell a missing row from a broken query test
  // the error with is(pg::noRows()). Rows beyond the first are ignored.
  if (rows->size() == 0) return Error::wrap(pg::noRows(), context);
  Scan s(*rows, 0);
  Record record = scan(s);
  if (s.error()) return Error::wrap(s.error(), context);
  return record;
}

// The first column of the first row as an integer (a row id).
Result<int64_t> firstInteger(const pg::Rows& rows, const std::string& context) {
  // No rows count as a failure here, not as 0, so an id returned from this function is one the
  // database gave.
  auto id = rows.size() > 0 ? rows.integer(0, 0) : Result<int64_t>(pg::noRows());
  if (!id) return Error::wrap(id.error(), context);
  return id;
}

// Records the entry at `at` on `conn` and gives it the ID the table chose.
Error insertAudit(pg::Connection& conn, AuditEntry& entry, Time at, const char* context) {
  // The order is that of kRecordAudit, $1 to $7. The time is `at`; whatever the entry held as its
  // own time is not used.
  Params params =
      Params().time(at).text(entry.Actor).text(entry.Via).text(entry.Address).text(entry.Action).text(
          entry.Target).text(entry.Details);
  auto rows = execOn(conn, kRecordAudit, params, context);
  if (!rows) return rows.error();
  auto id = firstInteger(*rows, context);
  if (!id) return id.error();
  // Filled in only after the insert worked, so that the entry can be announced with the ID and
  // time it is stored under.
  entry.ID = id.value();
  entry.At = at;
  // For example, 123456789 ns becomes 123456000, which makes the announced time as fine as one
  // read back by ListAudit.
  entry.At.nanos -= entry.At.nanos % 1000;  // the table keeps microseconds
  return {};
}

// The first column of every row as text.
std::vector<std::string> texts(const pg::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.emplace_back(rows.text(i, 0));
  return out;
}

// Runs `work` between `begin` and COMMIT on one connection, rolled back when any step fails. Within
// a transaction already open (an audited change) the work becomes part of it.
template <class Work>
Error inTransaction(pg::Connection& conn, const char* begin, Work work) {
  // COMMIT and ROLLBACK then belong to the outer call, so an error from `work` has to be passed up
  // to it. `begin` is not used either: the isolation level of the open transaction holds.
  if (conn.inTransaction()) return work();
  if (Error e = conn.run(begin)) return e;
  Error failed = work();
  // Skipped when the work failed. A failing COMMIT counts as a failure of the whole, and the
  // caller must take it that nothing was stored.
  if (!failed) failed = conn.run("COMMIT");
  // The rollback's own result is dropped, as the first failure is the one worth reporting. After a
  // failed COMMIT there may be no transaction left; PostgreSQL answers a ROLLBACK then with a
  // warning only.
  if (failed) (void)conn.run("ROLLBACK");
  return failed;
}

// Whether the queued writes may try to reach the database: after a failed attempt, once in
// kRetryEvery; and whether a failure may be logged: once in kRetryEvery too.
class WriteOutage {
 public:
  // If an attempt fails at second 10, batches up to second 15 are dropped without asking for a
  // connection, and the next one after that tries again.
  static constexpr std::chrono::seconds kRetryEvery{5};
  bool mayTry() const { return Clock::now() >= nextTry_; }
  void failed() { nextTry_ = Clock::now() + kRetryEvery; }
  // Back to the clock's zero, which lies in the past, so the next batch may try at once.
  void reached() { nextTry_ = {}; }
  // Also starts the next quiet period when it answers true, so ask only when the line is really
  // going to be logged. It is kept apart from nextTry_ because single statements can fail while
  // the database is reachable.
  bool mayLog() {
    auto now = Clock::now();
    if (now < nextLog_) return false;
    nextLog_ = now + kRetryEvery;
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTry_{}, nextLog_{};  // used by the queue's one writer thread only
};

// Room for the writes of a few thousand polls: a burst of a large fleet's polls waits for none of them,
// and a database that falls behind holds the pollers back instead of filling memory.
constexpr std::size_t kQueuedWrites = 4096;

// Runs a batch of queued writes on one connection, sent back to back without waiting for each
// answer: the writing thread waits once for a poll's four writes instead of four times, and the
// database reads them together. The batch is bounded (WriteBehind::kBatch), so the answers it
// leaves unread while sending never fill the socket (blocking pipeline mode would then stall both
// ends).
void writeBatch(pg::Pool& pool, WriteOutage& outage, std::size_t size, const std::function<void()>& runBatch) {
  // The metric grows by each lost write even when the log line is held back. `count` is the whole
  // batch when nothing was sent, and the number of failed statements otherwise.
  auto failed = [&](std::size_t count, const std::string& why) {
    metrics::catalogue().dbWriteFailures.get().inc(double(count));
    if (outage.mayLog()) logLine("Queued store writes failed: " + std::to_string(count) + ", " + why);
  };
  // While the database cannot be reached, batches are dropped without trying again and again.
  if (!outage.mayTry()) return failed(size, "the database unreachable");
  // Taken before runBatch is called: without a connection, the batch's writes are not run at all,
  // only counted.
  auto lease = pool.acquire();
  if (!lease) {
    outage.failed();
    return failed(size, "the database unreachable: " + lease.error().text());
  }
  // Only getting a connection decides about reachability. Statements that fail later do not put
  // off the next batch.
  outage.reached();
  // The queued writes are ordinary store methods that acquire a connection through LEASE. The pin
  // makes them get this one, so their statements go between beginWrites and endWrites.
  pg::Pool::Pin pin(pool, **lease);
  std::vector<std::pair<const char*, SteadyTime>> operations;
  // From here on, Counted on this thread notes its operations in the local list. The pointer has
  // to be cleared before the list goes out of scope.
  batchOperations = &operations;
  (*lease)->beginWrites();
  runBatch();
  // Reads the outstanding answers. Failures surface here, because the methods inside runBatch
  // returned before their statements were answered.
  std::vector<Error> failures = (*lease)->endWrites();
  batchOperations = nullptr;
  auto committed = std::chrono::steady_clock::now();
  // The whole batch shares one end time. Operations started at 0, 1 and 2 ms in a batch committed
  // at 10 ms count as 10, 9 and 8 ms.
  for (const auto& [op, start] : operations) countOperation(op, start, committed);
  if (!failures.empty()) failed(failures.size(), "the first: " + failures.front().text());
}

}  // namespace

// pool_ is built from options_, and the writer captures pool_, so the class has to declare the
// members in this order. The writer holds shared pointers to the pool and to its WriteOutage
// instead of `this`: copies of the function share one outage state and do not depend on the store
// object.
pgDB::pgDB(Options options)
    : options_(std::move(options)),
      pool_(std::make_shared<pg::Pool>(options_.connection, options_.maxConnections)),
      writes_(std::make_shared<WriteBehind>(
          kQueuedWrites,
          [pool = pool_, outage = std::make_shared<WriteOutage>()](std::size_t size, const std::function<void()>& runBatch) {
            writeBatch(*pool, *outage, size, runBatch);
          })) {}

// The schema comes first, since reading the device ids needs its tables. If either step fails, the
// shared pointer frees the half-opened store and the caller gets only the error.
Result<std::shared_ptr<pgDB>> pgDB::open(Options options) {
  std::shared_ptr<pgDB> store(new pgDB(std::move(options)));
  if (Error e = store->createSchema()) return e;
  if (Error e = store->loadDeviceIDs()) return Error::wrap(e, "getDeviceID");
  return store;
}

// Fills the cache once at opening, so that the first write for a known device needs no lookup of
// its own.
Error pgDB::loadDeviceIDs() {
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  auto rows = (*conn)->exec(kListDeviceRows);
  if (!rows) return rows.error();
  // Taken only after the rows have arrived, so the mutex is not held during the query.
  std::lock_guard lock(deviceIDsMut_);
  for (int i = 0; i < rows->size(); ++i) {
    auto id = rows->integer(i, 0);
    if (!id) return id.error();
    deviceIDs_.emplace(rows->text(i, 1), *id);
  }
  return Error();
}

Error pgDB::createSchema() {
  // No step has run yet when this fails, so the error borrows the context of the first one.
  auto conn = pool_->acquire();
  if (!conn) return Error::wrap(conn.error(), pg::kSchema[0].context);
  // Servers starting together on a new database take turns.
  return pg::withAdvisoryLock(**conn, pg::kSchemaLock, [&] { return createSchemaSteps(**conn); });
}

Error pgDB::createSchemaSteps(pg::Connection& conn) {
  for (const auto& step : pg::kSchema) {
    // A step without SQL marks the place in the order where the administrator is added, so the
    // step that makes the users table has to come before it. With an empty adminPassword that step
    // does nothing.
    if (step.sql) {
      if (Error e = conn.run(step.sql)) return Error::wrap(e, step.context);
    } else if (!options_.adminPassword.empty()) {
      // An existing account is never changed.
      static const Statement seed{"SeedAdministrator",
                                  "INSERT INTO users (username, hash, name, email, admin, created_at, updated_at)"
                                  " VALUES ($1, $2, $3, $4, $5, $6, $6) ON CONFLICT (username) DO NOTHING"};
      // Built on each opening, although the insert has an effect only when the username is still
      // free. Changing the configured password therefore does not change an account that exists.
      User admin = defaultAdministrator(options_.adminPassword);
      auto rows = conn.exec(seed, Params()
                                      .text(admin.Username)
                                      .text(admin.Hash)
                                      .text(admin.Name)
                                      .text(admin.Email)
                                      .boolean(admin.Admin)
                                      .time(options_.now()));
      if (!rows) return Error::wrap(rows.error(), step.context);
    }
  }
  return Error();
}

// Answers from the cache unless `fresh` is set; otherwise it asks the database and corrects the
// cache by the answer. A cached id can be outdated, for instance when another server deleted the
// device and added it again.
Result<int64_t> pgDB::getDeviceID(pg::Connection& conn, const std::string& deviceID, bool fresh) {
  // Held during the query as well, so a lookup cannot put back an id that DeleteDevice is just
  // removing. The caller already has its connection at this point. Keep that order, because a
  // thread that held the mutex while waiting for a connection could block the one that would give
  // it back.
  std::lock_guard lock(deviceIDsMut_);
  if (auto found = deviceIDs_.find(deviceID); found != deviceIDs_.end() && !fresh) return found->second;
  // Only lookups that reach the database are counted; answers from the cache are not.
  Counted counted("getDeviceID");
  auto rows = execOn(conn, kDeviceID, Params().text(deviceID), "getDeviceID");
  // A failed query leaves the cache as it was, since it says nothing about the device.
  if (!rows) return rows.error();
  auto id = firstInteger(*rows, "getDeviceID");
  if (id) {
    deviceIDs_.insert_or_assign(deviceID, *id);
  } else {
    // Without a row the old entry must go, or later calls would go on using the id of a deleted
    // device.
    deviceIDs_.erase(deviceID);
  }
  return id;
}

// `params` is a function of the id instead of a finished list, because the second attempt may have
// to bind another id. The call fails right away for a device without a row.
Error pgDB::writeForDevice(pg::Connection& conn, const std::string& deviceID, const Statement& statement,
                           std::function<Params(int64_t)> params, const char* context) {
  auto id = getDeviceID(conn, deviceID);
  if (!id) return id.error();
  // May run after this call has returned, so it copies what it needs. Only the statement is held
  // by reference: pass one of the constants above, which live as long as the program. `context`
  // has to be a literal for the same reason.
  auto again = [this, deviceID, &statement, params, context](pg::Connection& c) -> Error {
    auto fresh = getDeviceID(c, deviceID, true);
    if (!fresh) return fresh.error();
    return c.write(statement, params(*fresh), context);
  };
  // Say the cache holds 7 for a device that was since added again as 9. The first write is sent
  // with 7; the attempt handed along reads 9 from the database, corrects the cache and builds the
  // parameters anew.
  return conn.write(statement, params(*id), context, std::move(again));
}

// Returns the id of the tag's row and makes the row if it is missing, also when called to remove a
// tag. Inserting first and reading second works no matter who created the tag.
Result<int64_t> pgDB::tagID(pg::Connection& conn, const std::string& tag) {
  if (auto inserted = execOn(conn, kInsertTag, Params().text(tag), "tagID exec"); !inserted) {
    return inserted.error();
  }
  auto rows = execOn(conn, kGetTag, Params().text(tag), "tagID get");
  if (!rows) return rows.error();
  return firstInteger(*rows, "tagID get");
}

// The error text names the operation and the stage, as in "ListDeviceTags query: cause".
Result<std::vector<std::string>> pgDB::listTags(pg::Connection& conn, const char* op, const Statement& query,
                                                const Params& params) {
  auto rows = conn.exec(query, params);
  if (!rows) return Error::wrap(rows.error(), std::string(op) + " query");
  return texts(*rows);
}

// Each operation: count it, lease a connection (a failure is the operation's error), run its
// statements.
#define LEASE(op)                                         \
  Counted counted(op);                                    \
  auto lease = pool_->acquire();                          \
  if (!lease) return Error::wrap(lease.error(), op);      \
  pg::Connection& conn = **lease

Result<Device> pgDB::GetDevice(const std::string& deviceID) {
  // The lambda ends the lease before ListDeviceTags takes one of its own. Otherwise one call would
  // need two connections at a time, and with a full pool such calls could wait for each other
  // forever.
  Result<Device> out = [&]() -> Result<Device> {
    LEASE("GetDevice");
    return readOne(conn, kGetDevice, Params().text(deviceID), "GetDevice", scanDevice);
  }();
  if (out) {
    auto tags = ListDeviceTags(deviceID);
    // If the tags cannot be read, the device is still returned, with Tags empty.
    if (tags) out->Tags = std::move(tags).value();
  }
  return out;
}

Result<std::vector<Device>> pgDB::ListDevices() {
  LEASE("ListDevices");
  auto rows = execOn(conn, kListDevices, Params(), "ListDevices");
  if (!rows) return rows.error();
  return foldDevices(*rows);
}

Result<int64_t> pgDB::PollTargetsVersion() {
  LEASE("PollTargetsVersion");
  auto rows = execOn(conn, kPollTargetsVersion, Params(), "PollTargetsVersion");
  if (!rows) return rows.error();
  return firstInteger(*rows, "PollTargetsVersion");
}

Result<std::vector<Device>> pgDB::ListDevicesWithTag(const std::string& tag) {
  LEASE("ListDevicesWithTag");
  auto rows = execOn(conn, kListDevicesWithTag, Params().text(tag), "ListDevicesWithTag");
  if (!rows) return rows.error();
  return foldDevices(*rows);
}

// Writes the device row only: Tags are not looked at, and the times come from the clock and the
// existing row, not from `device`. For a Result that holds rows, error() is the empty Error, so
// the one expression covers success and failure.
Error pgDB::SetDevice(const Device& device) {
  LEASE("SetDevice");
  return execOn(conn, kSetDevice,
                Params()
                    .text(device.DeviceID)
                    .text(device.APIKey)
                    .integer(device.APIPort)
                    .text(device.APIAddress)
                    .text(device.Label)
                    .time(options_.now()),
                "SetDevice")
      .error();
}

Error pgDB::SetDeviceLabelIfEmpty(const std::string& deviceID, const std::string& label) {
  LEASE("SetDeviceLabelIfEmpty");
  // Goes through write, so it can join a batch of queued writes. The statement names the device by
  // its text ID and needs no row id; for an unknown device it changes no row and that is no error.
  return conn.write(kSetDeviceLabelIfEmpty, Params().text(deviceID).text(label).time(options_.now()),
                    "SetDeviceLabelIfEmpty");
}

Error pgDB::DeleteDevice(const std::string& deviceID) {
  // The pollers' queued writes land before the deletion, not after it as rows of a device that is
  // gone (folder errors name their device without a reference). Waited for with no connection held:
  // the writes need one.
  flushWrites();
  LEASE("DeleteDevice");
  // The cache entry goes with the row, under the lock, so a device added again gets its new id.
  std::lock_guard lock(deviceIDsMut_);
  // Erased before the DELETE is sent. Should that fail, the next lookup simply reads the id again.
  deviceIDs_.erase(deviceID);
  if (auto r = execOn(conn, kDeleteDevice, Params().text(deviceID), "DeleteDevice"); !r) return r.error();
  return execOn(conn, kDeleteDeviceFolderErrors, Params().text(deviceID), "DeleteDevice").error();
}

Result<std::vector<std::string>> pgDB::ListDeviceTags(const std::string& deviceID) {
  LEASE("ListDeviceTags");
  return listTags(conn, "ListDeviceTags", kListDeviceTags, Params().text(deviceID));
}

Error pgDB::SetDeviceTag(const std::string& deviceID, const std::string& tag) {
  LEASE("SetDeviceTag");
  auto id = getDeviceID(conn, deviceID, true);  // an operator's rare change: no stale id
  if (!id) return id.error();
  // Order matters: the link needs both row ids, so device and tag are resolved first, and an
  // unknown device ends the call before a tag row is made for it.
  auto tid = tagID(conn, tag);
  if (!tid) return Error::wrap(tid.error(), "SetDeviceTag");
  if (auto r = execOn(conn, kSetDeviceTag, Params().integer(*id).integer(*tid), "SetDeviceTag"); !r) {
    return r.error();
  }
  // The tag lives in another table, so the device row has to be stamped by hand. The stamp moves
  // even when the device had the tag already.
  return execOn(conn, kStampDevice, Params().integer(*id).time(options_.now()), "SetDeviceTag").error();
}

Error pgDB::DeleteDeviceTag(const std::string& deviceID, const std::string& tag) {
  LEASE("DeleteDeviceTag");
  auto id = getDeviceID(conn, deviceID, true);  // an operator's rare change: no stale id
  if (!id) return id.error();
  auto tid = tagID(conn, tag);
  if (!tid) return Error::wrap(tid.error(), "DeleteDeviceTag");
  (void)conn.exec(kDeleteDeviceTag, Params().integer(*id).integer(*tid));  // a failure changes nothing
  // Stamped whether or not the device carried the tag.
  return execOn(conn, kStampDevice, Params().integer(*id).time(options_.now()), "DeleteDeviceTag").error();
}

Result<std::vector<std::string>> pgDB::ListTemplateTags(int64_t templateID) {
  LEASE("ListTemplateTags");
  return listTags(conn, "ListTemplateTags", kListTemplateTags, Params().integer(templateID));
}

Error pgDB::SetTemplateTag(int64_t templateID, const std::string& tag) {
  LEASE("SetTemplateTag");
  auto tid = tagID(conn, tag);
  if (!tid) return Error::wrap(tid.error(), "SetTemplateTag");
  if (auto r = execOn(conn, kSetTemplateTag, Params().integer(templateID).integer(*tid), "SetTemplateTag"); !r) {
    return r.error();
  }
  // Like a device's tags, the change is not in the template's own row, so updated_at has to be set
  // separately.
  return execOn(conn, kStampTemplate, Params().integer(templateID).time(options_.now()), "SetTemplateTag").error();
}

Error pgDB::DeleteTemplateTag(int64_t templateID, const std::string& tag) {
  LEASE("DeleteTemplateTag");
  auto tid = tagID(conn, tag);
  if (!tid) return Error::wrap(tid.error(), "DeleteTemplateTag");
  (void)conn.exec(kDeleteTemplateTag, Params().integer(templateID).integer(*tid));  // a failure changes nothing
  return execOn(conn, kStampTemplate, Params().integer(templateID).time(options_.now()), "DeleteTemplateTag")
      .error();
}

Result<std::vector<std::string>> pgDB::ListTags() {
  LEASE("ListTags");
  auto rows = execOn(conn, kListTags, Params(), "ListTags");
  if (!rows) return rows.error();
  return texts(*rows);
}

Error pgDB::DeleteTag(const std::string& tag) {
  LEASE("DeleteTags");
  return execOn(conn, kDeleteTag, Params().text(tag), "DeleteTags").error();
}

Error pgDB::SetDeviceError(const std::string& deviceID, const Error& error) {
  LEASE("SetDeviceError");
  // Reporting no error is a write as well: it clears the stored text and moves updated_at. It has
  // a statement of its own, with one parameter less.
  if (error) {
    // Text and time are taken now, by value, so a second attempt stores the moment of the report
    // and not that of the retry.
    return writeForDevice(
        conn, deviceID, kSetDeviceErrorText,
        [text = error.text(), now = options_.now()](int64_t id) { return Params().integer(id).text(text).time(now); },
        "SetDeviceError(err)");
  }
  return writeForDevice(
      conn, deviceID, kSetDeviceErrorNone, [now = options_.now()](int64_t id) { return Params().integer(id).time(now); },
      "SetDeviceError(nil)");
}

Result<std::vector<DeviceSeen>> pgDB::ListDevicesSeen() {
  LEASE("ListDevicesSeen");
  auto rows = execOn(conn, kListDevicesSeen, Params(), "ListDevicesSeen");
  if (!rows) return rows.error();
  std::vector<DeviceSeen> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    // A device without a version row gets an empty text, one without a status row keeps nullopt.
    // The NULL tests come first, so that a missing value is not taken for a column that failed to
    // parse.
    DeviceSeen seen{s.text(0), s.isNull(1) ? "" : s.text(1), std::nullopt};
    if (!s.isNull(2)) seen.LastStatusAt = s.time(2);
    if (s.error()) return Error::wrap(s.error(), "ListDevicesSeen");
    out.push_back(std::move(seen));
  }
  return out;
}

Result<std::vector<DeviceError>> pgDB::ListDeviceErrors() {
  LEASE("ListDeviceErrors");
  auto rows = execOn(conn, kListDeviceErrors, Params(), "ListDeviceErrors");
  if (!rows) return rows.error();
  std::vector<DeviceError> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    DeviceError e{s.text(0), s.text(1), s.time(2), s.time(3)};
    if (s.error()) return Error::wrap(s.error(), "ListDeviceErrors");
    out.push_back(std::move(e));
  }
  return out;
}

Error pgDB::SetDeviceStatus(const DeviceStatus& st) {
  LEASE("SetDeviceStatus");
  // The status is copied into the function, which may be called again for a second attempt. The
  // values have to follow the column order of STATUS_COLUMNS, with the row id before and the time
  // after them.
  return writeForDevice(
      conn, st.Device, kSetDeviceStatus,
      [st, now = options_.now()](int64_t id) {
        return Params()
            .integer(id)
            .integer(st.Alloc)
            .real(st.CPUPercent)
            .boolean(st.DiscoveryEnabled)
            .integer(st.DiscoveryMethods)
            .integer(st.GoRoutines)
            .text(st.PathSeparator)
            .integer(st.Sys)
            .text(st.Tilde)
            .integer(st.Uptime)
            .time(now);
      },
      "SetDeviceStatus");
}

Result<DeviceStatus> pgDB::GetDeviceStatus(const std::string& deviceID) {
  LEASE("GetDeviceStatus");
  return readOne(conn, kGetDeviceStatus, Params().text(deviceID), "GetDeviceStatus", scanStatus);
}

Error pgDB::SetDeviceVersion(const DeviceVersion& v) {
  LEASE("SetDeviceVersion");
  // The braces and the value order match kSetDeviceVersion: $1 is the row id and $7 the time,
  // which fills both times on a first insert.
  return writeForDevice(conn, v.Device, kSetDeviceVersion, [v, now = options_.now()](int64_t id) {
    return Params()
                        .integer(id)
                        .text(v.Arch)
                        .text(v.Codename)
                        .text(v.LongVersion)
                        .text(v.OS)
                        .text(v.Version)
                        .time(now);
  }, "SetDeviceVersion");
}

Result<DeviceVersion> pgDB::GetDeviceVersion(const std::string& deviceID) {
  LEASE("GetDeviceVersion");
  return readOne(conn, kGetDeviceVersion, Params().text(deviceID), "GetDeviceVersion", scanVersion);
}

Error pgDB::SetDeviceFolderSummary(const DeviceFolderSummary& x) {
  LEASE("SetDeviceFolderSummary");
  auto params = [x, now = options_.now()](int64_t id) {
    Params p;
    // These are $1 and $2. The loop below binds seventeen counters as $3 to $19, and the last line
    // adds $20 to $23.
    p.integer(id).text(x.Folder);
    // The same order as SUMMARY_COUNTERS. The values are all integers, so two swapped names would
    // still compile and bind, and be stored in the wrong columns.
    for (int64_t v : {x.GlobalBytes, x.GlobalDeleted, x.GlobalDirectories, x.GlobalFiles, x.GlobalSymlinks,
                      x.LocalBytes, x.LocalDeleted, x.LocalDirectories, x.LocalFiles, x.LocalSymlinks,
                      x.InSyncBytes, x.InSyncFiles, x.NeedBytes, x.NeedDeletes, x.NeedDirectories, x.NeedFiles,
                      x.NeedSymlinks}) {
      p.integer(v);
    }
    p.boolean(x.IgnorePatterns).integer(x.Sequence).integer(x.Version).time(now);
    return p;
  };
  return writeForDevice(conn, x.Device, kSetDeviceFolderSummary, params, "SetDeviceFolderSummary");
}

Result<std::vector<DeviceFolderSummary>> pgDB::ListDeviceFolderSummaries(const std::string& folderID) {
  LEASE("ListDeviceFolderSummaries");
  auto rows = execOn(conn, kListDeviceFolderSummaries, Params().text(folderID), "ListDeviceFolderSummaries");
  if (!rows) return rows.error();
  std::vector<DeviceFolderSummary> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    DeviceFolderSummary x;
    x.Device = s.text(0);
    x.Folder = s.text(1);
    // Columns 0 and 1 are device and folder. The loop reads 2 to 18 through pointers to the
    // members, which leaves c at 19 for ignore_patterns; updated_at ends up as column 23.
    int c = 2;
    for (int64_t* v : {&x.GlobalBytes, &x.GlobalDeleted, &x.GlobalDirectories, &x.GlobalFiles, &x.GlobalSymlinks,
                       &x.LocalBytes, &x.LocalDeleted, &x.LocalDirectories, &x.LocalFiles, &x.LocalSymlinks,
                       &x.InSyncBytes, &x.InSyncFiles, &x.NeedBytes, &x.NeedDeletes, &x.NeedDirectories,
                       &x.NeedFiles, &x.NeedSymlinks}) {
      *v = s.integer(c++);
    }
    x.IgnorePatterns = s.boolean(c++);
    x.Sequence = s.integer(c++);
    x.Version = s.integer(c++);
    x.CreatedAt = s.time(c++);
    x.UpdatedAt = s.time(c++);
    if (s.error()) return Error::wrap(s.error(), "ListDeviceFolderSummaries");
    out.push_back(std::move(x));
  }
  return out;
}

// Answers with sorted devices, sorted folders and reports that refer to both by position. It reads
// two plain tables in one transaction and does the joining and sorting here, with indexes instead
// of texts.
Result<FolderSyncStates> pgDB::ListFolderSyncStates() {
  LEASE("ListFolderSyncStates");
  // One snapshot for both reads, so every report's device is in the device list.
  std::optional<pg::Rows> devices, rows;
  Error failed = inTransaction(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", [&]() -> Error {
    // Errors inside are returned bare, as the context is added once after the transaction.
    auto listed = conn.exec(kListDeviceRows);
    if (!listed) return listed.error();
    auto reported = conn.exec(kListFolderSyncStates);
    if (!reported) return reported.error();
    // Moved out of the lambda because the string views used below point into these results. Both
    // have to live until the function ends.
    devices = std::move(listed).value();
    rows = std::move(reported).value();
    return Error();
  });
  if (failed) return Error::wrap(failed, "ListFolderSyncStates");

  // Sorted here rather than by the database: comparing indexes is cheaper than comparing texts.
  FolderSyncStates out;
  std::vector<std::pair<std::string_view, int64_t>> byID;  // device ID, row id
  byID.reserve(devices->size());
  for (int i = 0; i < devices->size(); ++i) {
    auto id = devices->integer(i, 0);
    if (!id) return Error::wrap(id.error(), "ListFolderSyncStates");
    byID.emplace_back(devices->text(i, 1), *id);
  }
  // string_view compares as unsigned bytes, the same order that COLLATE "C" gives in the other
  // listings.
  std::sort(byID.begin(), byID.end());
  std::unordered_map<int64_t, uint32_t> deviceIndex;  // row id to position
  out.Devices.reserve(byID.size());
  for (const auto& [deviceID, id] : byID) {
    // For rows 1 = "B" and 2 = "A" the sorted list is A, B, so row id 2 maps to position 0 and row
    // id 1 to position 1.
    deviceIndex.emplace(id, uint32_t(out.Devices.size()));
    out.Devices.emplace_back(deviceID);
  }
  std::unordered_map<std::string_view, uint32_t> folderIndex;
  std::vector<std::string> folders;
  out.Reports.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    FolderSyncStates::Report r;
    // Folders are numbered in the order they first appear; the final numbers come after sorting.
    // This happens before the device is looked up, so a folder whose rows are then skipped is
    // still listed in Folders.
    auto folder = folderIndex.try_emplace(rows->text(i, 0), uint32_t(folders.size()));
    if (folder.second) folders.emplace_back(rows->text(i, 0));
    r.folder = folder.first->second;
    auto device = deviceIndex.find(s.integer(1));
    if (device == deviceIndex.end()) continue;  // a row without a device (device_id may be null)
    r.device = device->second;
    r.GlobalBytes = s.integer(2);
    r.InSyncBytes = s.integer(3);
    r.Need = s.integer(4);
    if (s.error()) return Error::wrap(s.error(), "ListFolderSyncStates");
    out.Reports.push_back(r);
  }
  // Folders in byte order, reports by folder then device.
  std::vector<uint32_t> order(folders.size()), rank(folders.size());
  // `order` lists the first-come numbers in sorted order, and `rank` is its inverse. Folders found
  // as c, a, b give order 1, 2, 0 and rank 2, 0, 1, so reports numbered 0 (for c) become 2.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return folders[a] < folders[b]; });
  out.Folders.reserve(folders.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = i;
    // The texts are moved only now, after the sort that compares them. The keys of folderIndex
    // point into the rows and are not affected.
    out.Folders.push_back(std::move(folders[order[i]]));
  }
  // Has to come before the sort: reports compare by folder number, and only the new numbers follow
  // the byte order.
  for (auto& r : out.Reports) r.folder = rank[r.folder];
  std::sort(out.Reports.begin(), out.Reports.end(), [](const auto& a, const auto& b) {
    return a.folder != b.folder ? a.folder < b.folder : a.device < b.device;
  });
  return out;
}

Error pgDB::SetFolderLabel(const std::string& folderID, const std::string& label) {
  LEASE("SetFolderLabel");
  // Clearing a label removes its row, and clearing one that was never set succeeds too.
  if (label.empty()) return execOn(conn, kDeleteFolderLabel, Params().text(folderID), "SetFolderLabel").error();
  return execOn(conn, kSetFolderLabel, Params().text(folderID).text(label).time(options_.now()), "SetFolderLabel")
      .error();
}

// The recursive query starts at the smallest folder and looks up the next larger one each time.
// For folders a and b it produces a, b and then NULL, which ends the recursion and is filtered out
// at the end. The work grows with the number of folders, not of summaries. A label whose folder
// has no summary is not listed.
Result<std::vector<FolderLabel>> pgDB::ListFolders() {
  LEASE("ListFolders");
  auto rows = execOn(conn, kListFolders, Params(), "ListFolderNames");
  if (!rows) return rows.error();
  std::vector<FolderLabel> out;
  out.reserve(rows->size());
  // Both columns are plain text, and the query turns a missing label into an empty one, so there
  // is no parse error to check for.
  for (int i = 0; i < rows->size(); ++i) out.push_back({std::string(rows->text(i, 0)), std::string(rows->text(i, 1))});
  return out;
}

Error pgDB::SetDeviceFolderErrors(const DeviceFolderErrors& errors) {
  LEASE("SetDeviceFolderErrors");
  // Read once, so that the errors of one report share the same time.
  Time now = options_.now();
  return inTransaction(conn, "BEGIN", [&]() -> Error {
    // The old errors of this device and folder go first and the new ones follow in the same
    // transaction, so a reader sees either the old set or the new one. An empty list just clears
    // the folder, and a failing insert brings the old errors back.
    auto removed = conn.exec(kDeleteFolderErrors, Params().text(errors.Device).text(errors.Folder));
    if (!removed) return removed.error();
    for (const auto& fe : errors.Errors) {
      auto added = conn.exec(kInsertFolderError,
                             Params().text(errors.Device).text(errors.Folder).text(fe.Error).text(fe.Path).time(now));
      if (!added) return added.error();
    }
    return Error();
  });
}

Result<FolderErrorCounts> pgDB::CountDeviceFolderErrors() {
  LEASE("CountDeviceFolderErrors");
  auto rows = conn.exec(kCountDeviceFolderErrors);
  if (!rows) return rows.error();
  FolderErrorCounts out;
  for (int i = 0; i < rows->size(); ++i) {
    auto n = rows->integer(i, 2);
    if (!n) return n.error();
    // Device first, then folder. Those without errors have no entry, so look them up with find or
    // take an absent one as zero.
    out[std::string(rows->text(i, 0))][std::string(rows->text(i, 1))] = *n;
  }
  return out;
}

Result<std::vector<Template>> pgDB::ListTemplates() {
  LEASE("ListTemplates");
  auto rows = execOn(conn, kListTemplates, Params(), "ListTemplates");
  if (!rows) return rows.error();
  return foldTemplates(*rows);
}

Result<std::vector<Template>> pgDB::ListTemplatesWithTag(const std::string& tag) {
  LEASE("ListTemplatesWithTag");
  auto rows = execOn(conn, kListTemplatesWithTag, Params().text(tag), "ListTemplatesWithTag");
  if (!rows) return rows.error();
  return foldTemplates(*rows);
}

Result<int64_t> pgDB::SetTemplate(const Template& t) {
  // Checked before LEASE, so an unknown operation takes no connection and is not counted as a
  // database operation.
  if (!errors::isTemplateOperation(t.Op)) return Error::wrap(errors::unknownOperation(), "set template");
  LEASE("SetTemplate");
  Params values;
  // With an ID the list is ID, label and so on with the time as $7, as kUpdateTemplate expects.
  // Without one it starts at the label and the time is $6, as kInsertTemplate expects.
  if (t.ID != 0) values.integer(t.ID);
  values.text(t.Label).integer(t.Priority).text(t.Key).text(t.Op).text(t.Template).time(options_.now());
  if (t.ID != 0) {
    // An ID that no row has updates nothing and is returned as it is.
    if (auto r = execOn(conn, kUpdateTemplate, values, "SetTemplate"); !r) return r.error();
    return t.ID;
  }
  auto rows = execOn(conn, kInsertTemplate, values, "SetTemplate");
  if (!rows) return rows.error();
  auto id = firstInteger(*rows, "SetTemplate");
  // Inside Audited the caller could not know the new ID when it made the entry, so it is filled in
  // here, before the entry is written at the end of the transaction. A target that the caller did
  // give is kept.
  if (id && pendingAudit.store == this && pendingAudit.entry->Target.empty()) {
    pendingAudit.entry->Target = std::to_string(id.value());
  }
  return id;
}

namespace {

// A row of RULE_COLUMNS: the rule's JSON with the row's ID and times.
NotificationRule scanNotificationRule(Scan& s) {
  // The ID and times from the columns replace whatever the JSON holds for them. That matters for a
  // new rule, whose text was written before the table chose its ID.
  auto parsed = recordFromJson<NotificationRule>(s.text(1));
  if (!parsed) s.fail(parsed.error());
  // After a parse failure an empty rule is returned just to have a value; the caller finds the
  // error in `s` and drops it.
  NotificationRule rule = parsed ? std::move(parsed).value() : NotificationRule{};
  rule.ID = s.integer(0);
  rule.CreatedAt = s.time(2);
  rule.UpdatedAt = s.time(3);
  return rule;
}

}  // namespace

Result<std::vector<NotificationRule>> pgDB::ListNotificationRules() {
  LEASE("ListNotificationRules");
  auto rows = execOn(conn, kListNotificationRules, Params(), "ListNotificationRules");
  if (!rows) return rows.error();
  std::vector<NotificationRule> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    out.push_back(scanNotificationRule(s));
    // Checked after the push. One unreadable rule fails the whole listing, so the half-read entry
    // is not seen by anyone.
    if (s.error()) return Error::wrap(s.error(), "ListNotificationRules");
  }
  return out;
}

Result<NotificationRule> pgDB::GetNotificationRule(int64_t ruleID) {
  LEASE("GetNotificationRule");
  auto rule =
      readOne(conn, kGetNotificationRule, Params().integer(ruleID), "GetNotificationRule", scanNotificationRule);
  // Turns the missing row into the store's general "not found" error, while other failures keep
  // their cause.
  if (!rule && rule.error().is(pg::noRows())) return errors::notFound();
  return rule;
}

Result<int64_t> pgDB::SetNotificationRule(const NotificationRule& rule) {
  LEASE("SetNotificationRule");
  std::string text = toJson(rule);
  if (rule.ID != 0) {
    auto rows =
        execOn(conn, kUpdateNotificationRule, Params().integer(rule.ID).text(text).time(options_.now()),
               "SetNotificationRule");
    if (!rows) return rows.error();
    // Unlike SetTemplate, an ID without a row is an error here.
    if (rows->size() == 0) return errors::notFound();
    return firstInteger(*rows, "SetNotificationRule");
  }
  auto rows = execOn(conn, kInsertNotificationRule, Params().text(text).time(options_.now()), "SetNotificationRule");
  if (!rows) return rows.error();
  auto id = firstInteger(*rows, "SetNotificationRule");
  if (id && pendingAudit.store == this && pendingAudit.entry->Target.empty()) {
    pendingAudit.entry->Target = std::to_string(id.value());
  }
  return id;
}

// Deleting an ID that has no row succeeds, since a DELETE that matches nothing is no error.
// DeleteTemplate and DeleteTag behave alike.
Error pgDB::DeleteNotificationRule(int64_t ruleID) {
  LEASE("DeleteNotificationRule");
  return execOn(conn, kDeleteNotificationRule, Params().integer(ruleID), "DeleteNotificationRule").error();
}

Result<std::map<int64_t, std::string>> pgDB::ListNotificationStates() {
  LEASE("ListNotificationStates");
  auto rows = execOn(conn, kListNotificationStates, Params(), "ListNotificationStates");
  if (!rows) return rows.error();
  std::map<int64_t, std::string> out;
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    int64_t id = s.integer(0);
    if (s.error()) return Error::wrap(s.error(), "ListNotificationStates");
    out[id] = s.text(1);
  }
  return out;
}

Error pgDB::SetNotificationState(int64_t ruleID, const std::string& state) {
  LEASE("SetNotificationState");
  return execOn(conn, kSetNotificationState, Params().integer(ruleID).text(state), "SetNotificationState").error();
}

namespace {

Rollout scanRollout(Scan& s) {
  Rollout r;
  r.ID = s.integer(0);
  r.TemplateID = s.integer(1);
  r.Active = s.boolean(2);
  r.Body = s.text(3);
  r.CreatedAt = s.time(4);
  r.UpdatedAt = s.time(5);
  return r;
}

}  // namespace

Result<std::vector<Rollout>> pgDB::ListRollouts(bool activeOnly) {
  LEASE("ListRollouts");
  auto rows = execOn(conn, kListRollouts, Params().boolean(activeOnly), "ListRollouts");
  if (!rows) return rows.error();
  std::vector<Rollout> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    out.push_back(scanRollout(s));
    if (s.error()) return Error::wrap(s.error(), "ListRollouts");
  }
  return out;
}

Result<Rollout> pgDB::GetRollout(int64_t rolloutID) {
  LEASE("GetRollout");
  auto rollout = readOne(conn, kGetRollout, Params().integer(rolloutID), "GetRollout", scanRollout);
  if (!rollout && rollout.error().is(pg::noRows())) return errors::notFound();
  return rollout;
}

Result<int64_t> pgDB::SetRollout(const Rollout& rollout) {
  LEASE("SetRollout");
  if (rollout.ID != 0) {
    // Changes the row only if it is still as the caller read it. When two callers both read a
    // rollout stamped 10:00 and the first stores it at 10:01, the second still asks for 10:00 and
    // matches nothing. So UpdatedAt has to be passed as it was read, and the rollout read again
    // before another change, since only the ID is returned. An update does not change TemplateID.
    auto rows = execOn(conn, kUpdateRollout,
                       Params()
                           .integer(rollout.ID)
                           .boolean(rollout.Active)
                           .text(rollout.Body)
                           .time(options_.now())
                           .time(rollout.UpdatedAt),
                       "SetRollout");
    if (!rows) return rows.error();
    if (rows->size() > 0) return rollout.ID;
    auto there = execOn(conn, kRolloutThere, Params().integer(rollout.ID), "SetRollout");
    if (!there) return there.error();
    // No row was updated. If the rollout exists it must have changed since it was read, otherwise
    // it is gone.
    return there->size() > 0 ? errors::conflict() : errors::notFound();
  }
  auto rows = execOn(conn, kInsertRollout,
                     Params().integer(rollout.TemplateID).boolean(rollout.Active).text(rollout.Body).time(options_.now()),
                     "SetRollout");
  if (!rows) return rows.error();
  // The insert gives way only to an active rollout of the same template, and only when the new one
  // is active too, because the conflict rule covers active rows alone.
  if (rows->size() == 0) return errors::conflict();
  auto id = firstInteger(*rows, "SetRollout");
  if (id && pendingAudit.store == this && pendingAudit.entry->Target.empty()) {
    pendingAudit.entry->Target = std::to_string(id.value());
  }
  return id;
}

Result<bool> pgDB::TakeLease(const std::string& name, const std::string& holder, Duration ttl) {
  LEASE("TakeLease");
  // Whole milliseconds, cut off: 1.5 ms becomes 1. The expiry is worked out and compared by the
  // database's clock, so the servers' own clocks need not agree.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  auto rows = execOn(conn, kTakeLease, Params().text(name).text(holder).integer(ms), "TakeLease");
  if (!rows) return rows.error();
  // While A holds an unexpired lease, a call for B finds the row but fails the WHERE, gets no row
  // and answers false. The same call by A extends the lease and answers true. A lease not renewed
  // within its ttl can be taken by anyone.
  return rows->size() > 0;
}

Error pgDB::DeleteTemplate(int64_t templateID) {
  LEASE("DeleteTemplate");
  return execOn(conn, kDeleteTemplate, Params().integer(templateID), "DeleteTemplate").error();
}

Result<Template> pgDB::GetTemplate(int64_t templateID) {
  // As in GetDevice, the first connection goes back before the tags are read, and a failure to
  // read them leaves Tags empty.
  Result<Template> out = [&]() -> Result<Template> {
    LEASE("GetTemplate");
    return readOne(conn, kGetTemplate, Params().integer(templateID), "GetTemplate", scanTemplate);
  }();
  if (out) {
    auto tags = ListTemplateTags(templateID);
    if (tags) out->Tags = std::move(tags).value();
  }
  return out;
}

Error pgDB::SetDeviceConfig(const std::string& deviceID, const std::string& stage, const std::string& config,
                            bool force) {
  LEASE("SetDeviceConfig");
  return writeForDevice(
      conn, deviceID, force ? kUpsertDeviceConfig : kUpsertChangedDeviceConfig,
      [stage, config, hash = sha256Hex(config), now = options_.now()](int64_t id) {
        return Params().integer(id).text(stage).text(config).text(hash).time(now);
      },
      "SetDeviceConfiguration");
}

Result<DeviceConfiguration> pgDB::GetDeviceConfig(const std::string& deviceID, const std::string& stage) {
  LEASE("GetDeviceConfig");
  return readOne(conn, kGetDeviceConfig, Params().text(deviceID).text(stage), "GetDeviceConfig", scanConfiguration);
}

Result<Time> pgDB::GetDeviceConfigTime(const std::string& deviceID, const std::string& stage) {
  LEASE("GetDeviceConfigTime");
  // The record type has to be named, as it cannot be deduced from a lambda; once it is known, the
  // lambda converts to the function pointer that readOne takes.
  return readOne<Time>(conn, kGetDeviceConfigTime, Params().text(deviceID).text(stage), "GetDeviceConfigTime",
                       [](Scan& s) { return s.time(0); });
}

// Reads times and tags for many devices with one query. Result i belongs to deviceIDs[i] and
// carries its own errors, so there is no overall error to check, and a device given twice is
// answered twice.
std::vector<DeviceConfigTimeAndTags> pgDB::GetDeviceConfigTimesAndTags(
    const std::vector<std::string>& deviceIDs, const std::string& stage) {
  // LEASE returns an Error from the function it stands in, which this one, returning a vector,
  // cannot do. The lambda gives it a Result to return.
  auto rows = [&]() -> Result<pg::Rows> {
    LEASE("GetDeviceConfigTimesAndTags");
    return execOn(conn, kGetDeviceConfigTimesAndTags, Params().texts(deviceIDs).text(stage),
                  "GetDeviceConfigTimesAndTags");
  }();
  std::vector<DeviceConfigTimeAndTags> out(deviceIDs.size());
  auto failAll = [&out](const Error& e) {
    // Sets both the time and the tags to the error, so a failed query is not mistaken for devices
    // without tags.
    for (auto& d : out) d = {e, e};
    return out;
  };
  if (!rows) return failAll(rows.error());
  // The starting answer is "no record", worded as GetDeviceConfigTime would word it. Rows with a
  // time replace it below.
  for (auto& d : out) d.configTime = Error::wrap(pg::noRows(), "GetDeviceConfigTime");
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    int64_t n = s.integer(0);
    // n counts from 1 and is used as an index, so it is checked before the vector is touched.
    if (s.error() || n < 1 || size_t(n) > out.size()) {
      return failAll(Error::wrap(s.error() ? s.error() : Error::make("row for no device given"),
                                 "GetDeviceConfigTimesAndTags"));
    }
    // A device with tags a and b comes as two rows with the same n and the same time: the time is
    // set twice to the same value and each row adds its tag. A device without tags comes once with
    // a NULL tag and keeps its empty list.
    DeviceConfigTimeAndTags& d = out[n - 1];
    if (!s.isNull(1)) d.configTime = rows->time(i, 1);
    if (!s.isNull(2)) d.tags->push_back(s.text(2));
  }
  return out;
}

// Runs `change` and records `entry` as one unit: if either fails, neither is stored. The change
// must call this store on the calling thread, as both the pinned connection and pendingAudit
// belong to that thread.
Error pgDB::Audited(const AuditEntry& entry, const std::function<Error()>& change) {
  LEASE("Audited");
  // Every statement of the change runs on this connection, in the transaction that also records
  // the entry.
  pg::Pool::Pin pin(*pool_, conn);
  // A copy, because the entry passed in is const while a creation fills in Target, and the insert
  // ID and time.
  AuditEntry recorded = entry;
  PendingAudit outer = pendingAudit;
  pendingAudit = {this, &recorded};
  // Puts the previous entry back however the function is left. An audited change may contain
  // another one, and afterwards the outer entry must be the current one again.
  struct Restore {
    PendingAudit outer;
    ~Restore() { pendingAudit = outer; }
  } restore{outer};
  Error failed = inTransaction(conn, "BEGIN", [&]() -> Error {
    if (Error e = change()) return e;
    // Runs after the change, so it sees the Target that the change may have set. The entry bears
    // the time when the change was done, not when it began.
    return insertAudit(conn, recorded, options_.now(), "Audited");
  });
  // A failed call announces nothing.
  if (!failed) announceAudited(recorded);
  return failed;
}

Error pgDB::RecordAudit(const AuditEntry& entry) {
  LEASE("RecordAudit");
  AuditEntry recorded = entry;
  // A single statement, which needs no transaction of its own. Called within an audited change, it
  // becomes part of that one.
  if (Error e = insertAudit(conn, recorded, options_.now(), "RecordAudit")) return e;
  announceAudited(recorded);
  return {};
}

Result<std::vector<AuditEntry>> pgDB::ListAudit(const AuditQuery& q) {
  LEASE("ListAudit");
  constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  // The statement has a fixed set of parameters, so a filter not asked for is sent as a value that
  // lets rows pass: 0, an empty text or a wide time bound. To page, pass the last ID received as
  // `before`: after entries 200 to 151, a `before` of 151 continues with 150.
  auto rows = execOn(conn, kListAudit,
                     Params()
                         .integer(q.before)
                         .time(q.since.value_or(Time{}))
                         .time(q.until.value_or(Time::local(kLastSecond)))
                         .text(q.actor)
                         .text(q.action)
                         .text(q.target)
                         .integer(int64_t(q.limit)),
                     "ListAudit");
  if (!rows) return rows.error();
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    Scan s(*rows, i);
    AuditEntry e{.ID = s.integer(0),
                 .At = s.time(1),
                 .Actor = s.text(2),
                 .Via = s.text(3),
                 .Address = s.text(4),
                 .Action = s.text(5),
                 .Target = s.text(6),
                 .Details = s.text(7)};
    if (s.error()) return Error::wrap(s.error(), "ListAudit");
    out.push_back(std::move(e));
  }
  return out;
}

Error pgDB::PruneAudit(Time cutoff) {
  LEASE("PruneAudit");
  return execOn(conn, kPruneAudit, Params().time(cutoff), "PruneAudit").error();
}

Error pgDB::SetUser(const User& u) {
  LEASE("SetUser");
  // Hash is stored as it is given, so the caller must have hashed the password already.
  return execOn(conn, kSetUser,
                Params().text(u.Username).text(u.Hash).text(u.Name).text(u.Email).boolean(u.Admin).time(options_.now()),
                "SetUser")
      .error();
}

Result<User> pgDB::GetUser(const std::string& username) {
  LEASE("GetUser");
  return readOne(conn, kGetUser, Params().text(username), "GetUser", scanUser);
}

Result<User> pgDB::GetUserByEmail(const std::string& email) {
  LEASE("GetUserByEmail");
  return readOne(conn, kGetUserByEmail, Params().text(email), "GetUserByEmail", scanUser);
}

Error pgDB::Authenticate(const std::string& username, const std::string& password) {
  // The lookup's Result is passed on whole, so checkPassword also decides what an unknown user or
  // a failed query leads to.
  return checkPassword(GetUser(username), password);
}

Result<std::string> pgDB::NewResetToken(const std::string& username) {
  LEASE("NewResetToken");
  // Only a digest of the token is stored. The value returned here is the one chance to hand the
  // token out, as it cannot be read back from the table.
  std::string token = tokenString();
  // One reading of the clock gives both the token's creation time and the cutoff for old ones,
  // kResetTokenLifetimeSeconds earlier.
  Time now = options_.now();
  auto r = execOn(conn, kNewResetToken,
                  Params().text(username).text(resetTokenDigest(token)).time(now).time(
                      now.addSeconds(-kResetTokenLifetimeSeconds)),
                  "NewResetToken");
  if (!r) return r.error();
  return token;
}

Result<std::string> pgDB::CheckResetToken(const std::string& token) {
  LEASE("CheckResetToken");
  // Has to run before the token is taken: kTakeResetToken looks at the digest alone and would
  // accept an expired token that is still in the table.
  auto expired = conn.exec(kExpireResetTokens, Params().time(options_.now().addSeconds(-kResetTokenLifetimeSeconds)));
  if (!expired) return Error::make("token handling problem: " + expired.error().text());
  auto taken = conn.exec(kTakeResetToken, Params().text(resetTokenDigest(token)));
  if (!taken) return Error::make("token handling problem: " + taken.error().text());
  // An unknown token, one already used and an expired one look the same here, as none of them has
  // a row.
  if (taken->size() == 0) return Error::wrap(pg::noRows(), "CheckResetToken");
  return std::string(taken->text(0, 0));
}

// Adds the backup to what is stored, overwriting rows with the same key; rows and tags that the
// backup does not name stay. It is one transaction, so a failure at any record leaves the store as
// it was, and the error names that record.
Error pgDB::Restore(const Backup& backup) {
  LEASE("Restore");
  Error failed = inTransaction(conn, "BEGIN", [&]() -> Error {
    for (const auto& d : backup.Devices) {
      auto r = conn.exec(kRestoreDevice, Params()
                                             .text(d.DeviceID)
                                             .text(d.APIKey)
                                             .integer(d.APIPort)
                                             .text(d.APIAddress)
                                             .text(d.Label)
                                             .time(d.CreatedAt)
                                             .time(d.UpdatedAt));
      if (!r) return Error::wrap(r.error(), "device " + d.DeviceID);
      // The id in this database, which may differ from the one the device had where the backup was
      // made. Backups name devices by their text ID.
      auto id = firstInteger(*r, "device " + d.DeviceID);
      if (!id) return id.error();
      for (const auto& tag : d.Tags) {
        auto tid = tagID(conn, tag);
        if (!tid) return Error::wrap(tid.error(), "device " + d.DeviceID);
        auto tagged = conn.exec(kSetDeviceTag, Params().integer(*id).integer(*tid));
        if (!tagged) return Error::wrap(tagged.error(), "device " + d.DeviceID);
      }
    }
    for (const auto& t : backup.Templates) {
      // Templates keep their IDs, unlike devices, so the tags below can use t.ID directly.
      auto r = conn.exec(kRestoreTemplate, Params()
                                               .integer(t.ID)
                                               .text(t.Label)
                                               .integer(t.Priority)
                                               .text(t.Key)
                                               .text(t.Op)
                                               .text(t.Template)
                                               .time(t.CreatedAt)
                                               .time(t.UpdatedAt));
      if (!r) return Error::wrap(r.error(), "template " + std::to_string(t.ID));
      for (const auto& tag : t.Tags) {
        auto tid = tagID(conn, tag);
        if (!tid) return Error::wrap(tid.error(), "template " + std::to_string(t.ID));
        auto tagged = conn.exec(kSetTemplateTag, Params().integer(t.ID).integer(*tid));
        if (!tagged) return Error::wrap(tagged.error(), "template " + std::to_string(t.ID));
      }
    }
    // The rows above brought their own IDs and left the sequence behind. With 12 as the highest ID
    // and the sequence at 7, it is moved so that the next template gets 13; a sequence already at
    // 20 stays there.
    if (auto r = conn.exec(kTemplateIDsAfterRestore); !r) return Error::wrap(r.error(), "template IDs");
    for (const auto& n : backup.NotificationRules) {
      auto r = conn.exec(kRestoreNotificationRule,
                         Params().integer(n.ID).text(toJson(n)).time(n.CreatedAt).time(n.UpdatedAt));
      if (!r) return Error::wrap(r.error(), "notification rule " + std::to_string(n.ID));
    }
    // The same for rules, whose IDs were restored as given too.
    if (auto r = conn.exec(kNotificationRuleIDsAfterRestore); !r) {
      return Error::wrap(r.error(), "notification rule IDs");
    }
    for (const auto& u : backup.Users) {
      if (u.Username.empty()) continue;  // a backup of a store without an administrator
      auto r = conn.exec(kRestoreUser, Params()
                                           .text(u.Username)
                                           .text(u.Hash)
                                           .text(u.Name)
                                           .text(u.Email)
                                           .boolean(u.Admin)
                                           .time(u.CreatedAt)
                                           .time(u.UpdatedAt));
      if (!r) return Error::wrap(r.error(), "user " + u.Username);
    }
    return Error();
  });
  if (failed) return Error::wrap(failed, "Restore");
  // Rows may have new ids now.
  std::lock_guard lock(deviceIDsMut_);
  // Emptied only after the transaction succeeded; a failed restore returns earlier and keeps the
  // cache. The next write for a device then looks its id up again.
  deviceIDs_.clear();
  return Error();
}

}  // namespace pernu
