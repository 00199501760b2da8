/*
 * Decides whether an audit entry belongs in a listing, and writes an entry with all eight members
 * that readAuditEntry insists on.
 */
#include "storage/audit.hpp"

#include <nlohmann/json.hpp>

namespace pernu {

bool AuditQuery::matches(const AuditEntry& e) const {
  // Exclusive, so a page's lowest ID can serve as the next cursor: with before = 50, entry 50 is
  // refused and 49 passes.
  if (before != 0 && e.ID >= before) return false;
  if (since && e.At.before(*since)) return false;
  if (until && until->before(e.At)) return false;
  return (actor.empty() || e.Actor == actor) && (action.empty() || e.Action == action) &&
         (target.empty() || e.Target == target);
}

void writeJson(JsonWriter& w, const AuditEntry& e) {
  w.beginObject();
  w.key("id");
  w.integer(e.ID);
  w.key("time");
  w.string(e.At.rfc3339());
  w.key("actor");
  w.string(e.Actor);
  w.key("via");
  w.string(e.Via);
  w.key("address");
  w.string(e.Address);
  w.key("action");
  w.string(e.Action);
  w.key("target");
  w.string(e.Target);
  w.key("details");
  // With exceptions off, unparsable text gives a discarded value, which is no object and so
  // becomes {}.
  auto details = nlohmann::json::parse(e.Details, nullptr, false);
  w.value(details.is_object() ? details : nlohmann::json::object());
  w.endObject();
}

}  // namespace pernu
