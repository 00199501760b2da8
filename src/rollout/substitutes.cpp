/*
 * Swaps a template for its proposed version on devices that active rollouts have reached. refresh
 * reads the plans from the store and hands them to update, which builds a new list and puts it in
 * place under the lock; forDevice works on the list it picked up at its start.
 */
#include "rollout/substitutes.hpp"

#include <algorithm>

namespace pernu::rollout {

Result<std::vector<Plan>> activePlans(db& store) {
  auto stored = store.ListRollouts(true);
  if (!stored) return stored.error();
  std::vector<Plan> out;
  for (const auto& r : *stored) {
    auto plan = planOf(r);
    // One unreadable plan fails the whole read, so refresh keeps its old list rather than a
    // partial one.
    if (!plan) return plan.error();
    out.push_back(std::move(plan).value());
  }
  return out;
}

std::shared_ptr<const std::vector<rolloutSubstitutes::Staged>> rolloutSubstitutes::staged() const {
  // The lock covers just the pointer copy. A reader's list stays alive and unchanged while update
  // swaps in another.
  std::lock_guard hold(mu_);
  return staged_;
}

templateSubstitutes::Substituted rolloutSubstitutes::forDevice(const std::string& deviceID,
                                                               const std::vector<std::string>& tags,
                                                               std::vector<Template> templates) const {
  Substituted out;
  auto staged = this->staged();
  for (const auto& s : *staged) {
    if (!s.released.contains(deviceID)) continue;
    // The stored version goes even if the proposed tags no longer match the device; then nothing
    // replaces it.
    std::erase_if(templates, [&](const Template& t) { return t.ID == s.proposed.ID; });
    bool tagged = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return std::find(s.proposed.Tags.begin(), s.proposed.Tags.end(), tag) != s.proposed.Tags.end();
    });
    if (tagged) templates.push_back(s.proposed);
    out.key += "rollout " + std::to_string(s.rolloutID) + ";";
  }
  out.templates = std::move(templates);
  return out;
}

void rolloutSubstitutes::update(const std::vector<Plan>& active) {
  auto next = std::make_shared<std::vector<Staged>>();
  for (const auto& p : active) {
    if (!isActive(p.state)) continue;
    Staged s{p.id, p.proposed, {}};
    for (auto& id : p.releasedDevices()) s.released.insert(std::move(id));
    if (!s.released.empty()) next->push_back(std::move(s));
  }
  std::lock_guard hold(mu_);
  staged_ = std::move(next);
}

Error rolloutSubstitutes::refresh(db& store) {
  auto active = activePlans(store);
  if (!active) return active.error();
  update(*active);
  return {};
}

}  // namespace pernu::rollout
