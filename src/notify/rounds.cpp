#include "notify/rounds.hpp"

#include <set>

namespace pernu {

namespace {

Duration durationOf(const std::string& text) {
  if (text.empty()) return Duration::zero();
  auto d = parseDuration(text);
  return d ? d.value() : Duration::zero();  // the API takes no other
}

}  // namespace

std::vector<Notification> advance(const NotificationRule& rule, RuleState& state, const std::vector<Subject>& holding,
                                  Time now, Duration groupWait) {
  Duration holdFor = durationOf(rule.For);
  Duration remind = durationOf(rule.Remind);
  std::set<std::string> holds;
  for (const auto& s : holding) {
    holds.insert(s.id);
    auto [it, fresh] = state.subjects.try_emplace(s.id);
    if (fresh) it->second.since = s.since && s.since->before(now) ? *s.since : now;
    it->second.label = s.label;
  }
  for (auto it = state.subjects.begin(); it != state.subjects.end();) {
    if (holds.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.notified) {
      state.resolved[it->first] = it->second.label;
      if (!state.resolvedWaits) state.resolvedWaits = now;
    }
    it = state.subjects.erase(it);
  }
  for (auto& [id, held] : state.subjects) {
    if (held.firing || between(held.since, now) < holdFor) continue;
    held.firing = true;
    if (state.resolved.erase(id)) {
      held.notified = true;  // cleared and back before either went out: nothing to tell
    } else if (!state.firingWaits) {
      state.firingWaits = now;
    }
  }
  if (state.resolved.empty()) state.resolvedWaits.reset();

  std::vector<Notification> out;
  auto notification = [&](const char* what) {
    out.push_back({.rule = rule, .state = what, .at = now});
    return &out.back();
  };
  if (state.firingWaits && between(*state.firingWaits, now) >= groupWait) {
    Notification* n = notification("firing");
    for (auto& [id, held] : state.subjects) {
      if (!held.firing || held.notified) continue;
      held.notified = true;
      n->subjects.push_back({id, held.label, held.since});
    }
    state.firingWaits.reset();
    state.remindedAt = now;
    if (n->subjects.empty()) out.pop_back();
  }
  if (state.resolvedWaits && between(*state.resolvedWaits, now) >= groupWait) {
    Notification* n = notification("resolved");
    for (const auto& [id, label] : state.resolved) n->subjects.push_back({id, label, std::nullopt});
    state.resolved.clear();
    state.resolvedWaits.reset();
  }
  bool anyNotified = false;
  for (const auto& [id, held] : state.subjects) anyNotified = anyNotified || held.notified;
  if (!anyNotified) {
    state.remindedAt.reset();
  } else if (remind > Duration::zero() && state.remindedAt && between(*state.remindedAt, now) >= remind) {
    Notification* n = notification("firing");
    n->reminder = true;
    for (const auto& [id, held] : state.subjects) {
      if (held.notified) n->subjects.push_back({id, held.label, held.since});
    }
    state.remindedAt = now;
  }
  return out;
}

}  // namespace pernu
