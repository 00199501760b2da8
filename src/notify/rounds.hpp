#pragma once

#include <string>
#include <vector>

#include "core/duration.hpp"
#include "notify/state.hpp"
#include "storage/records.hpp"

namespace pernu {

// One message of a rule to its channels.
struct Notification {
  NotificationRule rule;
  std::string state;  // "firing" or "resolved"
  std::vector<Subject> subjects;  // the devices (or the server's problems) it is about, in ID order
  Time at;
  bool reminder = false;  // a firing told again at the rule's reminder interval
  bool test = false;      // sent by the operator's "send test"
};

// Moves the rule's state on to `now`, given the subjects its condition holds for (`holding`), and
// answers what goes out. A subject fires once its condition has held for the rule's duration and
// is resolved once it no longer holds; subjects that fire (or resolve) within `groupWait` of the
// first go out as one notification. A subject that clears and fires again before its resolution
// went out sends neither. While subjects fire, a reminder lists them all at the rule's reminder
// interval, if it has one.
std::vector<Notification> advance(const NotificationRule& rule, RuleState& state, const std::vector<Subject>& holding,
                                  Time now, Duration groupWait);

}  // namespace pernu
