#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/offload.hpp"
#include "storage/db.hpp"
#include "storage/template_write.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// The entry of a change the request makes: its user (or `actor` when the server acts on someone's
// behalf), how the user was authenticated, the client's address, the action, its target and the
// change's details.
AuditEntry auditEntry(const Request& req, std::string action, std::string target,
                      const nlohmann::json& details = nlohmann::json::object());

// The details of a device's registration written over `old` (none: created): each changed field
// with its old and new value; of the API key only that it changed.
nlohmann::json deviceChanges(const std::optional<Device>& old, const Device& now);

// Runs `change` (store changes only) on the blocking pool, the entry recorded with it.
template <class F>
asio::awaitable<Error> auditedWrite(std::shared_ptr<db> store, AuditEntry entry, F change) {
  auto write = [store = std::move(store), entry = std::move(entry), change = std::move(change)] {
    return store->Audited(entry, change);
  };
  co_return co_await offload(std::move(write));
}

// Records an entry that goes with no store change (a login, a logout) on the blocking pool; a
// failure is logged, not the caller's.
asio::awaitable<void> recordAudit(std::shared_ptr<db> store, AuditEntry entry);

}  // namespace pernu::web
