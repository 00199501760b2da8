#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace pernu::templates {

// The configuration object of a device and the operations templates perform on it. While
// templates are applied (the working form), "folders" is an object keyed by folder ID and
// "devices" one keyed by device ID, so that a path can name them.

// The names of a dotted key; no escaping, an empty key is one empty name.
std::vector<std::string> splitKey(std::string_view key);

// Answers the value found at the end of a path (null when missing) with the new value, or with
// errors::remove() to delete the member.
using Step = std::function<Result<nlohmann::json>(const nlohmann::json& current)>;

// Walks the path through objects and applies the step to its last member. A value on the way that
// is not an object fails with "TYPE looking for [\"rest\" \"of\" \"path\"]: invalid attribute
// type"; a missing member before the last with "map key \"NAME\" not found". Intermediate objects
// are never created.
Error objApply(nlohmann::json& object, std::span<const std::string> path, const Step& step);
// Stores the value at the path; a null value is refused.
Error objSet(nlohmann::json& object, std::span<const std::string> path, nlohmann::json value);
// Deletes the member at the path; a missing last member is no error.
Error objRemove(nlohmann::json& object, std::span<const std::string> path);

// Replaces the list in `member` by an object of its elements keyed by their string `idMember`
// (later elements replace earlier ones with the same ID; others are dropped). A null member is an
// empty list: sliceify writes an empty list as null, and the next template must still be able to
// add the first folder or device.
void mapify(nlohmann::json& object, const std::string& member, const std::string& idMember);
// Replaces the object in `member` by the list of its values in key order; an empty one by null.
void sliceify(nlohmann::json& object, const std::string& member);
void mapifyFoldersDevices(nlohmann::json& config);
void sliceifyFoldersDevices(nlohmann::json& config);

// Adds to the devices every device that a folder is shared with but the configuration does not
// list, with the address "dynamic". Works on the working form.
void validateConfiguration(nlohmann::json& config);
// The same for the one folder.
void validateFolder(nlohmann::json& config, const std::string& folderID);

// The type of a configuration value as messages show it: "string", "float64", "bool",
// "[]interface {}", "map[string]interface {}" or "<nil>".
std::string configTypeName(const nlohmann::json& value);

}  // namespace pernu::templates
