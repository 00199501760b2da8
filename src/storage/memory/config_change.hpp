#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"
#include "storage/audit.hpp"
#include "storage/memory/ram_state.hpp"
#include "storage/records.hpp"

namespace pernu {

// A change to what operators configure (devices, tags, templates, folder labels, users, ended
// sessions), as opposed to what is polled from devices. The in-memory store applies it and
// journals it before the change is acknowledged, and replays the journal at start. Applying a
// change twice, or applying the journal's changes over a snapshot that already holds some of them,
// ends in the same state as applying them once.
struct ConfigChange {
  enum class Kind {
    SetDevice,
    DeleteDevice,
    SetDeviceTag,
    DeleteDeviceTag,
    DeleteTag,
    SetFolderLabel,
    SetTemplate,  // creates one when template.ID is 0; applying fills in the ID it was given
    DeleteTemplate,
    SetTemplateTag,
    DeleteTemplateTag,
    SetUser,
    Restore,
    RevokeSession,
    RecordAudit,  // an audit entry alone
    SetNotificationRule,  // creates one when rule.ID is 0; applying fills in the ID it was given
    DeleteNotificationRule,
    SetNotificationState,  // rule.ID's state is text
    SetRollout,            // creates one when rollout.ID is 0; applying fills in the ID it was given
  };
  Kind kind = Kind::SetDevice;
  Time at;             // the time records changed by it are stamped with
  std::string id;      // device, folder or session ID
  std::string text;    // tag, or folder label
  int64_t templateID = 0;
  Device device;
  Template tmpl;
  bool createsTemplate = false;  // set by applying a SetTemplate of a new template
  User user;
  Backup backup;
  Time until;  // a revoked session's end
  NotificationRule rule;
  bool createsRule = false;  // set by applying a SetNotificationRule of a new rule
  Rollout rollout;
  bool createsRollout = false;  // set by applying a SetRollout of a new rollout
  // Recorded with the change, after it: applying gives it the next ID, the change's time and, for a
  // template's creation without a target, the new template's ID.
  std::optional<AuditEntry> audit;
};

// Applies the change; a SetTemplate without an ID gets the next template ID.
void applyChange(RamState& state, ConfigChange& change);

std::string encodeChange(const ConfigChange& change);
Result<ConfigChange> decodeChange(std::string_view text);

}  // namespace pernu
