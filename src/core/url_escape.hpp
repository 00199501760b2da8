#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pernu {

// The text escaped as one URL path segment: every byte that cannot stand for itself there (all
// but letters, digits, "-._~", "!$&'()*+,;=", ":" and "@") percent-encoded with upper-case hex
// digits ("a/b c" gives "a%2Fb%20c", "t#1" gives "t%231").
std::string pathEscape(std::string_view text);
// The text escaped as one query-string component (form encoding): a blank becomes "+", every
// other byte but letters, digits and "-._~" is percent-encoded ("a,b c" gives "a%2Cb+c").
std::string queryEscape(std::string_view text);

// Percent-decoding of a path ("+" kept) or a query component ("+" is a space); nullopt for a bad
// escape.
std::optional<std::string> unescapePath(std::string_view text);
std::optional<std::string> unescapeQuery(std::string_view text);

}  // namespace pernu
