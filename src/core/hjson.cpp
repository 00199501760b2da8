#include "core/hjson.hpp"

#include <charconv>
#include <cmath>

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
  if (stop != number.c_str() + number.size() || std::isinf(d) || std::isnan(d)) return std::nullopt;
  return d;
}

struct Failure {
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  Result<json> root() {
    reset();
    white();
    try {
      if (ch_ == '{') return trailing(readObject(false, 0));
      if (ch_ == '[') return trailing(readArray(0));
    } catch (const Failure& f) {
      return Error::make(f.message);
    }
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
    long space = -1;
    for (;;) {
      if (ch_ == ':') {
        if (name.empty()) fail("Found ':' but no key name (for an empty key name use quotes)");
        if (space >= 0 && size_t(space) != name.size()) {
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

  json readString(bool allowMultiline) {
    std::string s;
    unsigned char exit = ch_;
    while (next()) {
      if (ch_ == exit) {
        next();
        if (allowMultiline && exit == '\'' && ch_ == '\'' && s.empty()) {
          next();
          return readMultiline();
        }
        return s;
      }
      if (ch_ == '\\') {
        next();
        if (ch_ == 'u') {
          uint32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            next();
            int hex = hexDigitValue(char(ch_));
            if (hex < 0) fail(std::string("Bad \\u char ") + char(ch_));
            code = code * 16 + uint32_t(hex);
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
      unsigned char c = peek(-long(indent) - 5);
      if (c == 0 || c == '\n') break;
      ++indent;
    }
    auto skipIndent = [&] {
      size_t left = indent;
      while (ch_ > 0 && ch_ <= ' ' && ch_ != '\n' && left > 0) {
        --left;
        next();
      }
    };
    while (ch_ > 0 && ch_ <= ' ' && ch_ != '\n') next();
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
          if (lastLineFeed) s.pop_back();
          return s;
        }
        continue;
      }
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

}  // namespace pernu
