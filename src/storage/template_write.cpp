/*
 * Turns templates into audit details and moves a stored template to a target state by the smallest
 * set of tag changes, found by searching each sorted tag list for the other's entries.
 */
#include "storage/template_write.hpp"

#include <algorithm>

namespace pernu {

nlohmann::json templateFields(const Template& t) {
  return {{"label", t.Label}, {"priority", t.Priority}, {"key", t.Key}, {"op", t.Op}, {"template", t.Template}};
}

nlohmann::json templateChangeDetails(const Template& now, const Template& target) {
  return {{"old", templateFields(now)},
          {"new", templateFields(target)},
          {"tags", {{"old", now.Tags}, {"new", target.Tags}}}};
}

Error writeTemplateState(db& store, const Template& now, const Template& target) {
  if (auto set = store.SetTemplate(target); !set) return set.error();
  // From tags a, b to b, c this deletes a, and the next loop adds c.
  for (const auto& tag : now.Tags) {
    if (!std::binary_search(target.Tags.begin(), target.Tags.end(), tag)) {
      if (Error e = store.DeleteTemplateTag(target.ID, tag)) return e;
    }
  }
  for (const auto& tag : target.Tags) {
    if (!std::binary_search(now.Tags.begin(), now.Tags.end(), tag)) {
      if (Error e = store.SetTemplateTag(target.ID, tag)) return e;
    }
  }
  return {};
}

}  // namespace pernu
