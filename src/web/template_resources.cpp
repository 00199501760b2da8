/*
 * Serves the HTTP resources that list, create, change, delete, tag, evaluate and preview
 * templates. The handlers check path, method and body first, then pass the store work on as a
 * lambda that owns copies of what it needs. Creating and changing both end in
 * TemplateResources::store, where a template ID of 0 means a new one. Writes go through Audited
 * together with an entry whose action and details record the change, and for an existing template
 * refuseWhileRollingOut has to agree beforehand. The recorded details are also what
 * templateVersions later uses to work out earlier states.
 */
#include "web/template_resources.hpp"

#include <charconv>

#include "core/json_parse.hpp"
#include "core/quote.hpp"
#include "engine/template_impact.hpp"
#include "rollout/actions.hpp"
#include "templates/config_object.hpp"
#include "templates/render.hpp"
#include "web/audit/recording.hpp"
#include "web/resource_helpers.hpp"
#include "web/resources.hpp"

namespace pernu::web {

namespace {

// A template ID of a path: a signed 64-bit decimal integer.
Result<int64_t> parseTemplateID(const std::string& text) {
  int64_t id = 0;
  // from_chars accepts a minus sign but no plus sign or leading space, and stops at the first
  // character that is not a digit. Comparing end with the end of the text is what refuses "12x",
  // where 12 is parsed and end points at the x.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Overflow is tested first, because the next test takes any other error code as bad syntax:
  // "9223372036854775808", one above the largest ID, is reported as out of range.
  if (ec == std::errc::result_out_of_range) return Error::make("parsing " + quote(text) + ": value out of range");
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error::make("parsing " + quote(text) + ": invalid syntax");
  }
  return id;
}

JsonBody idAnswer(int64_t id) {
  return [id](JsonWriter& w) {
    w.beginObject();
    w.key("id");
    w.integer(id);
    w.endObject();
  };
}

}  // namespace

Result<Evaluation> evaluateTemplate(db& store, const Template& tmpl) {
  // The tags come from the store by the template's ID; the Tags field of a template posted for
  // evaluation is not consulted here.
  auto tags = store.ListTemplateTags(tmpl.ID);
  if (!tags) return Error::wrap(tags.error(), "listing template tags");
  // The devices of each tag in turn, then every device (the empty source).
  std::vector<std::optional<std::string>> sources(tags->begin(), tags->end());
  sources.emplace_back();
  for (const auto& source : sources) {
    auto devices = source ? store.ListDevicesWithTag(*source) : store.ListDevices();
    // A device list or configuration that cannot be read only moves the search on, so "no matching
    // device" is also the answer when every such read failed.
    if (!devices) continue;
    for (const auto& device : *devices) {
      auto polled = store.GetDeviceConfig(device.DeviceID, "polled");
      if (!polled) continue;
      auto config = parseJson(polled->Configuration);
      if (!config || !config->is_object()) continue;
      templates::mapifyFoldersDevices(*config);
      // The first device with a usable configuration decides: a template that fails on it ends the
      // search with the error instead of trying the next device.
      if (Error e = templates::applyTemplate(tmpl, *config, store, device.DeviceID)) {
        return Error::wrap(e, "evaluating template");
      }
      templates::sliceifyFoldersDevices(*config);
      return Evaluation{std::move(config.value()), device.DeviceID};
    }
  }
  return Error::make("no matching device");
}

ServeFn TemplateResources::templates() const {
  // The handler holds a bare this, so the TemplateResources object must outlive it; impact and
  // listTemplateTags capture the shared store instead.
  return [this](Request& req) { return templatesRequest(req); };
}

ServeFn TemplateResources::templateWithID() const {
  return [this](Request& req) { return templateRequest(req); };
}

ServeFn TemplateResources::evaluate() const {
  return [this](Request& req) { return evaluateRequest(req); };
}

ServeFn TemplateResources::templateTag() const {
  return [this](Request& req) { return templateTagRequest(req); };
}

namespace {

// The change a request body proposes.
Result<TemplateChange> changeOf(const std::string& body) {
  // The body is read twice: the raw document tells which members are present, while the decoded
  // record supplies their values.
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return Error::wrap(errors::badRequest(), "the body is not a JSON object");
  const nlohmann::json& doc = *parsed;
  TemplateChange change;
  auto decoded = recordFromJson<Template>(body);
  if (!decoded) return Error::wrap(errors::badRequest(), decoded.error().text());
  change.tmpl = std::move(decoded).value();
  // Stays unset when the body has no "tags"; an empty list is kept, as it asks for a template
  // without tags.
  if (doc.contains("tags")) change.tags = change.tmpl.Tags;
  // The order decides the kind: "delete" wins over the rest, and "tags" makes a retag only without
  // "op". So {"id": 5, "tags": ["a"]} is a retag, while the same body with "op": "set" goes on to
  // the operation check and keeps its tags as part of the change.
  if (doc.value("delete", false) == true) {
    change.kind = TemplateChange::Kind::remove;
  } else if (!doc.contains("op") && doc.contains("tags")) {
    change.kind = TemplateChange::Kind::retag;
  } else if (!errors::isTemplateOperation(change.tmpl.Op)) {
    return Error::wrap(errors::badRequest(), "op: \"" + change.tmpl.Op + "\" is neither set nor remove");
  }
  // Only a set may come without an ID, which then means a new template; deleting and tagging need
  // an existing one.
  if (change.kind != TemplateChange::Kind::set && change.tmpl.ID == 0) {
    return Error::wrap(errors::badRequest(), "id: the template to delete or tag");
  }
  if (change.tags) {
    // Trimming comes before the sort so that " a" and "a" are equal by then and leave one entry:
    // ["b", " a", "a"] ends as ["a", "b"].
    for (auto& tag : *change.tags) tag = trimSpace(tag);
    uniqueSortedStrings(*change.tags);
  }
  // Trimmed as TemplateResources::store does it, so that the preview judges the key that would be
  // saved.
  change.tmpl.Key = trimSpace(change.tmpl.Key);
  return change;
}

void writeStrings(JsonWriter& w, const char* key, const std::vector<std::string>& items) {
  w.key(key);
  w.beginArray();
  for (const auto& s : items) w.string(s);
  w.endArray();
}

void writeCounts(JsonWriter& w, const char* key, const std::map<std::string, int64_t>& counts) {
  w.key(key);
  w.beginObject();
  for (const auto& [name, n] : counts) {
    w.key(name);
    w.integer(n);
  }
  w.endObject();
}

void writeImpact(JsonWriter& w, const TemplateImpact& impact, bool texts) {
  w.beginObject();
  // The totals are not recomputed when impact() narrows the device list, so "changed" can be 12
  // beside a single device entry.
  for (auto [key, n] : {std::pair{"changed", impact.changed}, std::pair{"unchanged", impact.unchanged},
                        std::pair{"failed", impact.failed}, std::pair{"notPolled", impact.notPolled}}) {
    w.key(key);
    w.integer(n);
  }
  w.key("destructive");
  w.boolean(impact.destructive());
  writeCounts(w, "foldersLost", impact.foldersLost);
  writeCounts(w, "devicesLost", impact.devicesLost);
  w.key("devices");
  w.beginArray();
  for (const auto& d : impact.devices) {
    w.beginObject();
    w.key("deviceID");
    w.string(d.deviceID);
    w.key("changed");
    w.boolean(d.changed);
    w.key("summary");
    w.beginObject();
    w.key("polled");
    w.boolean(d.polled);
    w.key("failed");
    w.boolean(d.failed);
    w.key("error");
    w.string(d.error);
    writeStrings(w, "foldersAdded", d.foldersAdded);
    writeStrings(w, "foldersRemoved", d.foldersRemoved);
    writeStrings(w, "devicesAdded", d.devicesAdded);
    writeStrings(w, "devicesRemoved", d.devicesRemoved);
    writeStrings(w, "optionsChanged", d.optionsChanged);
    writeStrings(w, "othersChanged", d.othersChanged);
    w.endObject();
    if (texts) {
      w.key("before");
      w.string(d.before);
      w.key("after");
      w.string(d.after);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace

ServeFn TemplateResources::impact() const {
  return [store = store_](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "POST") co_return errors::noSuchMethod();
    auto change = changeOf(req.body);
    if (!change) co_return change.error();
    auto only = req.query("deviceID");
    // The device ID is copied into the lambda, not moved, since it is needed again below to decide
    // whether the two texts are written.
    auto evaluate = [store, change = std::move(change).value(), only]() -> Result<TemplateImpact> {
      auto impact = templateImpact(*store, change, only.has_value());
      // An ID that matches none of the devices leaves an empty list, not an error.
      if (impact && only) std::erase_if(impact->devices, [&](const DeviceImpact& d) { return d.deviceID != *only; });
      return impact;
    };
    auto impact = co_await offload(std::move(evaluate));
    if (!impact) co_return impact.error();
    co_return [impact = std::move(impact).value(), texts = only.has_value()](JsonWriter& w) {
      writeImpact(w, impact, texts);
    };
  };
}

ServeFn TemplateResources::listTemplateTags() const {
  return [store = store_](Request& req) -> asio::awaitable<Result<JsonBody>> {
    auto id = parseTemplateID(req.var("tplID"));
    if (!id) co_return id.error();
    if (req.method != "GET") co_return errors::noSuchMethod();
    auto list = [store, id = *id] { return store->ListTemplateTags(id); };
    co_return co_await answerCall(std::move(list), jsonStrings);
  };
}

asio::awaitable<Result<JsonBody>> TemplateResources::store(const Request& req, Template tmpl) const {
  tmpl.Key = trimSpace(tmpl.Key);
  tmpl.Label = trimSpace(tmpl.Label);
  // The entry keeps the template as it was and as it is now; a new one is named by the store.
  AuditEntry entry = auditEntry(req, "", tmpl.ID == 0 ? "" : std::to_string(tmpl.ID));
  // The lambda is mutable because it completes its own copy of the entry: the action and details
  // depend on whether the template is new and on what the store holds.
  auto write = [store = store_, tmpl = std::move(tmpl),
                entry = std::move(entry)]() mutable -> Result<int64_t> {
    nlohmann::json details = {{"new", templateFields(tmpl)}};
    // templateVersions relies on these names: it stops at "template.created" and undoes
    // "template.changed" with the "old" fields saved below.
    entry.Action = "template.created";
    if (tmpl.ID != 0) {
      entry.Action = "template.changed";
      // Has to be read before SetTemplate replaces it. When the read fails the entry simply has no
      // "old", and the change goes ahead.
      if (auto old = store->GetTemplate(tmpl.ID)) details["old"] = templateFields(old.value());
    }
    entry.Details = details.dump();
    if (tmpl.ID != 0) {
      if (Error e = rollout::refuseWhileRollingOut(*store, tmpl.ID)) return e;
    }
    int64_t id = 0;
    // The callback can return only an Error, so the stored ID gets out through the captured id,
    // which is set once SetTemplate has succeeded.
    Error failed = store->Audited(entry, [&]() -> Error {
      auto stored = store->SetTemplate(tmpl);
      if (!stored) return stored.error();
      id = stored.value();
      return {};
    });
    if (failed) return failed;
    return id;
  };
  co_return co_await answerCall(std::move(write), idAnswer);
}

asio::awaitable<Result<JsonBody>> TemplateResources::templatesRequest(Request& req) const {
  if (req.method == "GET") {
    auto list = [store = store_] { return store->ListTemplates(); };
    co_return co_await answerCall(std::move(list), asRecords);
  }
  if (req.method != "POST") co_return errors::noSuchMethod();
  auto decoded = recordFromJson<Template>(req.body);
  if (!decoded) co_return decoded.error();
  // store() would take a non-zero ID as a change to that template, so creating refuses it.
  if (decoded->ID != 0) co_return errors::badRequest();
  co_return co_await store(req, std::move(decoded).value());
}

asio::awaitable<Result<JsonBody>> TemplateResources::templateRequest(Request& req) const {
  auto id = parseTemplateID(req.var("tplID"));
  if (!id) co_return id.error();
  if (req.method == "GET") {
    auto get = [store = store_, id = *id] { return store->GetTemplate(id); };
    co_return co_await answerPointRead(store_, std::move(get), asRecord);
  }
  if (req.method == "DELETE") {
    auto remove = [store = store_, id = *id,
                   entry = auditEntry(req, "template.deleted", std::to_string(*id))]() mutable {
      if (Error e = rollout::refuseWhileRollingOut(*store, id)) return e;
      // The old fields go into the entry, and have to be read before the deletion while the store
      // still has them.
      if (auto old = store->GetTemplate(id))
        entry.Details = nlohmann::json({{"old", templateFields(old.value())}}).dump();
      return store->Audited(entry, [&] { return store->DeleteTemplate(id); });
    };
    if (Error e = co_await offload(std::move(remove))) co_return e;
    co_return JsonBody();
  }
  if (req.method != "PUT") co_return errors::noSuchMethod();
  auto decoded = recordFromJson<Template>(req.body);
  if (!decoded) co_return decoded.error();
  // The body may leave the ID out but not contradict the path: for template 7, a body without an
  // ID is stored as 7 and one with ID 8 is refused.
  if (decoded->ID == 0) decoded->ID = *id;
  if (decoded->ID != *id) co_return errors::badRequest();
  co_return co_await store(req, std::move(decoded).value());
}

// The two methods differ only in where the template comes from; after that a stored and a posted
// one are evaluated alike.
asio::awaitable<Result<JsonBody>> TemplateResources::evaluateRequest(Request& req) const {
  Template tmpl;
  if (req.method == "GET") {
    auto id = parseTemplateID(req.var("tplID"));
    if (!id) co_return Error::wrap(id.error(), "template ID");
    auto get = [store = store_, id = *id] { return store->GetTemplate(id); };
    auto stored = co_await offload(std::move(get));
    if (!stored) co_return Error::wrap(stored.error(), "getting template");
    tmpl = std::move(stored).value();
  } else if (req.method == "POST") {
    auto decoded = recordFromJson<Template>(req.body);
    if (!decoded) co_return Error::wrap(decoded.error(), "unmarshal request");
    tmpl = std::move(decoded).value();
  } else {
    co_return errors::noSuchMethod();
  }
  auto run = [store = store_, tmpl = std::move(tmpl)] { return evaluateTemplate(*store, tmpl); };
  auto evaluation = co_await offload(std::move(run));
  if (!evaluation) co_return evaluation.error();
  co_return [e = std::move(evaluation).value()](JsonWriter& w) {
    w.beginObject();
    w.key("configuration");
    w.value(e.configuration);
    w.key("deviceID");
    w.string(e.deviceID);
    w.endObject();
  };
}

asio::awaitable<Result<JsonBody>> TemplateResources::templateTagRequest(Request& req) const {
  auto id = parseTemplateID(req.var("tplID"));
  if (!id) co_return id.error();
  std::string tag = trimSpace(req.var("tag"));
  if (req.method != "PUT" && req.method != "DELETE") co_return errors::noSuchMethod();
  if (Error e = checkName("tag", tag)) co_return e;
  // The limit is in bytes and applies only to adding, so a longer tag that is already stored can
  // still be removed.
  if (req.method == "PUT" && tag.size() > kMaxTagLength) {
    co_return Error::make("tag length " + std::to_string(tag.size()) + " exceeds maximum 255");
  }
  bool put = req.method == "PUT";
  // templateVersions reads the "tag" detail to undo either action, so the detail and both action
  // names must stay in step with it.
  auto entry =
      auditEntry(req, put ? "template.tagged" : "template.untagged", std::to_string(*id), {{"tag", tag}});
  auto change = [store = store_, id = *id, tag, put, entry]() -> Result<std::vector<std::string>> {
    if (Error e = rollout::refuseWhileRollingOut(*store, id)) return e;
    Error e = store->Audited(
        entry, [&] { return put ? store->SetTemplateTag(id, tag) : store->DeleteTemplateTag(id, tag); });
    if (e) return e;
    // Read after the change, so the answer is the tag list as it now stands.
    return store->ListTemplateTags(id);
  };
  co_return co_await answerCall(std::move(change), jsonStrings);
}

}  // namespace pernu::web
