#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"

namespace pernu {

// What a rule's condition holds for: a device, or for a server rule one of the server's problems.
struct Subject {
  std::string id;     // the device ID; for the server, the problem ("database", "snapshot", "fleet")
  std::string label;  // the device's label; for the server, what is wrong
  std::optional<Time> since;  // when the condition began, where the data tells (offline: last seen)
};

// What the notifier keeps of one rule between rounds, in the store so that a restart or another
// server goes on from it.
struct RuleState {
  struct Held {
    std::string label;
    Time since;             // the condition holds since
    bool firing = false;    // it has held for the rule's duration
    bool notified = false;  // its firing went out

    bool operator==(const Held&) const = default;
  };
  std::map<std::string, Held> subjects;  // by subject ID
  // Subjects whose firing went out and that cleared, their resolution waiting: ID to label.
  std::map<std::string, std::string> resolved;
  // When the first firing, or the first resolution, that waits to go out with others came.
  std::optional<Time> firingWaits, resolvedWaits;
  std::optional<Time> remindedAt;  // when the firing subjects were last told (or first)

  bool operator==(const RuleState&) const = default;
};

std::string encodeRuleState(const RuleState& state);
// A state the store holds; an unreadable one (an older server's) starts afresh, with its error.
Result<RuleState> decodeRuleState(std::string_view text);

}  // namespace pernu
