/*
 * Builds the quoted form in one pass: each step decodes one code point, then copies its bytes
 * unchanged or appends an escape. Where decoding yields nothing, a single byte is escaped, so the
 * scan moves on whatever the input.
 */
#include "core/quote.hpp"

#include <cstdio>

#include "core/utf8.hpp"

namespace pernu {

namespace {

// Code points shown as they are; the rest is escaped. Control characters, the line and paragraph
// separators and the byte order mark are not.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  return cp != 0x2028 && cp != 0x2029 && cp != 0xfeff;
}

void appendEscape(std::string& out, const char* format, uint32_t value) {
  // The longest format, \U with eight digits, needs 11 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(text, i, cp);
    if (n == 0) {
      appendEscape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      // Skipping just one byte lets valid text right after a bad byte survive: the bytes ff 41
      // give \xffA.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text, i, n);
        } else if (cp < 0x80) {
          appendEscape(out, "\\x%02x", cp);
        } else {
          appendEscape(out, cp > 0xffff ? "\\U%08x" : "\\u%04x", cp);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace pernu
