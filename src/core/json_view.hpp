#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pernu {

// One reading interface over parsed JSON, whichever parser made it, so that records are read by
// one piece of code: API bodies come from nlohmann::json, large snapshot files from simdjson.
enum class JsonKind { Null, Bool, Int, Uint, Double, String, Array, Object };

std::string_view jsonKindName(JsonKind kind);

class NlohmannView {
 public:
  explicit NlohmannView(const nlohmann::json& j) : j_(j) {}
  JsonKind kind() const;
  std::string_view string() const { return j_.get_ref<const std::string&>(); }
  bool boolean() const { return j_.get<bool>(); }
  int64_t int64() const { return j_.get<int64_t>(); }
  uint64_t uint64() const { return j_.get<uint64_t>(); }
  double number() const { return j_.get<double>(); }
  std::string numberText() const { return j_.dump(); }
  size_t size() const { return j_.size(); }
  template <class F>
  void forEachMember(F f) const {
    for (const auto& [k, v] : j_.items()) f(std::string_view(k), NlohmannView(v));
  }
  template <class F>
  void forEachElement(F f) const {
    for (const auto& v : j_) f(NlohmannView(v));
  }

 private:
  const nlohmann::json& j_;
};

}  // namespace pernu
