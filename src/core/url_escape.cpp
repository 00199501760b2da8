#include "core/url_escape.hpp"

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
  for (unsigned char c : text) {
    bool keep = unreserved(c) || std::string_view("$&+,:;=@").find(char(c)) != std::string_view::npos;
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

}  // namespace pernu
