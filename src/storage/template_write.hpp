#pragma once

#include <nlohmann/json.hpp>

#include "storage/db.hpp"

namespace pernu {

// A template's label, priority, key, operation and text, as audit details keep them.
nlohmann::json templateFields(const Template& t);

// The details of a change of a template from `now` to `target`: both states' fields and tags.
nlohmann::json templateChangeDetails(const Template& now, const Template& target);

// Makes the stored template `now` what `target` says (its fields, then its tags added and removed),
// with store change calls only, for running inside Audited. `target.ID` is the template's; both
// tag lists ascending.
Error writeTemplateState(db& store, const Template& now, const Template& target);

}  // namespace pernu
