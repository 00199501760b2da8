#pragma once

#include <string>

namespace pernu {

// The shortest decimal digits that read back as a finite, non-zero double, and the power of ten
// of the first digit: 1500 is {"15", 3}, 0.015 is {"15", -2}.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortestDigits(double v);

// The digits with a decimal point where it belongs and no exponent: "1500", "0.015".
std::string plainForm(const ShortestDigits& d);
// The digits as d.ddd, "e", a sign and at least minExponentDigits digits: "1.5e+03", "1.5e-2".
std::string exponentForm(const ShortestDigits& d, int minExponentDigits);

}  // namespace pernu
