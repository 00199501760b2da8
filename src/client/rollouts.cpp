/*
 * Starts, lists, reads and steers rollouts over HTTP with untyped JSON answers; a start is posted
 * beneath its template's path, while later calls address the rollout by its own id.
 */
#include "client/calls.hpp"

namespace pernu::api {

namespace {

std::string rolloutPath(int64_t id) { return "/api/v1/rollouts/" + std::to_string(id); }

}  // namespace

Result<nlohmann::json> Client::StartRollout(int64_t templateID, const nlohmann::json& rollout) const {
  return jsonAnswer(send("POST", "/api/v1/templates/" + std::to_string(templateID) + "/rollout", rollout.dump(), true),
                    false);
}

Result<nlohmann::json> Client::ListRollouts() const { return jsonAnswer(getBody("/api/v1/rollouts"), true); }

Result<nlohmann::json> Client::GetRollout(int64_t id) const { return jsonAnswer(getBody(rolloutPath(id)), false); }

// The action is the last path segment and no body is given: id 5 with "x" posts to
// /api/v1/rollouts/5/x.
Result<nlohmann::json> Client::ActOnRollout(int64_t id, const std::string& action) const {
  return jsonAnswer(send("POST", rolloutPath(id) + "/" + action, std::nullopt, true), false);
}

}  // namespace pernu::api
