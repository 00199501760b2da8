#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pernu {

// Writes JSON text the way the API, the snapshot file and the configuration stages need it:
// <, > and & escaped as \u003c, \u003e and \u0026 (also U+2028 and U+2029), invalid UTF-8 as
// \ufffd, numbers in their shortest round-trip form (exponent only below 1e-6 or from 1e21 on), and
// with an indent string, one member per line and "key": value, while empty objects and arrays stay
// "{}" and "[]".
class JsonWriter {
 public:
  // With numbersAsDoubles, integers of generic trees are written as the double they round to, as
  // a reader that keeps every number in a double would write them back.
  explicit JsonWriter(std::string& out, std::string indent = "", bool numbersAsDoubles = false)
      : out_(out), indent_(std::move(indent)), numbersAsDoubles_(numbersAsDoubles) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(int64_t value);
  void unsignedInteger(uint64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  // A generic tree; its objects are written with members in ascending byte order.
  void value(const nlohmann::json& tree);
  // A value as a writer with the same indent wrote it at the same depth.
  void rendered(std::string_view json);
  // Counts `values` values (or members) of the current array (or object) as written: their text
  // went out by other means, as kept from an earlier writer at the same place.
  void countWritten(size_t values);

 private:
  void beforeValue();
  void close(char bracket);
  void newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  std::string& out_;
  std::string indent_;
  std::vector<Level> stack_;
  bool numbersAsDoubles_;
  bool afterKey_ = false;
};

// The JSON text of a string, with the quotes.
void appendJsonString(std::string& out, std::string_view text);
// The JSON text of a number, as JsonWriter writes it.
void appendJsonNumber(std::string& out, double value);

}  // namespace pernu
