/*
 * Builds audit entries from requests and records those that accompany no store change.
 */
#include "web/audit/recording.hpp"

#include "core/log.hpp"
#include "core/offload.hpp"

namespace pernu::web {

nlohmann::json deviceChanges(const std::optional<Device>& old, const Device& now) {
  nlohmann::json details = nlohmann::json::object();
  // A new device lists every field's plain value, even empty ones. An update lists only
  // differences: port 8080 changed to 8443 gives {"apiPort":{"old":8080,"new":8443}}.
  auto field = [&](const char* name, const auto& before, const auto& after) {
    if (!old) {
      details[name] = after;
    } else if (before != after) {
      details[name] = {{"old", before}, {"new", after}};
    }
  };
  // The "" and 0 are only placeholders, not read when there is no old device.
  field("label", old ? old->Label : "", now.Label);
  field("apiAddress", old ? old->APIAddress : "", now.APIAddress);
  field("apiPort", old ? old->APIPort : 0, now.APIPort);
  // Neither key may enter the trail, so only the fact of a change is noted.
  if (old && old->APIKey != now.APIKey) details["apiKey"] = "changed";
  return details;
}

AuditEntry auditEntry(const Request& req, std::string action, std::string target,
                      const nlohmann::json& details) {
  AuditEntry e;
  e.Actor = req.user.value_or("");
  e.Via = req.via;
  e.Address = clientHost(req.remoteAddress);
  e.Action = std::move(action);
  e.Target = std::move(target);
  e.Details = details.dump();
  return e;
}

asio::awaitable<void> recordAudit(std::shared_ptr<db> store, AuditEntry entry) {
  // The entry is copied, not moved, because the failure message below still needs it.
  auto write = [store = std::move(store), entry] { return store->RecordAudit(entry); };
  if (Error e = co_await offload(std::move(write))) {
    logf("Audit trail: recording {} of {}: {}", entry.Action, entry.Actor, e.text());
  }
}

}  // namespace pernu::web
