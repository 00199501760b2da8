#pragma once

#include <string>
#include <vector>

#include "storage/records.hpp"

namespace pernu {

// What a device gets in place of the stored templates (a staged rollout's version of one), told to
// the pusher with a key that changes whenever what is put in place for the device does, so that
// the pusher generates again then (the templates' times alone would not tell it).
class templateSubstitutes {
 public:
  virtual ~templateSubstitutes() = default;
  struct Substituted {
    std::vector<Template> templates;
    std::string key;  // empty: nothing put in place
  };
  // `templates`: those of the device's `tags` as stored.
  virtual Substituted forDevice(const std::string& deviceID, const std::vector<std::string>& tags,
                                std::vector<Template> templates) const = 0;
};

}  // namespace pernu
