#pragma once

#include <string>
#include <string_view>

namespace pernu {

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as error messages and log lines show user-supplied values.
std::string quote(std::string_view text);

}  // namespace pernu
