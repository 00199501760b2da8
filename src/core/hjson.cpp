/*
 * Reads Hjson text into a JSON value and writes a JSON value as Hjson. The reader is a recursive
 * descent parser that holds one current character, and its methods leave that character just past
 * what they consumed. Syntax errors travel as a thrown Failure, which root() catches and turns
 * into an Error. The writer walks the value recursively and gives each string the lightest quoting
 * that its content allows, using tests that mirror where the reader ends an unquoted value.
 */
#include "core/hjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/float_text.hpp"
#include "core/utf8.hpp"

namespace pernu {

namespace {

using json = nlohmann::json;

// Deeper documents are refused rather than risk the stack.
constexpr int kMaxDepth = 1000;

bool isPunctuator(unsigned char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A quoteless value that is exactly a number: digits without leading zeros, an optional fraction
// and exponent, then only blanks.
std::optional<double> quotelessNumber(std::string_view text) {
  size_t i = 0;
  auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  if (i < text.size() && text[i] == '-') ++i;
  // Counts zeros before the first other digit. After the correction below, "0" and "0.5" give 0,
  // "05" and "00" give 1, and text without whole digits, such as "-" or ".5", gives -1; only 0 is
  // accepted.
  int leadingZeros = 0;
  bool testLeading = true;
  for (; digit(); ++i) {
    if (testLeading) {
      if (text[i] == '0') {
        ++leadingZeros;
      } else {
        testLeading = false;
      }
    }
  }
  if (testLeading) --leadingZeros;  // a single 0 is allowed
  if (i < text.size() && text[i] == '.') {
    for (++i; digit(); ++i) {
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; digit(); ++i) {
    }
  }
  size_t end = i;
  for (; i < text.size() && static_cast<unsigned char>(text[i]) <= ' '; ++i) {
  }
  if (i < text.size() || leadingZeros != 0) return std::nullopt;
  std::string number(text.substr(0, end));
  // The forms strtod would take but a number may not be written in.
  if (number.empty() || number == "-" || number.back() == 'e' || number.back() == 'E' || number.back() == '+' ||
      number.back() == '-' || number.front() == '.' || (number.size() > 1 && number[0] == '-' && number[1] == '.')) {
    return std::nullopt;
  }
  char* stop = nullptr;
  double d = std::strtod(number.c_str(), &stop);
  // A number too large for a double, such as 1e999, is refused here, and the caller then keeps it
  // as text.
  if (stop != number.c_str() + number.size() || std::isinf(d) || std::isnan(d)) return std::nullopt;
  return d;
}

// Thrown by Parser::fail() and caught in root(), so it does not leave the parser.
struct Failure {
  std::string message;
};

// Keeps the current character in ch_ and the index after it in at_, so peek(0) is the character
// that follows. A ch_ of 0 means the end of the text, and the loops stop on it.
class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  Result<json> root() {
    reset();
    white();
    try {
      // An opening brace or bracket settles the form of the document, so an error inside it is
      // final and no other reading is tried.
      if (ch_ == '{') return trailing(readObject(false, 0));
      if (ch_ == '[') return trailing(readArray(0));
    } catch (const Failure& f) {
      return Error::make(f.message);
    }
    // "a: 1" succeeds as an object without braces. "hello" fails there for want of a colon and is
    // read again from the start as a single value.
    Error objectError;
    try {
      return trailing(readObject(true, 0));
    } catch (const Failure& f) {
      objectError = Error::make(f.message);
    }
    // Not an object without braces: perhaps a single value.
    reset();
    try {
      return trailing(readValue(0));
    } catch (const Failure&) {
      // When both readings fail, the object's error is the one reported.
      return objectError;
    }
  }

 private:
  void reset() {
    at_ = 0;
    ch_ = ' ';
  }

  bool next() {
    if (at_ < data_.size()) {
      ch_ = static_cast<unsigned char>(data_[at_++]);
      return true;
    }
    ch_ = 0;
    return false;
  }

  unsigned char peek(long offset) const {
    long pos = long(at_) + offset;
    return pos >= 0 && size_t(pos) < data_.size() ? static_cast<unsigned char>(data_[size_t(pos)]) : 0;
  }

  // Counts back from the current character to find line and column, and adds up to 20 bytes of the
  // text to the message. It throws, so callers need no return after it.
  [[noreturn]] void fail(const std::string& message) const {
    size_t col = 0, line = 1;
    long i = long(at_) - 1;
    for (; i > 0 && data_[size_t(i)] != '\n'; --i) ++col;
    for (; i > 0; --i) {
      if (data_[size_t(i)] == '\n') ++line;
    }
    size_t from = at_ - col;
    size_t to = std::min(from + 20, data_.size());
    throw Failure{message + " at line " + std::to_string(line) + "," + std::to_string(col) + " >>> " +
                  std::string(data_.substr(from, to - from))};
  }

  json trailing(json value) {
    white();
    if (ch_ > 0) fail("Syntax error, found trailing characters");
    return value;
  }

  // Skips blanks and comments until neither is left, as one may follow the other. A block comment
  // that is not closed runs to the end of the text.
  void white() {
    while (ch_ > 0) {
      while (ch_ > 0 && ch_ <= ' ') next();
      if (ch_ == '#' || (ch_ == '/' && peek(0) == '/')) {
        while (ch_ > 0 && ch_ != '\n') next();
      } else if (ch_ == '/' && peek(0) == '*') {
        next();
        next();
        while (ch_ > 0 && !(ch_ == '*' && peek(0) == '/')) next();
        if (ch_ > 0) {
          next();
          next();
        }
      } else {
        break;
      }
    }
  }

  json readValue(int depth) {
    // Depth grows by one for each object or array entered through here, which bounds the recursion
    // between this method and the two container readers.
    if (depth > kMaxDepth) fail("Nesting too deep");
    white();
    switch (ch_) {
      case '{':
        return readObject(false, depth + 1);
      case '[':
        return readArray(depth + 1);
      case '"':
      case '\'':
        return readString(true);
      default:
        return readQuoteless();
    }
  }

  // Reads members up to the closing brace, or up to the end of the text when withoutBraces is set.
  // A comma between members is optional, because a line break already ends an unquoted value.
  json readObject(bool withoutBraces, int depth) {
    json object = json::object();
    if (!withoutBraces) next();
    white();
    if (ch_ == '}' && !withoutBraces) {
      next();
      return object;
    }
    while (ch_ > 0) {
      std::string key = readKeyName();
      white();
      if (ch_ != ':') fail(std::string("Expected ':' instead of '") + char(ch_) + "'");
      next();
      // A repeated key replaces the earlier value.
      object[key] = readValue(depth);
      white();
      if (ch_ == ',') {
        next();
        white();
      }
      if (ch_ == '}' && !withoutBraces) {
        next();
        return object;
      }
      white();
    }
    // The end of the text is the normal end here, so a text of blanks and comments alone becomes
    // an empty object.
    if (withoutBraces) return object;
    fail("End of input while parsing an object (did you forget a closing '}'?)");
  }

  json readArray(int depth) {
    json array = json::array();
    next();
    white();
    if (ch_ == ']') {
      next();
      return array;
    }
    // As in objects, the comma is optional and may also stand before the closing bracket.
    while (ch_ > 0) {
      array.push_back(readValue(depth));
      white();
      if (ch_ == ',') {
        next();
        white();
      }
      if (ch_ == ']') {
        next();
        return array;
      }
      white();
    }
    fail("End of input while parsing an array (did you forget a closing ']'?)");
  }

  std::string readKeyName() {
    if (ch_ == '"' || ch_ == '\'') return readString(false).get<std::string>();
    std::string name;
    size_t start = at_;
    // The length of the name when the first blank was met, or -1. "a :" is accepted because
    // nothing was added after the blank; "a b:" has a blank at 1 but a length of 2 and fails.
    long space = -1;
    for (;;) {
      if (ch_ == ':') {
        if (name.empty()) fail("Found ':' but no key name (for an empty key name use quotes)");
        if (space >= 0 && size_t(space) != name.size()) {
          // Moves the position back so that the error points at the blank and not at the colon.
          at_ = start + size_t(space);
          fail("Found whitespace in your key name (use quotes to include)");
        }
        return name;
      }
      if (ch_ <= ' ') {
        if (ch_ == 0) fail("Found EOF while looking for a key name (check your syntax)");
        if (space < 0) space = long(name.size());
      } else {
        if (isPunctuator(ch_)) {
          fail(std::string("Found '") + char(ch_) +
               "' where a key name was expected (check your syntax or use quotes if the key name includes {}[],: "
               "or whitespace)");
        }
        name += char(ch_);
      }
      next();
    }
  }

  // The four hex digits after "\\u", the last one becoming the current character.
  uint32_t readHex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      next();
      int hex = hexDigitValue(char(ch_));
      if (hex < 0) fail(std::string("Bad \\u char ") + char(ch_));
      code = code * 16 + uint32_t(hex);
    }
    return code;
  }

  // The four hex digits from offset on, without reading them; none (0) when they are not.
  uint32_t peekHex4(long offset) const {
    uint32_t code = 0;
    for (long i = 0; i < 4; ++i) {
      int hex = hexDigitValue(char(peek(offset + i)));
      if (hex < 0) return 0;
      code = code * 16 + uint32_t(hex);
    }
    return code;
  }

  // Reads a string up to the same quote character that opened it. Keys pass false for
  // allowMultiline, so ''' has no special meaning in them.
  json readString(bool allowMultiline) {
    std::string s;
    unsigned char exit = ch_;
    while (next()) {
      if (ch_ == exit) {
        next();
        // Two single quotes with nothing between them look like an empty string; a third one right
        // after them opens a multiline string instead.
        if (allowMultiline && exit == '\'' && ch_ == '\'' && s.empty()) {
          next();
          return readMultiline();
        }
        return s;
      }
      if (ch_ == '\\') {
        next();
        if (ch_ == 'u') {
          // The last hex digit is now the current character, so peek(0) and peek(1) look at a
          // possible second escape.
          uint32_t code = readHex4();
          // A high surrogate followed by the escape of a low one is one character, as in JSON;
          // any other surrogate is no character.
          if (code >= 0xd800 && code < 0xdc00 && peek(0) == '\\' && peek(1) == 'u') {
            // Only looked at, not consumed: if it is no low surrogate, the next round of the loop
            // reads it as an escape of its own.
            uint32_t low = peekHex4(2);
            if (low >= 0xdc00 && low < 0xe000) {
              next();
              next();
              readHex4();
              code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
          }
          appendUtf8(s, code >= 0xd800 && code < 0xe000 ? 0xfffd : code);
        } else if (ch_ == '"' || ch_ == '\'' || ch_ == '\\' || ch_ == '/') {
          s += char(ch_);
        } else if (ch_ == 'b') {
          s += '\b';
        } else if (ch_ == 'f') {
          s += '\f';
        } else if (ch_ == 'n') {
          s += '\n';
        } else if (ch_ == 'r') {
          s += '\r';
        } else if (ch_ == 't') {
          s += '\t';
        } else {
          fail(std::string("Bad escape \\") + char(ch_));
        }
      } else if (ch_ == '\n' || ch_ == '\r') {
        fail("Bad string containing newline");
      } else {
        s += char(ch_);
      }
    }
    fail("Bad string");
  }

  // After the opening '''; lines lose as much leading white space as the ''' was indented.
  json readMultiline() {
    size_t indent = 0;
    for (;;) {
      // The current character is at offset -1 and the three quotes at -4 to -2, so -5 is the one
      // before them. All characters back to the line break count, a key on the same line included.
      unsigned char c = peek(-long(indent) - 5);
      if (c == 0 || c == '\n') break;
      ++indent;
    }
    auto skipIndent = [&] {
      size_t left = indent;
      // Stops at a line feed, so a blank line keeps its own line break, and takes fewer characters
      // when the line is indented less.
      while (ch_ > 0 && ch_ <= ' ' && ch_ != '\n' && left > 0) {
        --left;
        next();
      }
    };
    while (ch_ > 0 && ch_ <= ' ' && ch_ != '\n') next();
    // A line break straight after the opening quotes is not part of the text.
    if (ch_ == '\n') {
      next();
      skipIndent();
    }
    std::string s;
    bool lastLineFeed = false;
    int quotes = 0;
    for (;;) {
      if (ch_ == 0) fail("Bad multiline string");
      if (ch_ == '\'') {
        ++quotes;
        next();
        if (quotes == 3) {
          // The line break before the closing quotes is dropped, so they can stand on a line of
          // their own.
          if (lastLineFeed) s.pop_back();
          return s;
        }
        continue;
      }
      // Fewer than three quotes in a row were ordinary text and are added back before the
      // character that followed them.
      for (; quotes > 0; --quotes) {
        s += '\'';
        lastLineFeed = false;
      }
      if (ch_ == '\n') {
        s += '\n';
        lastLineFeed = true;
        next();
        skipIndent();
      } else {
        if (ch_ != '\r') {
          s += char(ch_);
          lastLineFeed = false;
        }
        next();
      }
    }
  }

  // Reads a value without quotes. At each character that could end it, the text so far is tried as
  // false, null, true or a number; if it is none of these, reading goes on and the character
  // becomes part of the string. So "5, 6" stops at the comma with 5, while "5 apples, pears" is
  // one string up to the end of the line.
  json readQuoteless() {
    if (isPunctuator(ch_)) {
      fail(std::string("Found a punctuator character '") + char(ch_) +
           "' when expecting a quoteless string (check your syntax)");
    }
    unsigned char first = ch_;
    std::string value(1, char(ch_));
    for (;;) {
      next();
      bool endOfLine = ch_ == '\r' || ch_ == '\n' || ch_ == 0;
      if (endOfLine || ch_ == ',' || ch_ == '}' || ch_ == ']' || ch_ == '#' ||
          (ch_ == '/' && (peek(0) == '/' || peek(0) == '*'))) {
        std::string_view trimmed = trimSpace(value);
        if (first == 'f' && trimmed == "false") return false;
        if (first == 'n' && trimmed == "null") return nullptr;
        if (first == 't' && trimmed == "true") return true;
        if (first == '-' || (first >= '0' && first <= '9')) {
          if (auto number = quotelessNumber(value)) return *number;
        }
        // Only the end of the line ends a string. The line break stays current for the caller's
        // white() to skip.
        if (endOfLine) return std::string(trimmed);
      }
      value += char(ch_);
    }
  }

  std::string_view data_;
  size_t at_ = 0;
  unsigned char ch_ = ' ';
};

}  // namespace

Result<json> parseHjson(std::string_view text) { return Parser(text).root(); }

namespace {

// Code points that are never written as they are.
bool special(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x600 && cp <= 0x604) || cp == 0x70f ||
         cp == 0x17b4 || cp == 0x17b5 || (cp >= 0x200c && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff0 && cp <= 0xffff);
}

// Calls f with each code point (U+FFFD for a byte that is not UTF-8).
template <class F>
void forEachCodePoint(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      cp = 0xfffd;
      // Steps over a single byte, so decoding resumes at the next one and the loop advances on bad
      // input.
      n = 1;
    }
    f(cp);
    i += n;
  }
}

// The flag lets tabs and line breaks pass, since a multiline string can hold them as they are.
bool anySpecial(std::string_view s, bool allowTabsAndLineBreaks) {
  bool found = false;
  forEachCodePoint(s, [&](uint32_t cp) {
    if (allowTabsAndLineBreaks && (cp == '\t' || cp == '\n' || cp == '\r')) return;
    found = found || special(cp);
  });
  return found;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Text that a reader would not give back as this string when written without quotes.
bool needsQuotes(std::string_view s) {
  // The string must not be empty, as front() and back() need a character; the caller writes an
  // empty one as "" beforehand.
  if (isSpace(s.front()) || isSpace(s.back())) return true;
  for (std::string_view start : {"\"", "'", "#", "/*", "//", "{", "}", "[", "]", ":", ","}) {
    if (s.substr(0, start.size()) == start) return true;
  }
  if (anySpecial(s, false)) return true;
  // A number, or true, false or null, followed by nothing or by what ends a value.
  auto endsValue = [](std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && isSpace(static_cast<unsigned char>(rest[i]))) ++i;
    rest.remove_prefix(i);
    // These are the marks at which readQuoteless() tries a constant or number. "true, sir"
    // therefore needs quotes, while "truest" does not.
    return rest.empty() || rest[0] == ',' || rest[0] == ']' || rest[0] == '}' || rest[0] == '#' ||
           rest.substr(0, 2) == "//" || rest.substr(0, 2) == "/*";
  };
  for (std::string_view word : {"true", "false", "null"}) {
    if (s.substr(0, word.size()) == word && endsValue(s.substr(word.size()))) return true;
  }
  size_t i = 0;
  if (s[0] == '-') ++i;
  size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits) return false;
  // "007" can stay bare because quotelessNumber() refuses it and the reader keeps it as a string.
  if (s[digits] == '0' && i - digits > 1) return false;  // leading zeros: not a number
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == expDigits) return false;  // "1e" is not a number
  }
  // "5 # x" would be read as the number 5 and needs quotes; "5 apples" would not.
  return endsValue(s.substr(i));
}

std::string escaped(std::string_view s) {
  std::string out;
  forEachCodePoint(s, [&](uint32_t cp) {
    switch (cp) {
      case '\b': out += "\\b"; return;
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\f': out += "\\f"; return;
      case '\r': out += "\\r"; return;
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      default:
        if (special(cp)) {
          char buf[8];
          // Special code points go no higher than 0xffff, so four hex digits are enough and the 6
          // characters with their terminator fit the buffer.
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          appendUtf8(out, cp);
        }
    }
  });
  return out;
}

// The shorter of the plain and the exponent form; the plain one when they are as long.
std::string numberText(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  // Catches negative zero as well, and together with the line above keeps shortestDigits() to the
  // finite, non-zero values it is meant for.
  if (d == 0) return "0";
  auto digits = shortestDigits(d);
  std::string plain = plainForm(digits), exponent = exponentForm(digits, 2);
  // 10000 stays plain because "1e+04" is as long, while 100000 becomes "1e+05".
  return exponent.size() < plain.size() ? exponent : plain;
}

// Appends to out while indent_ holds the level of the members being written. Each value writes its
// own separator, so a container or multiline string can start on a new line instead of leaving a
// blank after the colon.
class Writer {
 public:
  std::string out;

  void value(const json& v, bool noIndent, const char* separator, bool isRoot) {
    switch (v.type()) {
      case json::value_t::array:
      case json::value_t::object: {
        bool object = v.is_object();
        if (v.empty()) {
          out += separator;
          out += object ? "{}" : "[]";
          return;
        }
        int outer = indent_++;
        // A container that is a member puts its bracket on a new line, level with its key. The
        // root and array elements are already in place and stay on the current line.
        if (!noIndent) {
          newline(outer);
        } else {
          out += separator;
        }
        out += object ? '{' : '[';
        if (object) {
          for (const auto& [key, member] : v.items()) {
            newline(indent_);
            out += name(key) + ":";
            value(member, false, " ", false);
          }
        } else {
          for (const auto& element : v) {
            newline(indent_);
            // The line break before an element is already written, so it gets no separator and no
            // line break of its own.
            value(element, true, "", false);
          }
        }
        newline(outer);
        out += object ? '}' : ']';
        // Restores the level for the siblings that follow.
        indent_ = outer;
        return;
      }
      case json::value_t::string:
        string(v.get_ref<const std::string&>(), separator, isRoot);
        return;
      case json::value_t::boolean:
        out += separator;
        out += v.get<bool>() ? "true" : "false";
        return;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        out += separator + numberText(v.get<double>());
        return;
      default:
        out += separator;
        out += "null";
    }
  }

 private:
  void newline(int level) {
    out += '\n';
    out.append(size_t(level) * 2, ' ');
  }

  static std::string name(const std::string& key) {
    if (key.empty()) return "\"\"";
    // Covers the characters at which readKeyName() would stop or fail, and the comment openings,
    // which white() would skip before a key.
    bool quote = anySpecial(key, false) || key.find_first_of(",{[}] \t\n\r\v\f:#\"'") != std::string::npos ||
                 key.find("//") != std::string::npos || key.find("/*") != std::string::npos;
    return quote ? "\"" + escaped(key) + "\"" : key;
  }

  // Tries the forms from lightest to heaviest: bare, plain double quotes, then either double
  // quotes with escapes or a ''' string.
  void string(const std::string& s, const char* separator, bool isRoot) {
    out += separator;
    if (s.empty()) {
      out += "\"\"";
      return;
    }
    if (!needsQuotes(s)) {
      out += s;
      return;
    }
    // Without a backslash, a double quote or a special character, the text can go between double
    // quotes unchanged.
    bool escapes = anySpecial(s, false) || s.find_first_of("\\\"") != std::string::npos;
    if (!escapes) {
      out += "\"" + s + "\"";
      return;
    }
    bool allSpace = std::all_of(s.begin(), s.end(), [](char c) { return isSpace(static_cast<unsigned char>(c)); });
    // These cases rule out the ''' form: ''' inside the text would close it early, and control
    // characters other than tabs and line breaks need escapes.
    if (isRoot || allSpace || s.find("'''") != std::string::npos || anySpecial(s, true)) {
      out += "\"" + escaped(s) + "\"";
      return;
    }
    // Between ''': as it is on one line, else one line each, indented one level deeper.
    if (s.find('\n') == std::string::npos) {
      out += "'''" + s + "'''";
      return;
    }
    // Takes back the separator written above, so no blank is left after the colon before the line
    // break.
    out.resize(out.size() - std::strlen(separator));
    newline(indent_ + 1);
    out += "'''";
    size_t start = 0;
    for (;;) {
      size_t end = s.find('\n', start);
      std::string_view line(s.data() + start, (end == std::string::npos ? s.size() : end) - start);
      // Text lines are indented as far as the opening quotes, which is what readMultiline() strips
      // again; empty lines get no indent.
      newline(line.empty() ? 0 : indent_ + 1);
      out += line;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // This line break is not part of the text, as the reader drops the one before the closing
    // quotes. A text that ends in a line feed has an empty last line above it and so keeps its
    // own.
    newline(indent_ + 1);
    out += "'''";
  }

  int indent_ = 0;
};

}  // namespace

std::string toHjson(const json& value) {
  Writer w;
  w.value(value, true, "", true);
  // A member of a local object is not moved on return by itself, so the move avoids copying the
  // whole text.
  return std::move(w.out);
}

}  // namespace pernu
