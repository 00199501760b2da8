#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core/json_view.hpp"
#include "core/result.hpp"

namespace pernu {

// A document simdjson refused, as the snapshot reader reports it.
inline Error simdjsonError(simdjson::error_code e) {
  return Error::make(std::string("JSON: ") + simdjson::error_message(e));
}

// The tree of a document read on every poll of every device (its answers): simdjson's is several
// times quicker to build than nlohmann's. Nothing for what simdjson refuses, or for what nests
// deeper than a device's documents ever do: the general reader (core/json_parse.hpp) then says why
// the text is not JSON. The tree lives in the thread's parser until the thread's next call.
inline std::optional<simdjson::dom::element> parseOnThisThread(std::string_view text) {
  constexpr size_t kDepth = 64;
  thread_local simdjson::dom::parser parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  thread_local bool sized = !parser.allocate(4096, kDepth);
  simdjson::dom::element root;
  if (!sized || parser.parse(text.data(), text.size()).get(root)) return std::nullopt;
  return root;
}

// The reading interface of core/json_view.hpp over a simdjson document.
class SimdjsonView {
 public:
  explicit SimdjsonView(simdjson::dom::element e) : e_(e) {}
  JsonKind kind() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::BOOL: return JsonKind::Bool;
      case simdjson::dom::element_type::INT64: return JsonKind::Int;
      case simdjson::dom::element_type::UINT64: return JsonKind::Uint;
      case simdjson::dom::element_type::DOUBLE: return JsonKind::Double;
      case simdjson::dom::element_type::STRING: return JsonKind::String;
      case simdjson::dom::element_type::ARRAY: return JsonKind::Array;
      case simdjson::dom::element_type::OBJECT: return JsonKind::Object;
      default: return JsonKind::Null;
    }
  }
  std::string_view string() const { return e_.get_string().value_unsafe(); }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  int64_t int64() const { return e_.get_int64().value_unsafe(); }
  uint64_t uint64() const { return e_.get_uint64().value_unsafe(); }
  double number() const { return e_.get_double().value_unsafe(); }
  std::string numberText() const { return simdjson::minify(e_); }
  // The object or array is taken out of its result first: a range over the temporary result
  // would not outlive the loop's first line.
  size_t size() const {
    if (kind() == JsonKind::Array) {
      simdjson::dom::array array = e_.get_array().value_unsafe();
      return array.size();
    }
    simdjson::dom::object object = e_.get_object().value_unsafe();
    return object.size();
  }
  template <class F>
  void forEachMember(F f) const {
    simdjson::dom::object object = e_.get_object().value_unsafe();
    for (auto field : object) f(field.key, SimdjsonView(field.value));
  }
  template <class F>
  void forEachElement(F f) const {
    simdjson::dom::array array = e_.get_array().value_unsafe();
    for (auto v : array) f(SimdjsonView(v));
  }

 private:
  simdjson::dom::element e_;
};

}  // namespace pernu
