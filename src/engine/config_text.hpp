#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pernu {

// The fixed text of a device configuration, as every configuration stage is stored and hashed:
// indented by two blanks, members sorted by name, <, > and & escaped, numbers passed through a
// double. The same object always gives the same bytes.
std::string configurationText(const nlohmann::json& config);
// The same text of a device's answer, read as JSON; nothing when it is not a JSON object.
std::optional<std::string> configurationTextOfAnswer(std::string_view answer);

// Whether a device that reports the polled configuration already has the generated one. Either the
// texts are the same, or they differ only where the device rewrites what it is sent: generation
// writes the folder or device list as null when it is empty, and the device reports it as []; and
// the device keeps its devices, its folders and each folder's devices in an order of its own
// (generation lists them by ID), so those lists are compared by ID.
bool sameConfiguration(const std::string& generated, const std::string& polled);

// The "name" of the entry of the configuration's "devices" list whose "deviceID" is the device ID
// exactly; empty when there is none or the text is not such a document.
std::string deviceName(const std::string& configText, const std::string& deviceID);

}  // namespace pernu
