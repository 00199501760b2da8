#include "storage/record_json.hpp"

#include <cctype>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "core/json_view.hpp"
#include "storage/simdjson_view.hpp"

namespace pernu {
namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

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
  else return std::string(schema::Record<M>::name);
}

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value || IsMap<M>::value) return v.empty();
  else if constexpr (std::is_arithmetic_v<M>) return v == M{};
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
  else if constexpr (IsVector<M>::value) {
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

// Reading, over any parser's values (core/json_view.hpp). `where` names the field for error
// messages ("Device.apiPort").
template <class View>
struct Reader {
  Error first;

  void typeError(const View& j, const std::string& where, const std::string& type) {
    if (first) return;
    JsonKind kind = j.kind();
    std::string what(jsonKindName(kind));
    if (kind == JsonKind::Int || kind == JsonKind::Uint || kind == JsonKind::Double) what = "number " + j.numberText();
    first = Error::make("json: cannot unmarshal " + what + " into field " + where + " of type " + type);
  }

  template <class R>
  void record(const View& j, R& r, const std::string& where) {
    JsonKind kind = j.kind();
    if (kind == JsonKind::Null) return;
    if (kind != JsonKind::Object) return typeError(j, where, std::string(schema::Record<R>::name));
    j.forEachMember([&](std::string_view key, const View& value) { member(key, value, r); });
  }

  template <class R>
  void member(std::string_view key, const View& value, R& r) {
    bool done = false;
    auto tryField = [&](const auto& field, bool foldCase) {
      if (done || !keyMatches(field.key, key, foldCase)) return;
      done = true;
      this->value(value, r.*(field.member), schema::Record<R>::name, field.key);
    };
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, schema::Record<R>::fields);
    if (!done) std::apply([&](const auto&... f) { (tryField(f, true), ...); }, schema::Record<R>::fields);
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
  void value(const View& j, M& v, std::string_view recordName, std::string_view key) {
    if (j.kind() == JsonKind::Null) return;
    value(j, v, std::string(recordName) + "." + std::string(key));
  }

  template <class M>
  void value(const View& j, M& v, const std::string& where) {
    JsonKind kind = j.kind();
    if (kind == JsonKind::Null) return;
    if constexpr (std::is_same_v<M, std::string>) {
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

}  // namespace

#define PERNU_DEFINE_JSON(R)                                                               \
  void writeJson(JsonWriter& writer, const R& record) { writeRecord(writer, record); }     \
  Error readJson(const nlohmann::json& json, R& record) {                                  \
    Reader<NlohmannView> reader;                                                           \
    reader.record(NlohmannView(json), record, #R);                                         \
    return reader.first;                                                                   \
  }                                                                                        \
  Error readSimdjson(const SimdjsonView& json, R& record) {                                  \
    Reader<SimdjsonView> reader;                                                           \
    reader.record(json, record, #R);                                                       \
    return reader.first;                                                                   \
  }                                                                                        \
  template <>                                                                              \
  Result<R> recordFromJson<R>(std::string_view text) {                                     \
    auto json = parseJson(text);                                                           \
    if (!json) return json.error();                                                        \
    R record;                                                                              \
    if (Error e = readJson(*json, record)) return e;                                       \
    return record;                                                                         \
  }
PERNU_FOR_EACH_RECORD(PERNU_DEFINE_JSON)
#undef PERNU_DEFINE_JSON

}  // namespace pernu
