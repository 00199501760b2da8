#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace pernu {

// A change to the templates that has not been made: a template set (ID 0: a new one; its tags
// those given, else those it has), a template deleted, or a template's tags replaced.
struct TemplateChange {
  enum class Kind { set, remove, retag };
  Kind kind = Kind::set;
  Template tmpl;                                 // set: as it would be; remove, retag: its ID
  std::optional<std::vector<std::string>> tags;  // set: when given; retag: the tags it would have
};

// What the change does to one device's generated configuration.
struct DeviceImpact {
  std::string deviceID;
  bool changed = false;
  bool failed = false;    // after the change its templates do not apply
  bool polled = true;     // false: no polled configuration to generate from yet
  std::string error;      // failed: why
  std::vector<std::string> foldersAdded, foldersRemoved;  // by folder ID
  std::vector<std::string> devicesAdded, devicesRemoved;  // by device ID
  std::vector<std::string> optionsChanged;                // members of "options"
  std::vector<std::string> othersChanged;                 // other members of the configuration
  std::string before, after;                              // the generated texts, when asked for

  // A folder or device taken away, or a failure: what the operator must confirm.
  bool destructive() const { return failed || !foldersRemoved.empty() || !devicesRemoved.empty(); }
};

struct TemplateImpact {
  int64_t changed = 0, unchanged = 0, failed = 0, notPolled = 0;
  std::map<std::string, int64_t> foldersLost;  // folder ID to the devices that lose it
  std::map<std::string, int64_t> devicesLost;  // device ID to the devices that lose it
  std::vector<DeviceImpact> devices;            // the devices whose templates the change touches, by ID
  bool destructive() const { return failed > 0 || !foldersLost.empty() || !devicesLost.empty(); }
};

// Generates the configuration of every device the change touches (those carrying a tag of the
// template before or after it) from its polled configuration, with the templates as they are and
// as they would be, as the pusher does, and compares the two; nothing is stored or pushed. With
// `texts`, each device's two generated texts are kept (for a diff). Blocks: on the blocking pool.
// Errors: the store's, and an unknown template ("not found").
Result<TemplateImpact> templateImpact(db& store, const TemplateChange& change, bool texts = false);

}  // namespace pernu
