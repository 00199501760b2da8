/*
 * Splits a double into sign, digits and decimal exponent with std::to_chars, and lays those parts
 * out again either plainly or with an exponent.
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace pernu {

ShortestDigits shortestDigits(double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value: 1500
  // becomes "1.5e+03", split below into "15" and 3.
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view text(buf, size_t(end - buf));
  ShortestDigits d;
  if (text.starts_with('-')) {
    d.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

std::string plainForm(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  // For 0.015 the exponent -2 puts one zero between the point and "15".
  if (d.exponent < 0) return out + "0." + std::string(size_t(-d.exponent - 1), '0') + d.digits;
  size_t whole = size_t(d.exponent) + 1;
  // 1500 has 4 whole places but 2 digits, so two zeros are added; 15.25 has 2 whole places and is
  // split after "15".
  if (d.digits.size() <= whole) return out + d.digits + std::string(whole - d.digits.size(), '0');
  return out + d.digits.substr(0, whole) + "." + d.digits.substr(whole);
}

std::string exponentForm(const ShortestDigits& d, int minExponentDigits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exponent < 0 ? "e-" : "e+";
  std::string magnitude = std::to_string(std::abs(d.exponent));
  if (int(magnitude.size()) < minExponentDigits) magnitude.insert(0, size_t(minExponentDigits) - magnitude.size(), '0');
  return out + magnitude;
}

}  // namespace pernu
