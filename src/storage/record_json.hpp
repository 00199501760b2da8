#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_writer.hpp"
#include "core/result.hpp"
#include "storage/record_schema.hpp"

namespace pernu {

// The JSON form of every record: keys in table order, empty "omit" keys left out, empty lists
// null, maps as objects in key order. Reading matches keys exactly, else without regard to case,
// ignores unknown keys, leaves missing ones at zero and loads every member that fits; the error is
// the first member that did not.
class SimdjsonView;

#define PERNU_DECLARE_JSON(R)                          \
  void writeJson(JsonWriter& writer, const R& record); \
  Error readJson(const nlohmann::json& json, R& record); \
  Error readSimdjson(const SimdjsonView& json, R& record);
PERNU_FOR_EACH_RECORD(PERNU_DECLARE_JSON)
#undef PERNU_DECLARE_JSON

template <class R>
std::string toJson(const R& record, std::string indent = "") {
  std::string out;
  JsonWriter writer(out, std::move(indent));
  writeJson(writer, record);
  return out;
}

// Parses the text and reads it into a fresh record.
template <class R>
Result<R> recordFromJson(std::string_view text);

}  // namespace pernu
