#include "engine/config_text.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <vector>

#include "core/json_parse.hpp"
#include "core/json_writer.hpp"
#include "storage/simdjson_view.hpp"

namespace pernu {

std::string configurationText(const nlohmann::json& config) {
  std::string out;
  JsonWriter(out, "  ", true).value(config);
  return out;
}

namespace {

// Writes a parsed element as configurationText() writes the same value read by nlohmann: members
// in ascending byte order, the last of a name given twice, every number through a double.
void writeSorted(JsonWriter& w, simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      std::vector<simdjson::dom::key_value_pair> members;
      for (auto member : simdjson::dom::object(e)) members.push_back(member);
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
      w.beginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        w.key(members[i].key);
        writeSorted(w, members[i].value);
      }
      w.endObject();
      break;
    }
    case element_type::ARRAY:
      w.beginArray();
      for (auto v : simdjson::dom::array(e)) writeSorted(w, v);
      w.endArray();
      break;
    case element_type::STRING: w.string(std::string_view(e)); break;
    case element_type::INT64: w.number(double(int64_t(e))); break;
    case element_type::UINT64: w.number(double(uint64_t(e))); break;
    case element_type::DOUBLE: w.number(double(e)); break;
    case element_type::BOOL: w.boolean(bool(e)); break;
    case element_type::NULL_VALUE: w.null(); break;
  }
}

// Sorts a list of objects by their text member `key`; leaves it as it is when an element has none.
void orderByID(nlohmann::json& list, const char* key) {
  if (!list.is_array()) return;
  for (const auto& e : list) {
    auto id = e.is_object() ? e.find(key) : e.end();
    if (!e.is_object() || id == e.end() || !id->is_string()) return;
  }
  std::stable_sort(list.begin(), list.end(), [key](const nlohmann::json& a, const nlohmann::json& b) {
    return a[key].get_ref<const std::string&>() < b[key].get_ref<const std::string&>();
  });
}

}  // namespace

std::optional<std::string> configurationTextOfAnswer(std::string_view answer) {
  if (auto root = parseOnThisThread(answer)) {
    if (root->type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    std::string out;
    JsonWriter w(out, "  ", true);
    writeSorted(w, *root);
    return out;
  }
  auto config = parseJson(answer);
  if (!config || !config->is_object()) return std::nullopt;
  return configurationText(*config);
}

bool sameConfiguration(const std::string& generated, const std::string& polled) {
  if (generated == polled) return true;
  auto asReported = [](const std::string& text) {
    auto config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object()) return config;
    for (const char* list : {"folders", "devices"}) {
      auto found = config.find(list);
      if (found != config.end() && found->is_null()) *found = nlohmann::json::array();
    }
    // The device keeps these lists in an order of its own (its own device first): compare them by ID.
    if (auto devices = config.find("devices"); devices != config.end()) orderByID(*devices, "deviceID");
    if (auto folders = config.find("folders"); folders != config.end()) {
      orderByID(*folders, "id");
      if (folders->is_array()) {
        for (auto& folder : *folders) {
          if (auto shared = folder.is_object() ? folder.find("devices") : folder.end(); shared != folder.end()) {
            orderByID(*shared, "deviceID");
          }
        }
      }
    }
    return config;
  };
  auto g = asReported(generated);
  return !g.is_discarded() && g == asReported(polled);
}

std::string deviceName(const std::string& configText, const std::string& deviceID) {
  // Read once per poll of every device: walked in place rather than built into a tree.
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string text(configText);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object root;
  simdjson::ondemand::array devices;
  if (parser.iterate(text).get(doc) || doc.get_object().get(root) || root["devices"].get_array().get(devices)) return "";
  for (auto element : devices) {
    simdjson::ondemand::object device;
    if (element.get_object().get(device)) return "";
    std::string_view id;
    if (device["deviceID"].get_string().get(id) || id != deviceID) continue;
    std::string_view name;
    if (device["name"].get_string().get(name)) return "";
    return std::string(name);
  }
  return "";
}

}  // namespace pernu
