/*
 * Turns each notification operation into one HTTP request under /api/v1/notifications and returns
 * the answer as untyped JSON, except for deletion, which yields only an Error.
 */
#include "client/calls.hpp"

namespace pernu::api {

namespace {

std::string rulePath(int64_t id) { return "/api/v1/notifications/" + std::to_string(id); }

}  // namespace

Result<nlohmann::json> Client::ListNotifications() const { return jsonAnswer(getBody("/api/v1/notifications"), true); }

Result<nlohmann::json> Client::GetNotification(int64_t id) const { return jsonAnswer(getBody(rulePath(id)), false); }

// Id 0 selects a POST to the collection; any other id is a PUT to that rule's path, so 7 goes to
// /api/v1/notifications/7.
Result<nlohmann::json> Client::SetNotification(int64_t id, const nlohmann::json& rule) const {
  if (id == 0) return jsonAnswer(send("POST", "/api/v1/notifications", rule.dump(), true), false);
  return jsonAnswer(send("PUT", rulePath(id), rule.dump(), true), false);
}

Error Client::DeleteNotification(int64_t id) const { return outReq("DELETE", rulePath(id)); }

Result<nlohmann::json> Client::TestNotification(int64_t id) const {
  return jsonAnswer(send("POST", rulePath(id) + "/test", std::nullopt, true), false);
}

}  // namespace pernu::api
