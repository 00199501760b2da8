#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_view.hpp"
#include "core/json_writer.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace pernu {

// One change made through the API or by the server on someone's behalf, or a login or logout: who,
// how authenticated, from where, what, to what, and the change's details.
struct AuditEntry {
  int64_t ID = 0;  // given by the store: ascending in the order entries were recorded
  Time At;
  std::string Actor;           // a user name, or "enrollment" / "restore"
  std::string Via;             // "cookie", "token", or how a login was tried: "password", "ldap", "reset"
  std::string Address;         // the client's address, without its port
  std::string Action;          // for example "device.created"
  std::string Target;          // a device ID, template ID, tag, folder ID or user name; empty for none
  std::string Details = "{}";  // a JSON object, compact

  bool operator==(const AuditEntry&) const = default;
};

// What a listing of the trail asks for: entries newest first, those with an ID below `before` when
// it is not 0 (the cursor of the next page), at most `limit`.
struct AuditQuery {
  std::optional<Time> since, until;   // inclusive
  std::string actor, action, target;  // exact matches; empty: any
  int64_t before = 0;
  size_t limit = 100;

  bool matches(const AuditEntry& entry) const;
};

// The entry as the API and the stores' files write it: members id, time, actor, via, address,
// action, target and details (the object itself).
void writeJson(JsonWriter& w, const AuditEntry& entry);

// The same over any parsed JSON (core/json_view.hpp): every member must be there with its type.
template <class View>
Result<AuditEntry> readAuditEntry(const View& v) {
  if (v.kind() != JsonKind::Object) return Error::make("audit entry: not an object");
  AuditEntry e;
  int found = 0;
  Error failed;
  v.forEachMember([&](std::string_view key, const View& m) {
    if (failed) return;
    auto text = [&](std::string& into) {
      if (m.kind() != JsonKind::String) {
        failed = Error::make("audit entry: " + std::string(key) + " is not a string");
        return;
      }
      into = std::string(m.string());
      ++found;
    };
    if (key == "id") {
      if (m.kind() != JsonKind::Int && m.kind() != JsonKind::Uint) {
        failed = Error::make("audit entry: id is not a number");
        return;
      }
      e.ID = m.int64();
      ++found;
    } else if (key == "time") {
      std::string at;
      text(at);
      if (failed) return;
      auto parsed = Time::parseRFC3339(at);
      if (!parsed) failed = Error::wrap(parsed.error(), "audit entry");
      if (parsed) e.At = parsed.value();
    } else if (key == "actor") {
      text(e.Actor);
    } else if (key == "via") {
      text(e.Via);
    } else if (key == "address") {
      text(e.Address);
    } else if (key == "action") {
      text(e.Action);
    } else if (key == "target") {
      text(e.Target);
    } else if (key == "details") {
      if (m.kind() != JsonKind::Object) {
        failed = Error::make("audit entry: details are not an object");
        return;
      }
      e.Details = m.numberText();  // the value's compact text
      ++found;
    }
  });
  if (failed) return failed;
  if (found != 8) return Error::make("audit entry: members are missing");
  return e;
}

}  // namespace pernu
