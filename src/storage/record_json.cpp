/*
 * Generates the JSON codec of each record from one macro, so that they all behave alike. Writing
 * goes through writeRecord; reading goes through a Reader templated on a view, which lets one set
 * of rules serve both the simdjson and the nlohmann parser. Text takes the simdjson path first,
 * and the nlohmann path when that yields no document.
 */
#include "storage/record_json.hpp"

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/json_record.hpp"
#include "storage/simdjson_view.hpp"

namespace pernu {

using jsonrecord::Reader;
using jsonrecord::Where;
using jsonrecord::writeRecord;

// The two readers fill the caller's record in place and return reader.first, so the members that
// fit stay loaded beside an error; recordFromJson returns the error alone. When both parsers
// refuse the text, the error reported is parseJson's. A member that does not fit after a
// successful first parse ends the call at once, without a second parse.
#define PERNU_DEFINE_JSON(R)                                                               \
  void writeJson(JsonWriter& writer, const R& record) { writeRecord(writer, record); }     \
  Error readJson(const nlohmann::json& json, R& record) {                                  \
    Reader<NlohmannView> reader;                                                           \
    reader.record(NlohmannView(json), record, Where{#R, {}});                                         \
    return reader.first;                                                                   \
  }                                                                                        \
  Error readSimdjson(const SimdjsonView& json, R& record) {                                  \
    Reader<SimdjsonView> reader;                                                           \
    reader.record(json, record, Where{#R, {}});                                                     \
    return reader.first;                                                                   \
  }                                                                                        \
  template <>                                                                              \
  Result<R> recordFromJson<R>(std::string_view text) {                                     \
    R record;                                                                              \
    if (auto root = parseOnThisThread(text)) {                                             \
      if (Error e = readSimdjson(SimdjsonView(*root), record)) return e;                   \
      return record;                                                                       \
    }                                                                                      \
    auto json = parseJson(text);                                                           \
    if (!json) return json.error();                                                        \
    if (Error e = readJson(*json, record)) return e;                                       \
    return record;                                                                         \
  }
PERNU_FOR_EACH_RECORD(PERNU_DEFINE_JSON)
#undef PERNU_DEFINE_JSON

}  // namespace pernu
