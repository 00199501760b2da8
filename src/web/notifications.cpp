/*
 * Answers the HTTP requests that list, create, read, change, delete and try out notification
 * rules. A handler checks for an administrator first, then reads its input on the request's
 * coroutine and hands the store calls to `offload` as a closure that owns what it needs. Creating
 * and changing share one path, `store`, which tells them apart by the rule's ID: 0 is a new rule.
 * Changes and deletions go through the store's `Audited` together with an entry holding the old
 * and new fields, the webhook secret reduced to set or not.
 */
#include "web/notifications.hpp"

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "notify/rule_check.hpp"
#include "notify/state.hpp"
#include "storage/record_json.hpp"
#include "web/audit/recording.hpp"
#include "web/resource_helpers.hpp"

namespace pernu::web {

namespace {

using Json = nlohmann::json;

// Rules are numbered from 1: rule 0 would be a new one.
Result<int64_t> ruleID(const Request& req) {
  auto id = pathNumber(req.var("ruleID"));
  if (id && *id == 0) return errors::notFound();
  return id;
}

// `states` holds each rule's encoded state by rule ID. A rule without a state, or with one that
// does not decode, still gets its JSON, with nothing firing.
Json ruleJson(const NotificationRule& r, const std::map<int64_t, std::string>& states) {
  // Made an array at once, so that a rule firing for nothing answers `[]` and not `null`.
  Json firing = Json::array();
  if (auto found = states.find(r.ID); found != states.end()) {
    if (auto state = decodeRuleState(found->second)) {
      for (const auto& [id, held] : state->subjects) {
        // A subject the state holds but has not notified about is left out.
        if (held.notified) firing.push_back({{"deviceID", id}, {"label", held.label}, {"since", held.since.rfc3339()}});
      }
    }
  }
  return {{"id", r.ID},           {"label", r.Label},       {"condition", r.Condition},
          {"tags", r.Tags},       {"for", r.For},           {"version", r.Version},
          {"remind", r.Remind},   {"email", r.Email},       {"webhook", r.Webhook},
          {"webhookSigned", !r.WebhookSecret.empty()},      {"createdAt", r.CreatedAt.rfc3339()},
          {"updatedAt", r.UpdatedAt.rfc3339()},             {"firing", std::move(firing)}};
}

// A stored rule as answers give it, with what it fires for now.
Result<Json> storedRule(db& store, int64_t id) {
  auto rule = store.GetNotificationRule(id);
  if (!rule) return rule.error();
  auto states = store.ListNotificationStates();
  if (!states) return states.error();
  return ruleJson(*rule, *states);
}

JsonBody jsonBody(Json value) {
  return [value = std::move(value)](JsonWriter& w) { w.value(value); };
}

// The rule as the audit trail keeps it: its secret only as set or not.
Json ruleFields(const NotificationRule& r) {
  // Empty states will do here, since "firing" is erased again below. Replacing one secret with
  // another shows as "set" both before and after.
  Json fields = ruleJson(r, {});
  for (const char* key : {"id", "createdAt", "updatedAt", "firing", "webhookSigned"}) fields.erase(key);
  fields["webhookSecret"] = r.WebhookSecret.empty() ? "" : "set";
  return fields;
}

// The rule of a request body; whether it names a secret.
Result<std::pair<NotificationRule, bool>> bodyRule(const Request& req) {
  // Parsed separately from the record because only the JSON object shows whether the key was there
  // at all.
  auto parsed = parseJson(req.body);
  if (!parsed || !parsed->is_object()) return Error::wrap(errors::badRequest(), "the body is not a JSON object");
  auto rule = recordFromJson<NotificationRule>(req.body);
  if (!rule) return Error::wrap(errors::badRequest(), rule.error().text());
  // Presence counts, not the value: a body with `"webhookSecret": ""` names a secret, so a PUT
  // does not keep the old one.
  return std::pair{std::move(rule).value(), parsed->contains("webhookSecret")};
}

}  // namespace

// The returned function captures `this`, so this object must outlive it.
ServeFn NotificationResources::rules() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (!req.admin) co_return errors::forbidden();
    if (req.method == "POST") {
      auto body = bodyRule(req);
      if (!body) co_return body.error();
      // Drops an id the body brings: a POST with `"id": 7` creates a new rule and leaves rule 7
      // alone.
      body->first.ID = 0;
      // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
      auto storing = store(req, std::move(body->first), false);
      co_return co_await std::move(storing);
    }
    if (req.method != "GET") co_return errors::noSuchMethod();
    // The states are read once for the whole list, and each rule then looks up its own.
    auto list = [store = store_]() -> Result<Json> {
      auto rules = store->ListNotificationRules();
      if (!rules) return rules.error();
      auto states = store->ListNotificationStates();
      if (!states) return states.error();
      Json out = Json::array();
      for (const auto& r : *rules) out.push_back(ruleJson(r, *states));
      return out;
    };
    auto answer = co_await offload(std::move(list));
    if (!answer) co_return answer.error();
    co_return jsonBody(std::move(answer).value());
  };
}

ServeFn NotificationResources::rule() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (!req.admin) co_return errors::forbidden();
    auto id = ruleID(req);
    if (!id) co_return id.error();
    if (req.method == "GET") {
      auto get = [store = store_, id = *id] { return storedRule(*store, id); };
      auto answer = co_await offload(std::move(get));
      if (!answer) co_return answer.error();
      co_return jsonBody(std::move(answer).value());
    }
    if (req.method == "DELETE") {
      // The audit entry is built from the request before the job leaves the coroutine. The job is
      // mutable because it fills in the details once it has read the old rule, which must happen
      // before the deletion.
      auto remove = [store = store_, id = *id, entry = auditEntry(req, "notification.deleted", std::to_string(*id))]() mutable -> Error {
        auto old = store->GetNotificationRule(id);
        if (!old) return old.error();
        entry.Details = Json({{"old", ruleFields(*old)}}).dump();
        return store->Audited(entry, [&] { return store->DeleteNotificationRule(id); });
      };
      if (Error e = co_await offload(std::move(remove))) co_return e;
      co_return JsonBody();
    }
    if (req.method != "PUT") co_return errors::noSuchMethod();
    auto body = bodyRule(req);
    if (!body) co_return body.error();
    // For path 5, a body id of 5 or 0 is taken as rule 5, and 7 is refused.
    if (body->first.ID != 0 && body->first.ID != *id) {
      co_return Error::wrap(errors::badRequest(), "the body's id is not the path's");
    }
    body->first.ID = *id;
    auto storing = store(req, std::move(body->first), !body->second);
    co_return co_await std::move(storing);
  };
}

// Checks the rule, writes it with its audit entry and answers with the rule read back.
// `keepSecret` matters only for an existing rule.
asio::awaitable<Result<JsonBody>> NotificationResources::store(const Request& req, NotificationRule rule,
                                                               bool keepSecret) const {
  // The check sees the rule as the body gave it, before a kept secret is filled in.
  auto checked = checkedRule(std::move(rule));
  if (!checked) co_return Error::wrap(errors::badRequest(), checked.error().text());
  // A new rule has no number yet, so its entry names none.
  AuditEntry entry = auditEntry(req, checked->ID == 0 ? "notification.created" : "notification.changed",
                                checked->ID == 0 ? "" : std::to_string(checked->ID));
  auto write = [store = store_, rule = std::move(checked).value(), keepSecret, entry = std::move(entry)]() mutable
      -> Result<Json> {
    Json details = Json::object();
    if (rule.ID != 0) {
      // Reading the old rule first also makes a PUT to an unknown ID fail here instead of reaching
      // the write.
      auto old = store->GetNotificationRule(rule.ID);
      if (!old) return old.error();
      // Must come before the new fields are recorded and the rule is written: otherwise the trail
      // would show the secret as removed, and the write would lose it.
      if (keepSecret) rule.WebhookSecret = old->WebhookSecret;
      details["old"] = ruleFields(*old);
    }
    details["new"] = ruleFields(rule);
    entry.Details = details.dump();
    // Carries the stored rule's number out of the audited call, which itself returns only an
    // error.
    int64_t id = 0;
    Error failed = store->Audited(entry, [&]() -> Error {
      auto stored = store->SetNotificationRule(rule);
      if (!stored) return stored.error();
      id = *stored;
      return {};
    });
    if (failed) return failed;
    return storedRule(*store, id);
  };
  auto answer = co_await offload(std::move(write));
  if (!answer) co_return answer.error();
  co_return jsonBody(std::move(answer).value());
}

ServeFn NotificationResources::test() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (!req.admin) co_return errors::forbidden();
    auto id = ruleID(req);
    if (!id) co_return id.error();
    if (req.method != "POST") co_return errors::noSuchMethod();
    // Loads the full record, not its JSON form, as the sender takes a `NotificationRule`. An
    // unknown rule is reported before a missing sender.
    auto get = [store = store_, id = *id] { return store->GetNotificationRule(id); };
    auto rule = co_await offload(std::move(get));
    if (!rule) co_return rule.error();
    if (!sender_) co_return Error::make("this server sends no notifications");
    // The state reads "firing" whatever the rule's real state is; `test` marks the difference.
    Notification n{.rule = std::move(rule).value(), .state = "firing", .at = Time::now(), .test = true};
    auto delivering = sender_->deliverOnce(std::move(n));
    auto answers = co_await std::move(delivering);
    co_return jsonBody(Json(answers));
  };
}

}  // namespace pernu::web
