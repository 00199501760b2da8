/*
 * Escapes bytes into percent form for path segments and query components, and reverses it. Both
 * encoders keep the unreserved characters and differ in what else they let through and in how they
 * write a blank. Both decoders share one loop, where a flag decides whether a plus sign is a
 * space.
 */
#include "core/url_escape.hpp"

#include "core/utf8.hpp"

namespace pernu {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string pathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps the shift in appendPercent from giving a negative index: byte
  // 0xC3 becomes %C3.
  for (unsigned char c : text) {
    bool keep = unreserved(c) || std::string_view("!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
    if (keep) out += char(c);
    else appendPercent(out, c);
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) out += char(c);
    else if (c == ' ') out += '+';
    else appendPercent(out, c);
  }
  return out;
}

static std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects
      // it. Decoded bytes are not scanned again, so "%252F" gives "%2F".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescapePath(std::string_view text) { return unescape(text, false); }
std::optional<std::string> unescapeQuery(std::string_view text) { return unescape(text, true); }

}  // namespace pernu
