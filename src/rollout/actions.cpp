/*
 * Checks proposed template changes and carries out what an operator does to a rollout. proposalOf
 * turns a request body into a Proposal, startRollout makes a Plan from it, and act later changes
 * that plan's state. Both write through save, which stores the plan together with its audit entry.
 * These functions push nothing to devices: they edit stored plans, and a completed rollout's
 * rollback also rewrites the stored template.
 */
#include "rollout/actions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/shared_errors.hpp"
#include "core/utf8.hpp"
#include "rollout/waves.hpp"
#include "storage/record_json.hpp"
#include "storage/template_write.hpp"

namespace pernu::rollout {

namespace {

using Json = nlohmann::json;

Error bad(const std::string& text) { return Error::wrap(errors::badRequest(), text); }
Error conflict(const std::string& text) { return Error::wrap(errors::conflict(), text); }

// Translates the store's "no results" error into "not found" and passes other errors on. The tags
// go through uniqueSortedStrings as in proposalOf, which lets sameState compare the two lists
// element by element.
Result<Template> storedTemplate(db& store, int64_t templateID) {
  auto stored = store.GetTemplate(templateID);
  if (!stored) return stored.error().is(errors::noDiscoveryResults()) ? errors::notFound() : stored.error();
  uniqueSortedStrings(stored->Tags);
  return stored;
}

// The devices carrying one of the tags.
Result<std::vector<std::string>> devicesOf(db& store, const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    auto devices = store.ListDevicesWithTag(tag);
    if (!devices) return devices.error();
    for (auto& d : *devices) out.push_back(std::move(d.DeviceID));
  }
  return out;
}

// Leaves the ID out and compares tags in order, so both lists must have been normalised first.
bool sameState(const Template& a, const Template& b) {
  return a.Label == b.Label && a.Priority == b.Priority && a.Key == b.Key && a.Op == b.Op &&
         a.Template == b.Template && a.Tags == b.Tags;
}

// Writes the plan (and, with `templateTo`, makes the template that), recorded with the entry, in one
// step; answers the plan as stored.
Result<Plan> save(db& store, Plan plan, const AuditEntry& entry, const Template* templateFrom = nullptr,
                  const Template* templateTo = nullptr) {
  int64_t id = plan.id;
  // The rollout first: when it changed meanwhile, nothing is written.
  Error failed = store.Audited(entry, [&]() -> Error {
    auto set = store.SetRollout(plan.record());
    if (!set) return set.error();
    id = *set;
    if (templateTo) return writeTemplateState(store, *templateFrom, *templateTo);
    return {};
  });
  if (failed) return failed;
  return readPlan(store, id);
}

}  // namespace

Result<Proposal> proposalOf(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return bad("the body is not a JSON object");
  const Json& doc = *parsed;
  // The body is read twice: the record gives the typed fields, while doc still shows whether a key
  // was there at all. An empty "tags" list therefore proposes no tags, whereas a missing one makes
  // startRollout keep the stored tags.
  auto decoded = recordFromJson<Template>(body);
  if (!decoded) return bad(decoded.error().text());
  Proposal p;
  p.tmpl = std::move(decoded).value();
  p.tmpl.Key = trimSpace(p.tmpl.Key);
  p.tmpl.Label = trimSpace(p.tmpl.Label);
  if (!errors::isTemplateOperation(p.tmpl.Op)) return bad("op: \"" + p.tmpl.Op + "\" is neither set nor remove");
  p.tagsGiven = doc.contains("tags");
  for (auto& tag : p.tmpl.Tags) {
    tag = trimSpace(tag);
    // As the tag routes take them: a tag names itself as a path segment.
    if (tag == "." || tag == "..") return bad("tags: a tag cannot be \".\" or \"..\"");
    if (tag.size() > kMaxTagLength) {
      return bad("tags: tag length " + std::to_string(tag.size()) + " exceeds maximum " + std::to_string(kMaxTagLength));
    }
  }
  // Runs after trimming, so that a tag of blanks alone is dropped too.
  std::erase(p.tmpl.Tags, "");
  uniqueSortedStrings(p.tmpl.Tags);
  if (doc.contains("waves")) {
    const Json& waves = doc["waves"];
    if (!waves.is_array()) return bad("waves: a list of percentages");
    // Clears the default shares 1, 10, 50, 100, which would otherwise stay in front of the given
    // ones.
    p.waves.clear();
    for (const auto& w : waves) {
      // JSON numbers written with a fraction are floats to the parser, so 10.0 is refused just as
      // 10.5 is.
      if (!w.is_number_integer()) return bad("waves: whole percentages");
      p.waves.push_back(w.get<int>());
    }
  }
  if (Error e = checkWaves(p.waves)) return bad(e.text());
  if (doc.contains("soak")) {
    if (!doc["soak"].is_string()) return bad("soak: a duration such as \"10m\"");
    p.soak = doc["soak"].get<std::string>();
  }
  auto soak = parseDuration(p.soak);
  // Zero is accepted as a soak time; only text that does not parse and negative durations are
  // refused.
  if (!soak || soak->count() < 0) return bad("soak: \"" + p.soak + "\" is not a duration such as \"10m\"");
  return p;
}

Result<Plan> startRollout(db& store, int64_t templateID, const Proposal& proposal, AuditEntry who) {
  auto stored = storedTemplate(store, templateID);
  if (!stored) return stored.error();
  Plan plan;
  plan.templateID = templateID;
  plan.previous = *stored;
  plan.proposed = proposal.tmpl;
  plan.proposed.ID = templateID;
  if (!proposal.tagsGiven) plan.proposed.Tags = stored->Tags;
  plan.soak = proposal.soak;
  plan.createdBy = who.Actor;
  // Tags from before and after both count: a device that only the old tags reach is affected by
  // losing the template, one that only the new tags reach by gaining it. With tags {a} changed to
  // {b}, the devices of a and of b are all put in waves.
  std::vector<std::string> tags = plan.previous.Tags;
  tags.insert(tags.end(), plan.proposed.Tags.begin(), plan.proposed.Tags.end());
  auto devices = devicesOf(store, tags);
  if (!devices) return devices.error();
  plan.waves = splitIntoWaves(waveOrder(std::move(devices).value()), proposal.waves);
  who.Action = "rollout.created";
  Json details = templateChangeDetails(plan.previous, plan.proposed);
  details["template"] = templateID;
  details["waves"] = proposal.waves;
  details["soak"] = proposal.soak;
  who.Details = details.dump();
  auto started = save(store, std::move(plan), who);
  // save reports a bare conflict when the rollout cannot be stored; the text added here tells the
  // operator what is in the way.
  if (!started && started.error().is(errors::conflict())) {
    return conflict("template " + std::to_string(templateID) + " has an active rollout already");
  }
  return started;
}

Result<Action> actionOf(const std::string& name) {
  if (name == "pause") return Action::pause;
  if (name == "resume") return Action::resume;
  if (name == "rollback") return Action::rollback;
  if (name == "abort") return Action::abort;
  return errors::notFound();
}

Result<Plan> act(db& store, int64_t rolloutID, Action action, AuditEntry who) {
  // The driver may write the rollout between this read and the write: read again then.
  for (int attempt = 0;; ++attempt) {
    auto read = readPlan(store, rolloutID);
    if (!read) return read.error();
    Plan plan = std::move(read).value();
    std::string state(stateName(plan.state));
    AuditEntry entry = who;
    entry.Target = std::to_string(rolloutID);
    entry.Details = Json({{"template", plan.templateID}, {"state", state}}).dump();
    Template current, before;
    bool restores = false;
    switch (action) {
      case Action::pause:
        if (plan.state != State::running) return conflict("the rollout is " + state + ", not running");
        plan.state = State::paused;
        // Keeps an operator's pause out of gateProblems, which reports paused plans with this flag
        // set.
        plan.gateFailed = false;
        plan.reason = "paused by " + who.Actor;
        entry.Action = "rollout.paused";
        break;
      case Action::resume:
        if (plan.state != State::paused) return conflict("the rollout is " + state + ", not paused");
        plan.state = State::running;
        plan.gateFailed = false;
        plan.reason.clear();
        for (auto& wave : plan.waves) {
          // Waves start in order, so the first one without a start time ends the search.
          if (!wave.startedAt) break;
          for (auto& d : wave.devices) {
            // Clears the verdict but keeps the folder figures taken when the wave started. Taking
            // them again now would make errors that came with the change look as if they had been
            // there before.
            if (d.status == "failed") d = {.deviceID = d.deviceID, .folderErrorsBefore = d.folderErrorsBefore,
                                            .foldersBefore = d.foldersBefore};
          }
          if (wave.gate == "failed") wave.gate = "waiting";
        }
        entry.Action = "rollout.resumed";
        break;
      case Action::abort:
      case Action::rollback: {
        bool aborting = action == Action::abort;
        // An active rollout has not written its proposal to the stored template, which happens on
        // completion, so ending the plan is enough. The break leaves the switch before the restore
        // below.
        if (isActive(plan.state)) {
          plan.state = aborting ? State::aborted : State::rolledBack;
          plan.reason = (aborting ? "aborted by " : "rolled back by ") + who.Actor;
          plan.gateFailed = false;
          plan.endedAt = Time::now();
          entry.Action = aborting ? "rollout.aborted" : "rollout.rolledBack";
          break;
        }
        if (aborting || plan.state != State::completed) return conflict("the rollout is " + state);
        auto stored = storedTemplate(store, plan.templateID);
        if (!stored) return stored.error();
        // Restoring the previous fields over a later edit would silently undo that edit.
        if (!sameState(*stored, plan.proposed)) {
          return conflict("the template changed after the rollout; restore one of its versions instead");
        }
        current = *stored;
        before = plan.previous;
        restores = true;
        plan.state = State::rolledBack;
        plan.reason = "rolled back by " + who.Actor + " after it completed";
        plan.endedAt = Time::now();
        // The template's own entry, so that its versions list the change.
        entry.Action = "template.restored";
        entry.Target = std::to_string(plan.templateID);
        // The arguments run from the current template to the earlier one, the reverse of
        // startRollout, because this entry describes the way back.
        Json details = templateChangeDetails(current, before);
        details["rollout"] = rolloutID;
        entry.Details = details.dump();
        break;
      }
    }
    auto saved = restores ? save(store, std::move(plan), entry, &current, &before) : save(store, std::move(plan), entry);
    if (saved || !saved.error().is(errors::conflict()) || attempt == 2) return saved;
  }
}

// A failure to list the rollouts is returned as an error too, so an empty Error means that the
// list was read and no active rollout has this template.
Error refuseWhileRollingOut(db& store, int64_t templateID) {
  auto active = store.ListRollouts(true);
  if (!active) return active.error();
  for (const auto& r : *active) {
    if (r.TemplateID == templateID) {
      return conflict("template " + std::to_string(templateID) + " is being rolled out (rollout " +
                      std::to_string(r.ID) + "): pause, resume, roll back or abort it instead");
    }
  }
  return {};
}

// Walks the store's list backwards to put the newest first, which relies on the store listing the
// oldest first. One record that planOf cannot read fails the whole list.
Result<std::vector<Plan>> allPlans(db& store) {
  auto stored = store.ListRollouts(false);
  if (!stored) return stored.error();
  std::vector<Plan> out;
  for (auto it = stored->rbegin(); it != stored->rend(); ++it) {
    auto plan = planOf(*it);
    if (!plan) return plan.error();
    out.push_back(std::move(plan).value());
  }
  return out;
}

Result<Plan> readPlan(db& store, int64_t rolloutID) {
  auto stored = store.GetRollout(rolloutID);
  if (!stored) return stored.error();
  return planOf(*stored);
}

}  // namespace pernu::rollout
