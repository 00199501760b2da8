/*
 * Rebuilds the earlier states of a template from its audit entries and can put one of them back.
 * Nothing stores the versions themselves: versionsOf reads the present template and its entries,
 * and templateVersions walks from new to old, undoing one entry at a time. Both routes go through
 * versionsOf, so a version number seen in the list names the same entry when it is restored. A
 * restore is written as a further audited change, so it removes no history.
 */
#include "web/template_versions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "rollout/actions.hpp"
#include "storage/record_json.hpp"
#include "web/audit/recording.hpp"
#include "web/resource_helpers.hpp"

namespace pernu::web {

namespace {

using Json = nlohmann::json;

// The fields an entry's details keep of a template ("old" or "new"), over `into`.
void takeFields(const Json& fields, Template& into) {
  if (!fields.is_object()) return;
  // A field missing from the entry keeps the value it had in the newer state.
  into.Label = fields.value("label", into.Label);
  into.Priority = fields.value("priority", into.Priority);
  into.Key = fields.value("key", into.Key);
  into.Op = fields.value("op", into.Op);
  into.Template = fields.value("template", into.Template);
}

// Every audit entry about the template, newest first.
Result<std::vector<AuditEntry>> entriesOf(db& store, int64_t id) {
  std::vector<AuditEntry> out;
  // The target is a bare number, which entries about other things may carry too; the action prefix
  // below picks out the template's own.
  AuditQuery q{.target = std::to_string(id), .limit = 1000};
  for (;;) {
    auto page = store.ListAudit(q);
    if (!page) return page.error();
    std::copy_if(page->begin(), page->end(), std::back_inserter(out),
                 [](const AuditEntry& e) { return e.Action.starts_with("template."); });
    // The unfiltered page is measured, since a full page with few template entries is not the
    // last. After exactly 2000 entries a third, empty page ends the loop here, before back() would
    // be called on it.
    if (page->size() < q.limit) return out;
    q.before = page->back().ID;
  }
}

Result<std::vector<TemplateVersion>> versionsOf(db& store, int64_t id) {
  auto current = store.GetTemplate(id);
  if (!current) return current.error().is(errors::noDiscoveryResults()) ? errors::notFound() : current.error();
  auto entries = entriesOf(store, id);
  if (!entries) return entries.error();
  return templateVersions(*current, *entries);
}

Json versionJson(const TemplateVersion& v) {
  const Template& t = v.tmpl;
  return {{"version", v.version},
          {"time", v.version ? v.at.rfc3339() : ""},
          {"actor", v.actor},
          {"action", v.action},
          {"template",
           {{"label", t.Label}, {"priority", t.Priority}, {"key", t.Key}, {"op", t.Op}, {"template", t.Template}, {"tags", t.Tags}}}};
}

}  // namespace

std::vector<TemplateVersion> templateVersions(const Template& current, const std::vector<AuditEntry>& newestFirst) {
  std::vector<TemplateVersion> out;
  Template state = current;
  uniqueSortedStrings(state.Tags);
  for (const auto& e : newestFirst) {
    if (!e.Action.starts_with("template.")) continue;
    // The state is saved before the entry is undone, because it is what the entry led to. If the
    // priority is now 5 and the newest entry has 3 as its old value, that entry's version shows 5
    // and the next older one 3.
    out.push_back({e.ID, e.At, e.Actor, e.Action, state});
    // Nothing precedes the creation, so a complete trail yields no version 0.
    if (e.Action == "template.created") return out;
    auto details = parseJson(e.Details);
    // Without readable details the entry cannot be undone, and the next older version shows the
    // same state.
    if (!details || !details->is_object()) continue;
    const Json& d = *details;
    if (e.Action == "template.changed" || e.Action == "template.restored") {
      takeFields(d.value("old", Json()), state);
      // Entries written by TemplateResources::store have no "tags" detail, so undoing them leaves
      // the tags alone.
      if (d.contains("tags") && d["tags"].contains("old")) state.Tags = d["tags"]["old"].get<std::vector<std::string>>();
    } else if (e.Action == "template.tagged") {
      std::erase(state.Tags, d.value("tag", ""));
    } else if (e.Action == "template.untagged") {
      state.Tags.push_back(d.value("tag", ""));
      uniqueSortedStrings(state.Tags);
    }
  }
  out.push_back({0, Time(), "", "", state});  // as it was before the oldest entry kept
  return out;
}

ServeFn templateVersionsRoute(std::shared_ptr<db> store) {
  return [store](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "GET") co_return errors::noSuchMethod();
    if (!req.admin) co_return errors::forbidden();
    auto id = pathNumber(req.var("tplID"));
    if (!id) co_return id.error();
    auto read = [store, id = *id] { return versionsOf(*store, id); };
    auto versions = co_await offload(std::move(read));
    if (!versions) co_return versions.error();
    co_return [versions = std::move(versions).value()](JsonWriter& w) {
      w.beginArray();
      for (const auto& v : versions) w.value(versionJson(v));
      w.endArray();
    };
  };
}

ServeFn restoreTemplateVersionRoute(std::shared_ptr<db> store) {
  return [store](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "POST") co_return errors::noSuchMethod();
    auto id = pathNumber(req.var("tplID"));
    if (!id) co_return id.error();
    auto number = pathNumber(req.var("version"));
    if (!number) co_return number.error();
    auto restore = [store, id = *id, number = *number,
                    entry = auditEntry(req, "template.restored", std::to_string(*id))]() mutable -> Result<Template> {
      if (Error e = rollout::refuseWhileRollingOut(*store, id)) return e;
      auto versions = versionsOf(*store, id);
      if (!versions) return versions.error();
      auto found = std::find_if(versions->begin(), versions->end(),
                                [&](const TemplateVersion& v) { return v.version == number; });
      if (found == versions->end()) return errors::notFound();
      // The list is never empty, and its front holds the present state even when no entry exists
      // and version 0 is the only one.
      const Template& now = versions->front().tmpl;
      Template target = found->tmpl;
      target.ID = id;
      // The details are taken between the present state and the target, so that templateVersions
      // can later undo the restore like any other change.
      Json details = templateChangeDetails(now, target);
      details["version"] = number;
      entry.Details = details.dump();
      Error failed = store->Audited(entry, [&] { return writeTemplateState(*store, now, target); });
      if (failed) return failed;
      return store->GetTemplate(id);
    };
    auto restored = co_await offload(std::move(restore));
    if (!restored) co_return restored.error();
    co_return jsonOf(std::move(restored).value());
  };
}

}  // namespace pernu::web
