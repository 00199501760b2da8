#pragma once

#include <string_view>

#include "core/result.hpp"
#include "storage/records.hpp"

namespace pernu {

// The conditions a rule may watch.
inline constexpr std::string_view kConditions[] = {"offline",         "folder-not-in-sync", "folder-errors",
                                                   "config-not-in-sync", "version-below",      "server"};

// The rule as it is kept: label, tags, addresses and URL trimmed, tags and addresses sorted
// without repeats; or why it cannot be (a text for the operator): no label, an unknown condition,
// a duration that does not parse or is negative, a version for another condition or one that is
// not a version, an address that is not one (or could add a mail header), a webhook that is not
// an http or https URL, no channel at all.
Result<NotificationRule> checkedRule(NotificationRule rule);

// Compares two versions such as "v1.27.2" and "1.27.10-rc.1" part by part (a leading "v" aside),
// a pre-release below its release: negative, zero or positive. A version that names no number
// compares below every other.
int compareVersions(std::string_view a, std::string_view b);

// Whether the text is a version compareVersions reads: "v1", "1.27" or "v1.27.2-rc.1".
bool isVersion(std::string_view text);

}  // namespace pernu
