#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pernu {

// The length of the valid UTF-8 sequence at s[i] (its code point in cp), or 0 when it is not valid
// (overlong forms, surrogates and values beyond U+10FFFF included).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// The text without the ASCII white space around it.
std::string trimSpace(std::string_view text);

// Whether the whole text is valid UTF-8.
bool validUtf8(std::string_view s);

// Appends the code point in UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

// Unicode lower case of UTF-8 text; bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(std::string_view text);

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);

}  // namespace pernu
