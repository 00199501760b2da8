/*
 * Turns a rule's state into JSON text and back. encodeRuleState writes the keys that
 * decodeRuleState reads, so a change to one needs the same change in the other. Decoding ends at
 * the first missing key, wrong type or bad time and returns an error instead of a partly filled
 * state.
 */
#include "notify/state.hpp"

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"

namespace pernu {

namespace {

using nlohmann::json;

json timeOf(const std::optional<Time>& t) { return t ? json(t->rfc3339()) : json(); }

// An absent key and a null, which timeOf writes for an unset time, both read as no time. The keys
// that decodeRuleState fetches with at() must be present.
Result<std::optional<Time>> readTime(const json& doc, const char* key) {
  auto found = doc.find(key);
  if (found == doc.end() || found->is_null()) return std::optional<Time>();
  if (!found->is_string()) return Error::make(std::string("notification state: ") + key + " is not a time");
  auto t = Time::parseRFC3339(found->get<std::string>());
  if (!t) return Error::wrap(t.error(), "notification state");
  return std::optional<Time>(t.value());
}

}  // namespace

std::string encodeRuleState(const RuleState& state) {
  json subjects = json::object();
  for (const auto& [id, h] : state.subjects) {
    subjects[id] = {{"label", h.label}, {"since", h.since.rfc3339()}, {"firing", h.firing}, {"notified", h.notified}};
  }
  json doc = {{"subjects", subjects},
              {"resolved", state.resolved},
              {"firingWaits", timeOf(state.firingWaits)},
              {"resolvedWaits", timeOf(state.resolvedWaits)},
              {"remindedAt", timeOf(state.remindedAt)}};
  return doc.dump();
}

Result<RuleState> decodeRuleState(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return Error::wrap(parsed.error(), "notification state");
  const json& doc = *parsed;
  RuleState state;
  try {
    for (const auto& [id, h] : doc.at("subjects").items()) {
      auto since = Time::parseRFC3339(h.at("since").get<std::string>());
      if (!since) return Error::wrap(since.error(), "notification state");
      // Filled by position, in the order Held declares its fields. Swapping firing and notified
      // there would still compile but exchange their meaning.
      state.subjects[id] = {h.at("label").get<std::string>(), since.value(), h.at("firing").get<bool>(),
                            h.at("notified").get<bool>()};
    }
    state.resolved = doc.at("resolved").get<std::map<std::string, std::string>>();
    for (auto [key, into] : {std::pair{"firingWaits", &state.firingWaits}, std::pair{"resolvedWaits", &state.resolvedWaits},
                             std::pair{"remindedAt", &state.remindedAt}}) {
      auto t = readTime(doc, key);
      if (!t) return t.error();
      *into = t.value();
    }
  } catch (const json::exception& e) {
    return Error::make(std::string("notification state: ") + e.what());
  }
  return state;
}

}  // namespace pernu
