/*
 * Lays out the database as an ordered array of named SQL steps for start-up code to run from first
 * to last. The order carries the dependencies: a table named in a REFERENCES clause is created
 * before the table that refers to it, and an index after its table. Foreign keys with ON DELETE
 * CASCADE let one delete of a device, tag, template or notification rule clear its dependent rows.
 * The tables folder_errors, reset_tokens and rollouts hold plain values without a foreign key, so
 * no cascade reaches them. Two steps go beyond creating tables and indexes: one rewrites stored
 * tokens, one installs triggers that count changes to devices.
 */
#pragma once

// The PostgreSQL store's tables and indexes, created in this order on every start. Tables and
// indexes are made only when missing, so a second start on the same database runs without a
// failing statement.
namespace pernu::pg {

// The advisory lock (withAdvisoryLock) under which every server creates its tables and indexes.
inline constexpr const char* kSchemaLock = "pernu schema";

// One entry of the schema array. Each sql text holds a single command; where several belong
// together, as in the last step, a DO block wraps them, so they take effect together or not at
// all. Both pointers refer to string literals, so an entry owns nothing and stays valid for the
// life of the program.
struct SchemaStep {
  // Not a unique key: a table and its index may share one, as "Tag schema 2" does, so a failure
  // under that name can come from either step.
  const char* context;  // names the step in a start-up failure
  // Code that runs the steps must test for null before passing this on as a statement. The null
  // entry stands after "User schema" because the users table has to exist before an account can be
  // put in it.
  const char* sql;      // nullptr: the step that seeds the default administrator
};

// A macro because adjacent string literals are joined at compile time, which a constant pointer
// could not do. It has no comma before it and no parenthesis after it, so each use supplies both.
// The defaults apply only when an insert leaves the column out: an update does not move updated_at
// unless the statement sets it. current_timestamp is the transaction's start, so rows inserted in
// one transaction get equal times.
#define PERNU_TIMES                                                  \
  "created_at TIMESTAMPTZ NOT NULL DEFAULT current_timestamp, "      \
  "updated_at TIMESTAMPTZ NOT NULL DEFAULT current_timestamp"

// IF NOT EXISTS looks only at the name, so editing a column here leaves an existing table as it
// was; that needs a step of its own. The digest step can repeat: a 43-character token becomes 64
// hex digits, which the length test then skips. In the last step the first changed device row
// finds the setting not 'on', moves version from 0 to 1 and sets it; further rows skip. The
// setting is transaction-local, so the next transaction counts again. IS DISTINCT FROM matters
// because an unset setting reads as NULL, which <> would never match. Existing triggers are kept,
// though their function is replaced.
inline constexpr SchemaStep kSchema[] = {
    {"Device schema",
     "CREATE TABLE IF NOT EXISTS devices (id serial primary key, device text not null unique, api_key text "
     "not null, "
     "api_port int not null, address text not null, label text not null default '', " PERNU_TIMES ")"},
    {"Template schema",
     "CREATE TABLE IF NOT EXISTS templates (id serial primary key, label text not null, priority int not "
     "null, "
     "key text not null default '', op text not null, template text not null, " PERNU_TIMES ")"},
    {"Tag schema 1",
     "CREATE TABLE IF NOT EXISTS tags (id serial primary key, value varchar(255) not null unique)"},
    {"Tag schema 2",
     "CREATE TABLE IF NOT EXISTS device_tags (device_id int not null REFERENCES devices ON DELETE CASCADE, "
     "tag_id int not null REFERENCES tags ON DELETE CASCADE)"},
    {"Tag schema 2", "CREATE UNIQUE INDEX IF NOT EXISTS uix_device_tags ON device_tags (device_id, tag_id)"},
    {"Tag schema 3",
     "CREATE TABLE IF NOT EXISTS template_tags (template_id int not null REFERENCES templates ON DELETE "
     "CASCADE, "
     "tag_id int not null REFERENCES tags ON DELETE CASCADE)"},
    {"Tag schema 3",
     "CREATE UNIQUE INDEX IF NOT EXISTS uix_template_tags ON template_tags (template_id, tag_id)"},
    {"DeviceError schema",
     "CREATE TABLE IF NOT EXISTS device_errors (id serial primary key, "
     "device_id bigint unique REFERENCES devices ON DELETE CASCADE, error text, " PERNU_TIMES ")"},
    {"DeviceStatus schema",
     "CREATE TABLE IF NOT EXISTS device_status (id serial primary key, "
     "device_id bigint unique REFERENCES devices ON DELETE CASCADE, alloc bigint not null, "
     "cpu_percent double precision not null, discovery_enabled boolean not null, discovery_methods bigint "
     "not null, "
     "goroutines bigint not null, path_separator text not null, sys bigint not null, tilde text not null, "
     "uptime bigint not null, " PERNU_TIMES ")"},
    {"DeviceVersion schema",
     "CREATE TABLE IF NOT EXISTS device_versions (id serial primary key, "
     "device_id bigint unique REFERENCES devices ON DELETE CASCADE, arch text not null, codename text not "
     "null, "
     "long_version text not null, os text not null, version text not null, " PERNU_TIMES ")"},
    {"DeviceFolderSummary schema",
     "CREATE TABLE IF NOT EXISTS device_folder_summaries (id serial primary key, "
     "device_id bigint REFERENCES devices ON DELETE CASCADE, folder text not null, "
     "global_bytes bigint not null, global_deleted bigint not null, global_directories bigint not null, "
     "global_files bigint not null, global_symlinks bigint not null, local_bytes bigint not null, "
     "local_deleted bigint not null, local_directories bigint not null, local_files bigint not null, "
     "local_symlinks bigint not null, insync_bytes bigint not null, insync_files bigint not null, "
     "need_bytes bigint not null, need_deletes bigint not null, need_directories bigint not null, "
     "need_files bigint not null, need_symlinks bigint not null, ignore_patterns boolean not null, "
     "sequence bigint not null, version bigint not null, " PERNU_TIMES ")"},
    {"DeviceFolderSummary schema",
     "CREATE UNIQUE INDEX IF NOT EXISTS uix_device_folder_summaries ON device_folder_summaries (device_id, "
     "folder)"},
    {"DeviceFolderSummary schema",
     "CREATE INDEX IF NOT EXISTS ix_device_folder_summaries_folder ON device_folder_summaries (folder)"},
    {"DeviceFolderErrors schema",
     "CREATE TABLE IF NOT EXISTS folder_errors (id serial primary key, device text not null, folder text not "
     "null, "
     "error text not null, path text not null, " PERNU_TIMES ")"},
    {"DeviceConfigurations schema",
     "CREATE TABLE IF NOT EXISTS device_configurations (id serial primary key, "
     "device_id bigint NOT NULL REFERENCES devices ON DELETE CASCADE, stage text not null, "
     "configuration text not null, hash text not null, " PERNU_TIMES ")"},
    {"DeviceConfigurations schema",
     "CREATE UNIQUE INDEX IF NOT EXISTS uix_device_config_stage ON device_configurations (device_id, stage)"},
    {"FolderLabel schema",
     "CREATE TABLE IF NOT EXISTS folder_labels (id serial primary key, folder text not null unique, "
     "label text not null, " PERNU_TIMES ")"},
    {"User schema",
     "CREATE TABLE IF NOT EXISTS users (id serial primary key, username text not null unique, hash text not "
     "null, "
     "name text not null, email text not null, admin boolean not null, " PERNU_TIMES ")"},
    {"default user", nullptr},
    {"ResetToken schema",
     "CREATE TABLE IF NOT EXISTS reset_tokens (id serial primary key, username text not null, token text not "
     "null, "
     "created_at TIMESTAMPTZ NOT NULL DEFAULT current_timestamp)"},
    // Tokens are kept as the SHA-256 of their text; earlier servers kept the text (43 characters).
    {"ResetToken digests",
     "UPDATE reset_tokens SET token = encode(sha256(convert_to(token, 'UTF8')), 'hex') WHERE length(token) "
     "<> 64"},
    {"Audit schema",
     "CREATE TABLE IF NOT EXISTS audit_entries (id bigserial primary key, at TIMESTAMPTZ NOT NULL, "
     "actor text not null, via text not null, address text not null, action text not null, "
     "target text not null, details text not null)"},
    {"Audit schema", "CREATE INDEX IF NOT EXISTS ix_audit_entries_at ON audit_entries (at)"},
    // A rule is its record's JSON form: read and written whole, by the API alone.
    {"NotificationRule schema",
     "CREATE TABLE IF NOT EXISTS notification_rules (id bigserial primary key, rule text not null, " PERNU_TIMES
     ")"},
    {"NotificationState schema",
     "CREATE TABLE IF NOT EXISTS notification_states (rule_id bigint primary key REFERENCES notification_rules "
     "ON DELETE CASCADE, state text not null)"},
    // A rollout's body is the driver's own JSON; the index keeps one active rollout per template.
    {"Rollout schema",
     "CREATE TABLE IF NOT EXISTS rollouts (id bigserial primary key, template_id bigint not null, active "
     "boolean not null, body text not null, " PERNU_TIMES ")"},
    {"Rollout schema",
     "CREATE UNIQUE INDEX IF NOT EXISTS uix_rollouts_active_template ON rollouts (template_id) WHERE active"},
    {"Lease schema",
     "CREATE TABLE IF NOT EXISTS leases (name text primary key, holder text not null, expires TIMESTAMPTZ not "
     "null)"},
    // PollTargetsVersion: moved by triggers on the devices, once per transaction that adds or
    // deletes one or changes how to reach one (a restore of 100,000 devices moves it once; its row
    // is locked until that transaction ends). Labels and tags leave it.
    {"PollTargetsVersion schema",
     "DO $$ BEGIN "
     "CREATE TABLE IF NOT EXISTS poll_targets_version (id int primary key CHECK (id = 1), version bigint not "
     "null); "
     "INSERT INTO poll_targets_version (id, version) VALUES (1, 0) ON CONFLICT DO NOTHING; "
     "CREATE OR REPLACE FUNCTION bump_poll_targets_version() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
     "IF current_setting('pernu.poll_targets_moved', true) IS DISTINCT FROM 'on' THEN "
     "UPDATE poll_targets_version SET version = version + 1 WHERE id = 1; "
     "PERFORM set_config('pernu.poll_targets_moved', 'on', true); "
     "END IF; RETURN NULL; END $f$; "
     "IF NOT EXISTS (SELECT FROM pg_trigger WHERE tgname = 'poll_targets_version' AND tgrelid = "
     "'devices'::regclass) "
     "THEN CREATE TRIGGER poll_targets_version AFTER INSERT OR DELETE ON devices "
     "FOR EACH ROW EXECUTE FUNCTION bump_poll_targets_version(); END IF; "
     "IF NOT EXISTS (SELECT FROM pg_trigger WHERE tgname = 'poll_targets_moved' AND tgrelid = "
     "'devices'::regclass) "
     "THEN CREATE TRIGGER poll_targets_moved AFTER UPDATE ON devices FOR EACH ROW "
     "WHEN ((OLD.device, OLD.api_key, OLD.api_port, OLD.address) IS DISTINCT FROM "
     "(NEW.device, NEW.api_key, NEW.api_port, NEW.address)) "
     "EXECUTE FUNCTION bump_poll_targets_version(); END IF; "
     "END $$"},
};

#undef PERNU_TIMES

}  // namespace pernu::pg
