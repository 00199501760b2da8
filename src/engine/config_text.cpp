#include "engine/config_text.hpp"

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/json_writer.hpp"

namespace pernu {

std::string configurationText(const nlohmann::json& config) {
  std::string out;
  JsonWriter(out, "  ", true).value(config);
  return out;
}

std::string deviceName(const std::string& configText, const std::string& deviceID) {
  auto doc = parseJson(configText);
  if (!doc || !doc->is_object()) return "";
  auto devices = doc->find("devices");
  if (devices == doc->end() || !devices->is_array()) return "";
  for (const auto& d : *devices) {
    if (!d.is_object()) return "";
    auto id = d.find("deviceID");
    if (id == d.end() || !id->is_string() || id->get_ref<const std::string&>() != deviceID) continue;
    auto name = d.find("name");
    return name != d.end() && name->is_string() ? name->get<std::string>() : "";
  }
  return "";
}

}  // namespace pernu
