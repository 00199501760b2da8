#pragma once

#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_view.hpp"
#include "core/json_writer.hpp"
#include "core/time.hpp"

// Records described by a table of fields (JSON key, member, protobuf field number, whether the
// key is left out when empty), in JSON output order, and the JSON codec written once over such
// tables. The server's records and the client library's records each specialise
// schema::Record<R> for their types.
namespace pernu::schema {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  int proto;
  bool omitEmpty;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, int proto = 0) {
  return {key, member, proto, false};
}
template <class R, class M>
constexpr Field<R, M> omit(std::string_view key, M R::*member, int proto = 0) {
  return {key, member, proto, true};
}

// Specialised per record: `name` and `fields`, a tuple of Field.
template <class R>
struct Record;

// What kind of member a field is, for the codecs.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace pernu::schema

// The JSON codec. Writing: keys in table order, empty "omit" keys left out, empty lists null, an
// absent optional null, maps as objects in key order. Reading matches keys exactly, else without
// regard to case, ignores unknown keys, leaves missing ones (and null ones) as they are, loads every
// member that fits, and keeps the first member that did not as its error.
namespace pernu::jsonrecord {

using schema::IsMap;
using schema::IsOptional;
using schema::IsVector;

template <class M>
std::string typeLabel() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, int32_t>) return "int32";
  else if constexpr (std::is_same_v<M, int64_t>) return "int64";
  else if constexpr (std::is_same_v<M, double>) return "float64";
  else if constexpr (std::is_same_v<M, Time>) return "Time";
  else if constexpr (IsVector<M>::value) return "[]" + typeLabel<typename M::value_type>();
  else if constexpr (IsMap<M>::value) return "map[string]" + typeLabel<typename M::mapped_type>();
  else if constexpr (IsOptional<M>::value) return "*" + typeLabel<typename M::value_type>();
  else return std::string(schema::Record<M>::name);
}

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value || IsMap<M>::value) return v.empty();
  else if constexpr (std::is_arithmetic_v<M>) return v == M{};
  else if constexpr (IsOptional<M>::value) return !v.has_value();
  else return false;  // times and records are never left out
}

template <class R>
void writeRecord(JsonWriter& w, const R& r);

template <class M>
void writeValue(JsonWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) w.string(v);
  else if constexpr (std::is_same_v<M, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<M>) w.integer(v);
  else if constexpr (std::is_floating_point_v<M>) w.number(v);
  else if constexpr (std::is_same_v<M, Time>) w.string(v.rfc3339());
  else if constexpr (IsOptional<M>::value) {
    if (v) writeValue(w, *v);
    else w.null();
  } else if constexpr (IsVector<M>::value) {
    if (v.empty()) {
      w.null();
      return;
    }
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
  } else if constexpr (IsMap<M>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      writeValue(w, e);
    }
    w.endObject();
  } else {
    writeRecord(w, v);
  }
}

template <class R>
void writeRecord(JsonWriter& w, const R& r) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = r.*(field.member);
          if (field.omitEmpty && isEmpty(v)) return;
          w.key(field.key);
          writeValue(w, v);
        };
        (one(f), ...);
      },
      schema::Record<R>::fields);
  w.endObject();
}

// Names the field being read for error messages ("Device.apiPort"); made into text only when
// there is an error to report.
struct Where {
  std::string_view record;
  std::string_view key;
  std::string text() const { return key.empty() ? std::string(record) : std::string(record) + "." + std::string(key); }
};

// Reading, over any parser's values (core/json_view.hpp).
template <class View>
struct Reader {
  Error first;

  void typeError(const View& j, const Where& where, const std::string& type) {
    if (first) return;
    JsonKind kind = j.kind();
    std::string what(jsonKindName(kind));
    if (kind == JsonKind::Int || kind == JsonKind::Uint || kind == JsonKind::Double) what = "number " + j.numberText();
    first = Error::make("json: cannot unmarshal " + what + " into field " + where.text() + " of type " + type);
  }

  template <class R>
  void record(const View& j, R& r, const Where& where) {
    JsonKind kind = j.kind();
    if (kind == JsonKind::Null) return;
    if (kind != JsonKind::Object) return typeError(j, where, std::string(schema::Record<R>::name));
    j.forEachMember([&](std::string_view key, const View& value) { member(key, value, r); });
  }

  // Reads one member into the field whose key equals it, else into the first whose key equals it
  // without regard to case. Exact keys are found through a per-record index: snapshots hold
  // hundreds of thousands of records.
  template <class R>
  void member(std::string_view key, const View& value, R& r) {
    static constexpr size_t kFields = std::tuple_size_v<decltype(schema::Record<R>::fields)>;
    static const auto setters = makeSetters<R>(std::make_index_sequence<kFields>());
    static const std::unordered_map<std::string_view, size_t> exact = [] {
      std::unordered_map<std::string_view, size_t> index;
      std::apply([&](const auto&... f) { (index.emplace(f.key, index.size()), ...); }, schema::Record<R>::fields);
      return index;
    }();
    if (auto it = exact.find(key); it != exact.end()) return setters[it->second](*this, value, r);
    size_t i = 0;
    bool done = false;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!done && keyMatches(field.key, key, true)) {
              done = true;
              setters[i](*this, value, r);
            }
            ++i;
          };
          (one(f), ...);
        },
        schema::Record<R>::fields);
  }

  template <class R, size_t... I>
  static auto makeSetters(std::index_sequence<I...>) {
    using Setter = void (*)(Reader&, const View&, R&);
    return std::array<Setter, sizeof...(I)>{+[](Reader& reader, const View& value, R& r) {
      const auto& field = std::get<I>(schema::Record<R>::fields);
      reader.value(value, r.*(field.member), Where{schema::Record<R>::name, field.key});
    }...};
  }

  static bool keyMatches(std::string_view want, std::string_view got, bool foldCase) {
    if (!foldCase) return want == got;
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(want[i])) != std::tolower(static_cast<unsigned char>(got[i])))
        return false;
    }
    return true;
  }

  template <class M>
  void value(const View& j, M& v, const Where& where) {
    JsonKind kind = j.kind();
    if constexpr (IsOptional<M>::value) {
      if (kind == JsonKind::Null) v.reset();
      else value(j, v.emplace(), where);
    } else if (kind == JsonKind::Null) {
      return;
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (kind != JsonKind::String) return typeError(j, where, typeLabel<M>());
      v = j.string();
    } else if constexpr (std::is_same_v<M, bool>) {
      if (kind != JsonKind::Bool) return typeError(j, where, typeLabel<M>());
      v = j.boolean();
    } else if constexpr (std::is_integral_v<M>) {
      if (kind == JsonKind::Int) {
        int64_t x = j.int64();
        if (x < std::numeric_limits<M>::min() || x > std::numeric_limits<M>::max()) {
          return typeError(j, where, typeLabel<M>());
        }
        v = M(x);
      } else if (kind == JsonKind::Uint && j.uint64() <= uint64_t(std::numeric_limits<M>::max())) {
        v = M(j.uint64());
      } else {
        return typeError(j, where, typeLabel<M>());
      }
    } else if constexpr (std::is_floating_point_v<M>) {
      if (kind == JsonKind::Int) {
        v = double(j.int64());
      } else if (kind == JsonKind::Uint) {
        v = double(j.uint64());
      } else if (kind == JsonKind::Double) {
        v = j.number();
      } else {
        return typeError(j, where, typeLabel<M>());
      }
    } else if constexpr (std::is_same_v<M, Time>) {
      if (kind != JsonKind::String) return typeError(j, where, typeLabel<M>());
      auto t = Time::parseRFC3339(j.string());
      if (!t) {
        if (!first) first = t.error();
        return;
      }
      v = *t;
    } else if constexpr (IsVector<M>::value) {
      if (kind != JsonKind::Array) return typeError(j, where, typeLabel<M>());
      v.clear();
      v.reserve(j.size());
      j.forEachElement([&](const View& e) { value(e, v.emplace_back(), where); });
    } else if constexpr (IsMap<M>::value) {
      if (kind != JsonKind::Object) return typeError(j, where, typeLabel<M>());
      j.forEachMember([&](std::string_view k, const View& e) { value(e, v[std::string(k)], where); });
    } else {
      record(j, v, where);
    }
  }
};

}  // namespace pernu::jsonrecord
