#pragma once

#include <string>
#include <vector>

#include "rollout/plan.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"

namespace pernu::rollout {

// A template change to roll out: the template's fields (and tags, when given), its waves'
// shares and the soak time of each wave.
struct Proposal {
  Template tmpl;
  bool tagsGiven = false;
  std::vector<int> waves{1, 10, 50, 100};
  std::string soak = "10m";
};

// The proposal a request body makes ({template fields, "tags"?, "waves"?, "soak"?}), checked.
Result<Proposal> proposalOf(const std::string& body);

// Starts rolling the change out over the devices carrying one of the template's tags before or
// after, in waves (waveOrder), recorded with `who`'s "rollout.created" entry. Fails with "not found"
// for an unknown template, "conflict" while it has an active rollout.
Result<Plan> startRollout(db& store, int64_t templateID, const Proposal& proposal, AuditEntry who);

enum class Action { pause, resume, rollback, abort };
Result<Action> actionOf(const std::string& name);

// pause (running), resume (paused: the devices that failed are judged afresh), abort (active: the
// devices reached go back to the stored template), rollback (active: as abort; completed: the
// template stored as it was before, while it still is as the rollout left it). Each recorded with
// `who`'s entry; an action the rollout's state does not allow fails with "conflict".
Result<Plan> act(db& store, int64_t rolloutID, Action action, AuditEntry who);

// A change of the template outside its active rollout would be overtaken by it: "conflict".
Error refuseWhileRollingOut(db& store, int64_t templateID);

// Every rollout, newest first.
Result<std::vector<Plan>> allPlans(db& store);
Result<Plan> readPlan(db& store, int64_t rolloutID);

}  // namespace pernu::rollout
