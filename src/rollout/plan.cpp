/*
 * Turns a rollout plan into JSON and back. record stores the output of writeJson as the body of a
 * Rollout, and planOf rebuilds the plan from it, so the two must agree on member names and
 * nesting. The same JSON answers the API, which is why it also carries counts that planOf doesn't
 * read. State names go both ways through one table.
 */
#include "rollout/plan.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "storage/template_write.hpp"

namespace pernu::rollout {

namespace {

using Json = nlohmann::json;

// Both stateName and planOf search this table. These names stand in stored bodies, so changing one
// makes planOf refuse the rollouts saved under the old name.
constexpr std::array<std::pair<State, std::string_view>, 5> kStates{{
    {State::running, "running"},
    {State::paused, "paused"},
    {State::completed, "completed"},
    {State::rolledBack, "rolledBack"},
    {State::aborted, "aborted"},
}};

// Tags are set on top of what templateFields gives, as templateOf requires a "tags" member when
// the body is read back.
void writeTemplate(JsonWriter& w, const Template& t) {
  Json fields = templateFields(t);
  fields["tags"] = t.Tags;
  w.value(fields);
}

// The ID comes from the caller, not from the JSON. A missing member or one of the wrong type
// throws a Json exception, which planOf turns into an error.
Template templateOf(const Json& j, int64_t id) {
  Template t;
  t.ID = id;
  t.Label = j.at("label").get<std::string>();
  t.Priority = j.at("priority").get<int64_t>();
  t.Key = j.at("key").get<std::string>();
  t.Op = j.at("op").get<std::string>();
  t.Template = j.at("template").get<std::string>();
  t.Tags = j.at("tags").get<std::vector<std::string>>();
  return t;
}

// The time of member `key` when the object has it.
Error readOptionalTime(const Json& j, const char* key, std::optional<Time>& into) {
  // An absent member is no error and leaves the target as it was, which for a new plan means no
  // time.
  if (!j.contains(key)) return {};
  auto t = Time::parseRFC3339(j[key].get<std::string>());
  if (!t) return t.error();
  into = *t;
  return {};
}

}  // namespace

std::string_view stateName(State state) {
  for (const auto& [s, name] : kStates) {
    if (s == state) return name;
  }
  return "";
}

bool isActive(State state) { return state == State::running || state == State::paused; }

Duration Plan::soakTime() const {
  auto d = parseDuration(soak);
  // A soak text that doesn't parse counts as zero here instead of failing.
  return d ? d.value() : Duration::zero();  // checked when the rollout was made
}

std::vector<std::string> Plan::releasedDevices() const {
  std::vector<std::string> out;
  for (const auto& w : waves) {
    // Waves start in order, so the first one without a start time ends the list; devices of later
    // waves aren't released yet.
    if (!w.startedAt) break;
    for (const auto& d : w.devices) out.push_back(d.deviceID);
  }
  return out;
}

// The ID, template ID, times and active flag go into the record's own fields beside the body.
// planOf takes the ID, template ID, createdAt and updatedAt from those fields, not from the body's
// copies.
Rollout Plan::record() const {
  std::string body;
  JsonWriter w(body);
  writeJson(w, *this);
  return Rollout{.ID = id,
                 .TemplateID = templateID,
                 .Active = isActive(state),
                 .Body = std::move(body),
                 .CreatedAt = createdAt,
                 .UpdatedAt = updatedAt};
}

// Rebuilds a plan strictly: apart from the optional times, gateFailed and a device's reason, a
// missing member that is read here fails the whole plan. The errors made here name the rollout's
// ID.
Result<Plan> planOf(const Rollout& stored) {
  auto parsed = parseJson(stored.Body);
  if (!parsed || !parsed->is_object()) return Error::make("rollout " + std::to_string(stored.ID) + ": no JSON object");
  const Json& j = *parsed;
  Plan p;
  try {
    p.id = stored.ID;
    p.templateID = stored.TemplateID;
    p.createdAt = stored.CreatedAt;
    p.updatedAt = stored.UpdatedAt;
    std::string state = j.at("state").get<std::string>();
    auto known = std::find_if(kStates.begin(), kStates.end(), [&](const auto& s) { return s.second == state; });
    if (known == kStates.end()) return Error::make("rollout " + std::to_string(stored.ID) + ": state " + state);
    p.state = known->first;
    p.proposed = templateOf(j.at("template"), stored.TemplateID);
    p.previous = templateOf(j.at("previous"), stored.TemplateID);
    p.soak = j.at("soak").get<std::string>();
    p.wave = j.at("wave").get<size_t>();
    p.reason = j.at("reason").get<std::string>();
    // A body without this member reads as false instead of throwing.
    p.gateFailed = j.value("gateFailed", false);
    p.createdBy = j.at("createdBy").get<std::string>();
    if (Error e = readOptionalTime(j, "endedAt", p.endedAt)) return e;
    for (const auto& jw : j.at("waves")) {
      // The reference holds while this wave is filled, since the vector next grows when the loop
      // moves on to the following wave.
      Wave& w = p.waves.emplace_back();
      w.percent = jw.at("percent").get<int>();
      w.gate = jw.at("gate").get<std::string>();
      if (Error e = readOptionalTime(jw, "startedAt", w.startedAt)) return e;
      for (const auto& jd : jw.at("devices")) {
        DeviceOutcome& d = w.devices.emplace_back();
        d.deviceID = jd.at("deviceID").get<std::string>();
        d.status = jd.at("status").get<std::string>();
        d.reason = jd.value("reason", "");
        d.folderErrorsBefore = jd.at("before").at("folderErrors").get<int64_t>();
        d.foldersBefore = jd.at("before").at("folders").get<std::string>();
        if (Error e = readOptionalTime(jd, "since", d.since)) return e;
      }
    }
  } catch (const Json::exception& e) {
    // Gathers what the at and get calls above throw, for a missing member as well as a wrong type.
    return Error::make("rollout " + std::to_string(stored.ID) + ": " + e.what());
  }
  // The index must name an existing wave: with three waves, 0 to 2 pass and 3 is refused. Callers
  // can then use it without a check of their own.
  if (p.waves.empty() || p.wave >= p.waves.size()) return Error::make("rollout " + std::to_string(stored.ID) + ": no such wave");
  return p;
}

void writeJson(JsonWriter& w, const Plan& p) {
  // Starting at zero makes these five statuses appear in the answer even when no device has them.
  std::map<std::string, int64_t> counts{{"waiting", 0}, {"passed", 0}, {"failed", 0}, {"pending", 0}, {"gone", 0}};
  int64_t notStarted = 0;
  for (const auto& wave : p.waves) {
    for (const auto& d : wave.devices) {
      if (wave.startedAt) {
        // Devices of waves not begun also carry "waiting" by default, so they are counted apart to
        // keep them out of that number.
        ++counts[d.status];
      } else {
        ++notStarted;
      }
    }
  }
  w.beginObject();
  w.key("id");
  w.integer(p.id);
  w.key("templateID");
  w.integer(p.templateID);
  w.key("state");
  w.string(stateName(p.state));
  w.key("reason");
  w.string(p.reason);
  w.key("gateFailed");
  w.boolean(p.gateFailed);
  w.key("wave");
  w.integer(int64_t(p.wave));
  w.key("soak");
  w.string(p.soak);
  w.key("createdBy");
  w.string(p.createdBy);
  w.key("createdAt");
  w.string(p.createdAt.rfc3339());
  w.key("updatedAt");
  w.string(p.updatedAt.rfc3339());
  // Optional times are left out when unset, which readOptionalTime reads back as none.
  if (p.endedAt) {
    w.key("endedAt");
    w.string(p.endedAt->rfc3339());
  }
  w.key("counts");
  w.beginObject();
  for (const auto& [status, n] : counts) {
    w.key(status);
    w.integer(n);
  }
  w.key("notStarted");
  w.integer(notStarted);
  w.endObject();
  w.key("template");
  writeTemplate(w, p.proposed);
  w.key("previous");
  writeTemplate(w, p.previous);
  w.key("waves");
  w.beginArray();
  for (const auto& wave : p.waves) {
    w.beginObject();
    w.key("percent");
    w.integer(wave.percent);
    if (wave.startedAt) {
      w.key("startedAt");
      w.string(wave.startedAt->rfc3339());
    }
    w.key("gate");
    w.string(wave.gate);
    w.key("devices");
    w.beginArray();
    for (const auto& d : wave.devices) {
      w.beginObject();
      w.key("deviceID");
      w.string(d.deviceID);
      w.key("status");
      w.string(d.status);
      w.key("reason");
      w.string(d.reason);
      if (d.since) {
        w.key("since");
        w.string(d.since->rfc3339());
      }
      // Nested under "before" because planOf looks for both values there.
      w.key("before");
      w.beginObject();
      w.key("folderErrors");
      w.integer(d.folderErrorsBefore);
      w.key("folders");
      w.string(d.foldersBefore);
      w.endObject();
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace pernu::rollout
