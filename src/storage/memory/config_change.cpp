/*
 * Applies configuration changes to the in-memory state and turns them into JSON text and back.
 * applyChange edits the state in place and also writes into the change the IDs it hands out, so a
 * change encoded after being applied carries them and gives the same records when decoded and
 * applied again. Lookups go through get() and edits through mut(), mostly after a check that there
 * is something to edit, so data shared with a snapshot or reader is not copied for nothing.
 * encodeChange and decodeChange must agree on the members of each kind.
 */
#include "storage/memory/config_change.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/json_writer.hpp"
#include "storage/record_json.hpp"

namespace pernu {
namespace {

using Kind = ConfigChange::Kind;

// Read in both directions: kindName finds the text for a kind, decodeChange the kind for a text.
// The texts are part of the encoded form, so renaming one makes changes already written under the
// old name undecodable.
constexpr std::array<std::pair<Kind, std::string_view>, 18> kNames = {{
    {Kind::SetDevice, "setDevice"},
    {Kind::DeleteDevice, "deleteDevice"},
    {Kind::SetDeviceTag, "setDeviceTag"},
    {Kind::DeleteDeviceTag, "deleteDeviceTag"},
    {Kind::DeleteTag, "deleteTag"},
    {Kind::SetFolderLabel, "setFolderLabel"},
    {Kind::SetTemplate, "setTemplate"},
    {Kind::DeleteTemplate, "deleteTemplate"},
    {Kind::SetTemplateTag, "setTemplateTag"},
    {Kind::DeleteTemplateTag, "deleteTemplateTag"},
    {Kind::SetUser, "setUser"},
    {Kind::Restore, "restore"},
    {Kind::RevokeSession, "revokeSession"},
    {Kind::RecordAudit, "recordAudit"},
    {Kind::SetNotificationRule, "setNotificationRule"},
    {Kind::DeleteNotificationRule, "deleteNotificationRule"},
    {Kind::SetNotificationState, "setNotificationState"},
    {Kind::SetRollout, "setRollout"},
}};

std::string_view kindName(Kind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  // Reached by a kind without a row in kNames; decodeChange would then refuse the encoded change
  // as unknown.
  return "";
}

// Removes the device from each map that refers to it, checking first so that an absent device
// leaves most maps unshared. The tags it carried stay in Tags, even when no other device has them.
void deleteDevice(RamState& s, const std::string& deviceID) {
  if (s.Devices.get().contains(deviceID)) s.Devices.mut().erase(deviceID);
  // Iterate over the owner's own maps: a shared one may be released while we walk it.
  if (s.TagDevices.present()) {
    for (auto& [tag, ids] : s.TagDevices.mut()) removeFirst(ids, deviceID);
  }
  if (s.DeviceConfig.get().contains(deviceID)) s.DeviceConfig.mut().erase(deviceID);
  if (s.DeviceError.get().contains(deviceID)) s.DeviceError.mut().erase(deviceID);
  if (s.DeviceStatus.get().contains(deviceID)) s.DeviceStatus.mut().erase(deviceID);
  if (s.DeviceVersion.get().contains(deviceID)) s.DeviceVersion.mut().erase(deviceID);
  if (s.DeviceFolderErrors.get().contains(deviceID)) s.DeviceFolderErrors.mut().erase(deviceID);
  if (s.FolderDeviceSummary.present()) {
    // Two levels of sharing: the outer map is made the owner's own once, but an inner map only
    // when it holds the device, so the other folders' maps stay shared.
    for (auto& [folder, devices] : s.FolderDeviceSummary.mut()) {
      if (devices.get().contains(deviceID)) devices.mut().erase(deviceID);
    }
  }
}

// Creates or updates. With NextTemplateID at 4, a template of ID 0 becomes 5, and 5 is written
// back into the change with createsTemplate set. Replayed over a state whose counter is already 7,
// it is stored as 5 again and the counter stays 7.
void setTemplate(RamState& s, ConfigChange& c) {
  if (c.tmpl.ID == 0 || c.createsTemplate) {
    // A replayed creation brings the ID it was given.
    if (c.tmpl.ID == 0) c.tmpl.ID = s.NextTemplateID + 1;
    c.createsTemplate = true;
    s.NextTemplateID = std::max(s.NextTemplateID, c.tmpl.ID);
    s.Templates.mut()[c.tmpl.ID] = stamped(c.tmpl, nullptr, c.at);
    return;
  }
  // An update of a template deleted meanwhile is dropped. Without this check, operator[] below
  // would insert an empty pointer, which is then dereferenced.
  if (!s.Templates.get().contains(c.tmpl.ID)) return;
  Shared<Template>& stored = s.Templates.mut()[c.tmpl.ID];
  // Stored records are shared as const, so the update is made on a copy that then replaces the
  // pointer. Fields not assigned here keep their stored values.
  Template updated = *stored;
  updated.Label = c.tmpl.Label;
  updated.Priority = c.tmpl.Priority;
  updated.Key = c.tmpl.Key;
  updated.Op = c.tmpl.Op;
  updated.Template = c.tmpl.Template;
  stored = stamped(updated, &stored, c.at);
}

// Merges the backup into the state: records with the same key are replaced, others stay, and
// nothing is cleared first. Records go in as the backup has them, without being stamped with the
// change's time.
void restore(RamState& s, const Backup& backup) {
  for (const auto& d : backup.Devices) {
    s.Devices.mut()[d.DeviceID] = std::make_shared<const Device>(d);
    for (const auto& tag : d.Tags) {
      insertSorted(s.TagDevices.mut()[tag], d.DeviceID);
      insertSorted(s.Tags.mut(), tag);
    }
  }
  for (const auto& t : backup.Templates) {
    s.Templates.mut()[t.ID] = std::make_shared<const Template>(t);
    // Keeps later creations clear of restored IDs: with the counter at 3 and a restored template
    // 9, the next new one gets 10.
    s.NextTemplateID = std::max(s.NextTemplateID, t.ID);
    for (const auto& tag : t.Tags) {
      auto& ids = s.TagTemplates.mut()[tag];
      // Template IDs are kept in the order they were added, so a linear search keeps a repeated
      // restore from listing one twice.
      if (std::find(ids.begin(), ids.end(), t.ID) == ids.end()) ids.push_back(t.ID);
      insertSorted(s.Tags.mut(), tag);
    }
  }
  for (const auto& u : backup.Users) {
    if (!u.Username.empty()) s.Users.mut()[u.Username] = std::make_shared<const User>(u);
  }
  for (const auto& r : backup.NotificationRules) {
    s.NotificationRules.mut()[r.ID] = std::make_shared<const NotificationRule>(r);
    s.NextNotificationRuleID = std::max(s.NextNotificationRuleID, r.ID);
  }
}

// Sets a record numbered by the store: one of ID 0 is created with the next ID (a replayed
// creation keeps the ID it was given the first time), another replaces the stored one if any.
template <class R>
void setNumbered(Cow<std::map<int64_t, Shared<R>>>& all, int64_t& lastID, R& record, bool& creates, Time at) {
  // The flag matters on replay, when the ID is no longer 0: without it the creation would pass for
  // an update of a missing record and be dropped.
  if (record.ID == 0 || creates) {
    if (record.ID == 0) record.ID = lastID + 1;
    creates = true;
    lastID = std::max(lastID, record.ID);
    all.mut()[record.ID] = stamped(record, nullptr, at);
    return;
  }
  const auto* stored = find(all.get(), record.ID);
  if (!stored) return;
  // Built before mut() is called, because `stored` points into the map that get() returned and
  // mut() may switch to a copy.
  auto updated = stamped(record, stored, at);
  all.mut()[record.ID] = std::move(updated);
}

// Reports an absent member as an error naming it, such as "the change has no device", instead of
// throwing.
template <class R>
Error readMember(const nlohmann::json& doc, const char* name, R& record) {
  auto found = doc.find(name);
  if (found == doc.end()) return Error::make(std::string("the change has no ") + name);
  return readJson(*found, record);
}

}  // namespace

// Apply a change before encoding it: encoded earlier, a creation would still carry ID 0 and could
// be numbered differently on replay. A change whose target does not exist is mostly skipped
// silently, but its audit entry is still recorded.
void applyChange(RamState& s, ConfigChange& c) {
  switch (c.kind) {
    case Kind::SetDevice: {
      auto& devices = s.Devices.mut();
      // The right side of an assignment is evaluated first, so find() sees the map before
      // operator[] adds an empty entry for a new device.
      devices[c.device.DeviceID] = stamped(c.device, find(devices, c.device.DeviceID), c.at);
      break;
    }
    case Kind::DeleteDevice:
      deleteDevice(s, c.id);
      break;
    case Kind::SetDeviceTag:
      // Tagging an unknown device must do nothing, or the tag would list a missing device and
      // operator[] would create an empty record for it.
      if (!s.Devices.get().contains(c.id)) break;
      insertSorted(s.TagDevices.mut()[c.text], c.id);
      insertSorted(s.Tags.mut(), c.text);
      touch(s.Devices.mut()[c.id], c.at);
      break;
    case Kind::DeleteDeviceTag:
      // Only the link is removed: the tag itself stays in Tags until a DeleteTag. The device is
      // touched even if it did not have the tag.
      if (s.TagDevices.get().contains(c.text)) removeFirst(s.TagDevices.mut()[c.text], c.id);
      if (s.Devices.get().contains(c.id)) touch(s.Devices.mut()[c.id], c.at);
      break;
    case Kind::DeleteTag:
      // Unlike removing a tag from one device or template, this leaves the stamps of the records
      // that had the tag alone.
      if (s.Tags.present()) removeFirst(s.Tags.mut(), c.text);
      if (s.TagDevices.get().contains(c.text)) s.TagDevices.mut().erase(c.text);
      if (s.TagTemplates.get().contains(c.text)) s.TagTemplates.mut().erase(c.text);
      break;
    case Kind::SetFolderLabel:
      s.Folders.mut()[c.id] = c.text;
      break;
    case Kind::SetTemplate:
      setTemplate(s, c);
      break;
    case Kind::DeleteTemplate:
      if (s.Templates.get().contains(c.templateID)) s.Templates.mut().erase(c.templateID);
      if (s.TagTemplates.present()) {
        for (auto& [tag, ids] : s.TagTemplates.mut()) removeFirst(ids, c.templateID);
      }
      break;
    case Kind::SetTemplateTag: {
      if (!s.Templates.get().contains(c.templateID)) break;
      auto& ids = s.TagTemplates.mut()[c.text];
      if (std::find(ids.begin(), ids.end(), c.templateID) == ids.end()) ids.push_back(c.templateID);
      insertSorted(s.Tags.mut(), c.text);
      touch(s.Templates.mut()[c.templateID], c.at);
      break;
    }
    case Kind::DeleteTemplateTag:
      if (s.TagTemplates.get().contains(c.text)) removeFirst(s.TagTemplates.mut()[c.text], c.templateID);
      if (s.Templates.get().contains(c.templateID)) touch(s.Templates.mut()[c.templateID], c.at);
      break;
    case Kind::SetUser: {
      auto& users = s.Users.mut();
      users[c.user.Username] = stamped(c.user, find(users, c.user.Username), c.at);
      break;
    }
    case Kind::Restore:
      restore(s, c.backup);
      break;
    case Kind::RevokeSession: {
      auto& revoked = s.RevokedSessions.mut();
      // Forgets sessions whose end has passed, so the map does not grow forever. It compares with
      // the change's own time, not the clock, so a replay drops the same entries: at 12:00 one
      // that ended at 11:59 goes and one ending at 12:00 stays.
      std::erase_if(revoked, [&](const auto& entry) { return entry.second.before(c.at); });
      revoked[c.id] = c.until;
      break;
    }
    case Kind::RecordAudit:
      // Nothing to change here; the entry is appended after the switch.
      break;
    case Kind::SetNotificationRule:
      setNumbered(s.NotificationRules, s.NextNotificationRuleID, c.rule, c.createsRule, c.at);
      break;
    case Kind::DeleteNotificationRule:
      if (s.NotificationRules.get().contains(c.rule.ID)) s.NotificationRules.mut().erase(c.rule.ID);
      if (s.NotificationStates.get().contains(c.rule.ID)) s.NotificationStates.mut().erase(c.rule.ID);
      break;
    case Kind::SetNotificationState:
      // A state is kept only while its rule exists; deleting the rule removes both.
      if (s.NotificationRules.get().contains(c.rule.ID)) s.NotificationStates.mut()[c.rule.ID] = c.text;
      break;
    case Kind::SetRollout:
      setNumbered(s.Rollouts, s.NextRolloutID, c.rollout, c.createsRollout, c.at);
      break;
  }
  // Runs after the switch because a creation's ID is known only then. An entry with ID 0 is new
  // and gets numbered; one with an ID is being replayed and keeps its number, time and target.
  if (c.audit) {
    AuditEntry& entry = *c.audit;
    if (entry.ID == 0) {
      entry.ID = s.Audit.lastID() + 1;
      entry.At = c.at;
      if (entry.Target.empty() && c.kind == Kind::SetTemplate && c.createsTemplate) {
        entry.Target = std::to_string(c.tmpl.ID);
      }
      if (entry.Target.empty() && c.kind == Kind::SetNotificationRule && c.createsRule) {
        entry.Target = std::to_string(c.rule.ID);
      }
      if (entry.Target.empty() && c.kind == Kind::SetRollout && c.createsRollout) {
        entry.Target = std::to_string(c.rollout.ID);
      }
    }
    // With the last ID at 40, a new entry becomes 41. Replayed over a snapshot that already holds
    // 41, it is left out by append().
    s.Audit.append(entry);
  }
}

// The members up to templateID are written for every kind, even when empty, because decodeChange
// requires them.
std::string encodeChange(const ConfigChange& c) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("op");
  w.string(kindName(c.kind));
  w.key("at");
  w.string(c.at.rfc3339());
  w.key("id");
  w.string(c.id);
  w.key("text");
  w.string(c.text);
  w.key("templateID");
  w.integer(c.templateID);
  switch (c.kind) {
    case Kind::SetDevice:
      w.key("device");
      writeJson(w, c.device);
      break;
    case Kind::SetTemplate:
      w.key("template");
      writeJson(w, c.tmpl);
      w.key("createsTemplate");
      w.boolean(c.createsTemplate);
      break;
    case Kind::SetUser:
      w.key("user");
      writeJson(w, c.user);
      break;
    case Kind::Restore:
      w.key("backup");
      writeJson(w, c.backup);
      break;
    case Kind::RevokeSession:
      w.key("until");
      w.string(c.until.rfc3339());
      break;
    // These kinds share one layout, though deleting a rule or setting its state uses only the ID
    // from `rule`.
    case Kind::SetNotificationRule:
    case Kind::DeleteNotificationRule:
    case Kind::SetNotificationState:
      w.key("rule");
      writeJson(w, c.rule);
      w.key("createsRule");
      w.boolean(c.createsRule);
      break;
    case Kind::SetRollout:
      w.key("rollout");
      writeJson(w, c.rollout);
      w.key("createsRollout");
      w.boolean(c.createsRollout);
      break;
    // The remaining kinds are fully described by id, text and templateID. A new kind with data of
    // its own needs a case here and in decodeChange, or that data is silently lost.
    default:
      break;
  }
  if (c.audit) {
    w.key("audit");
    writeJson(w, *c.audit);
  }
  w.endObject();
  return out;
}

// Failures come back as errors, whether from the parser, an unknown kind, a bad time or a missing
// or mistyped member. A change is returned only if it was read completely.
Result<ConfigChange> decodeChange(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Error::make("the change is not a JSON object");
  ConfigChange c;
  try {
    std::string op = doc.at("op").get<std::string>();
    auto kind = std::find_if(kNames.begin(), kNames.end(), [&](const auto& entry) { return entry.second == op; });
    if (kind == kNames.end()) return Error::make("unknown change " + op);
    c.kind = kind->first;
    auto at = Time::parseRFC3339(doc.at("at").get<std::string>());
    if (!at) return at.error();
    c.at = at.value();
    c.id = doc.at("id").get<std::string>();
    c.text = doc.at("text").get<std::string>();
    c.templateID = doc.at("templateID").get<int64_t>();
    // Collects the record's error from whichever case runs, checked once after the switch.
    Error e;
    switch (c.kind) {
      case Kind::SetDevice:
        e = readMember(doc, "device", c.device);
        break;
      case Kind::SetTemplate:
        e = readMember(doc, "template", c.tmpl);
        c.createsTemplate = doc.at("createsTemplate").get<bool>();
        break;
      case Kind::SetUser:
        e = readMember(doc, "user", c.user);
        break;
      case Kind::Restore:
        e = readMember(doc, "backup", c.backup);
        break;
      case Kind::RevokeSession: {
        auto until = Time::parseRFC3339(doc.at("until").get<std::string>());
        if (!until) return until.error();
        c.until = until.value();
        break;
      }
      case Kind::SetNotificationRule:
      case Kind::DeleteNotificationRule:
      case Kind::SetNotificationState:
        e = readMember(doc, "rule", c.rule);
        c.createsRule = doc.at("createsRule").get<bool>();
        break;
      case Kind::SetRollout:
        e = readMember(doc, "rollout", c.rollout);
        c.createsRollout = doc.at("createsRollout").get<bool>();
        break;
      default:
        break;
    }
    if (e) return e;
    // The audit entry is optional: without the member, c.audit stays empty and applying the change
    // records nothing.
    if (auto audit = doc.find("audit"); audit != doc.end()) {
      auto entry = readAuditEntry(NlohmannView(*audit));
      if (!entry) return entry.error();
      c.audit = std::move(entry).value();
    }
  } catch (const nlohmann::json::exception& e) {
    // at() throws for a missing member and get() for a wrong type; both end up here.
    return Error::make(std::string("the change could not be read: ") + e.what());
  }
  return c;
}

}  // namespace pernu
