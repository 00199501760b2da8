#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "client/records.hpp"
#include "core/json_parse.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"

// The JSON of request bodies and of printed results: indented by two blanks, keys in record order,
// <, > and & escaped; an absent list is null, an empty one []. Answers are read leniently, as the
// record codec reads (keys without regard to case, unknown keys ignored).
namespace pernu::api {

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};

template <class T>
void write(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(value);
  } else if constexpr (IsList<T>::value) {
    if (!value) {
      w.null();
      return;
    }
    w.beginArray();
    for (const auto& element : *value) write(w, element);
    w.endArray();
  } else {
    jsonrecord::writeRecord(w, value);
  }
}

}  // namespace detail

template <class T>
std::string toJson(const T& value) {
  std::string out;
  JsonWriter w(out, "  ");
  detail::write(w, value);
  return out;
}

// Reads the text into value: a record, a list of records or strings, or a JSON object (null, or
// an object of any members).
template <class T>
Error fromJson(std::string_view text, T& value) {
  auto json = parseJson(text);
  if (!json) return json.error();
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (!json->is_object() && !json->is_null()) {
      return Error::make("json: cannot unmarshal " + std::string(jsonTypeName(*json)) + " into an object");
    }
    value = std::move(*json);
    return {};
  } else {
    jsonrecord::Reader<NlohmannView> reader;
    reader.value(NlohmannView(*json), value, jsonrecord::Where{"answer", {}});
    return reader.first;
  }
}

}  // namespace pernu::api
