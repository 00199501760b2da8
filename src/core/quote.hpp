#pragma once

#include <string>
#include <string_view>

namespace pernu {

// The text in double quotes with backslash escapes for quotes, backslashes, control characters and
// bytes that are not UTF-8, as error messages, log lines and templates' %q show values.
std::string quote(std::string_view text);

}  // namespace pernu
