#pragma once

#include <span>
#include <string>
#include <string_view>

#include "templates/value.hpp"

namespace pernu::templates {

// The plain text form of a value, as an action prints it: strings as they are, numbers in their
// shortest form, lists as "[a b]", maps as "map[k:v]" with sorted keys, nil as "<nil>".
std::string plainText(const Value& v);

// The three print functions of the template language: operands printed in their plain text form,
// print separating two operands by a blank when neither is a string, println always separating
// them and ending with a line break.
std::string sprint(std::span<const Value> args);
std::string sprintln(std::span<const Value> args);
// Formats by the verbs %v %s %d %q %t %f %e %g %x %X %o %b %c %U %T and %%, with the flags
// "-+# 0", widths and precisions (also "*"). A verb that does not fit its operand, a missing or
// an extra operand is shown in the text, as "%!d(string=hi)", "%!d(MISSING)", "%!(EXTRA int=1)".
std::string sprintf(std::string_view format, std::span<const Value> args);

// A double in its shortest form that reads back the same, with an exponent below 1e-4 and from
// 1e6 on ("1e+06", "1.5e-05").
std::string shortestFloat(double d);

}  // namespace pernu::templates
