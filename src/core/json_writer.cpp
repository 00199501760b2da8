/*
 * Builds JSON text by appending to one string, while a stack of open containers decides where
 * commas and line breaks go. Scalars, keys and opening brackets first pass through beforeValue(),
 * which counts them in the innermost container. Calls have to nest: each begin needs its matching
 * end, and inside an object each key() is followed by one value. value() walks a whole tree
 * through these same calls.
 */
#include "core/json_writer.hpp"

#include "core/float_text.hpp"

#include "core/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace pernu {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  uint32_t cp;
  return decodeUtf8(s, i, cp);
}

}  // namespace

// Bytes that can be copied as they are: printable ASCII other than ", \, <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 on stay false, which sends them to the UTF-8 check in appendJsonString().
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest plain run in one go: most text is plain.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    // Only one byte is skipped, so decoding resumes at the very next one and each bad byte gets a
    // replacement character of its own.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the mask 0xFE ignores the bit in which
    // they differ. They are escaped because older JavaScript takes them for line ends inside
    // string literals. The length of 3 makes the reads at i + 1 and i + 2 valid.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendJsonNumber(std::string& out, double v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero is handled apart, as it would otherwise fall below 1e-6 and take the exponent form.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as v, with an exponent below 1e-6 and from 1e21 on
  // ("1e-7", "1e+21"), else as a plain decimal (1e20 is "100000000000000000000").
  double a = std::fabs(v);
  auto digits = shortestDigits(v);
  out += a < 1e-6 || a >= 1e21 ? exponentForm(digits, 1) : plainForm(digits);
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

// A value right after its key gets neither comma nor line break, since key() has already been here
// for the pair. At the top level there is nothing to separate. Elsewhere the first entry gets no
// comma and the later ones do.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count++ > 0) out_ += ',';
  if (!indent_.empty()) newline(stack_.size());
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void JsonWriter::endObject() { close('}'); }

// Needs an open container. The level is popped before the line break, so the bracket lines up with
// the parent's entries; an empty container stays "{}" or "[]" on one line.
void JsonWriter::close(char bracket) {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && !indent_.empty()) newline(stack_.size());
  out_ += bracket;
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
}

// The text goes in unchecked and counts as one value, so it has to be exactly one complete JSON
// value.
void JsonWriter::rendered(std::string_view json) {
  beforeValue();
  out_ += json;
}

// Accounts for values that reached the output by another way: the next one then gets its comma,
// and close() treats the container as filled. A container must be open.
void JsonWriter::countWritten(size_t values) { stack_.back().count += values; }

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
}

void JsonWriter::integer(int64_t value) {
  beforeValue();
  // Room enough for the longest 64-bit integers, which take 20 characters with their sign, so
  // std::to_chars cannot run out of space.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(uint64_t value) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double value) {
  beforeValue();
  appendJsonNumber(out_, value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::value(const nlohmann::json& tree) {
  using T = nlohmann::json::value_t;
  switch (tree.type()) {
    case T::object:
      beginObject();
      for (const auto& [k, v] : tree.items()) {
        key(k);
        value(v);
      }
      endObject();
      break;
    case T::array:
      beginArray();
      for (const auto& v : tree) value(v);
      endArray();
      break;
    case T::string: string(tree.get_ref<const std::string&>()); break;
    case T::boolean: boolean(tree.get<bool>()); break;
    case T::number_integer:
      // As doubles, integers beyond 2^53 may lose their last digits: 9007199254740993 is written
      // as 9007199254740992.
      numbersAsDoubles_ ? number(double(tree.get<int64_t>())) : integer(tree.get<int64_t>());
      break;
    case T::number_unsigned:
      numbersAsDoubles_ ? number(double(tree.get<uint64_t>())) : unsignedInteger(tree.get<uint64_t>());
      break;
    case T::number_float: number(tree.get<double>()); break;
    default: null(); break;
  }
}

}  // namespace pernu
