/*
 * Turns template values into text, for plain output and for printf-style formats. sprintf reads
 * each directive into a Directive and passes it with its operand to format, which picks a
 * formatter by the kind of the value and has pad apply the width; plainText, sprint and sprintln
 * enter at format with the verb v and no flags. Nothing here reports an error: a verb, width or
 * operand that does not fit becomes a note in the output. Such a note prints the operand through
 * plainText again, which ends because a bare v suits the kinds that format handles.
 */
#include "templates/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/float_text.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace pernu::templates {

namespace {

// The flags, width and precision of one printf directive, such as "%-8.3f".
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: %.0f rounds to a whole number, while %f prints six
  // decimals.
  int width = -1, precision = -1;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one and widths are measured in characters.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// Pads to the width: with blanks on the left, on the right with "-", or with zeros after the sign.
std::string pad(std::string body, const Directive& directive, bool numeric) {
  size_t length = runeCount(body);
  // The width is a minimum; longer text is never cut.
  if (directive.width < 0 || length >= size_t(directive.width)) return body;
  size_t fill = size_t(directive.width) - length;
  if (directive.minus) return body + std::string(fill, ' ');
  if (!directive.zero) return std::string(fill, ' ') + body;
  // Zeros go behind the sign: -42 at width 6 has 3 places to fill and becomes -00042.
  size_t at = numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
  body.insert(at, fill, '0');
  return body;
}

std::string badVerb(char32_t verb, const Value& v) {
  std::string out = "%!";
  appendUtf8(out, verb);
  if (v.kind() == Value::Kind::nil || v.isMissing()) return out + "(<nil>)";
  return out + "(" + v.typeName() + "=" + plainText(v) + ")";
}

std::string withSign(std::string digits, bool negative, const Directive& directive) {
  if (negative) return "-" + digits;
  if (directive.plus) return "+" + digits;
  if (directive.space) return " " + digits;
  return digits;
}

std::string formatInteger(int64_t v, char32_t verb, const Directive& directive) {
  bool negative = v < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart; it gives 2^63
  // here.
  uint64_t magnitude = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  auto digitsIn = [&](int base, bool upper) {
    char buf[72];
    auto end = std::to_chars(buf, buf + sizeof buf, magnitude, base).ptr;
    std::string s(buf, end);
    if (upper) {
      for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    // For integers the precision is the least number of digits: %.5d prints 42 as 00042.
    if (directive.precision >= 0 && s.size() < size_t(directive.precision)) s.insert(0, size_t(directive.precision) - s.size(), '0');
    if (directive.precision == 0 && magnitude == 0) s.clear();
    return s;
  };
  switch (verb) {
    case 'v':
    case 'd':
      return withSign(digitsIn(10, false), negative, directive);
    case 'x':
    case 'X':
      return withSign((directive.sharp ? (verb == 'x' ? "0x" : "0X") : "") + digitsIn(16, verb == 'X'), negative, directive);
    case 'o':
      return withSign((directive.sharp ? "0" : "") + digitsIn(8, false), negative, directive);
    case 'O':
      return withSign("0o" + digitsIn(8, false), negative, directive);
    case 'b':
      return withSign(digitsIn(2, false), negative, directive);
    case 'c':
    case 'q': {
      // Numbers that are no Unicode character, such as negative ones and the surrogates 0xD800 to
      // 0xDFFF, become U+FFFD.
      uint32_t cp = v < 0 || v > 0x10ffff || (v >= 0xd800 && v < 0xe000) ? 0xfffd : uint32_t(v);
      std::string s;
      appendUtf8(s, cp);
      if (verb == 'c') return s;
      if (cp == '\'') return "'\\''";
      std::string quoted = quote(s);  // "..." with the rune escaped as needed
      // quote escapes the double quote, which needs no escape between single quotes; the three
      // quotes lose their outer two below and leave '"'.
      if (quoted == "\"\\\"\"") quoted = "\"\"\"";
      return "'" + quoted.substr(1, quoted.size() - 2) + "'";
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(magnitude));
      return buf;
    }
    default:
      return badVerb(verb, Value::integer(v));
  }
}

std::string formatFloat(double d, char32_t verb, const Directive& directive) {
  if (std::isnan(d)) return directive.plus ? "+NaN" : directive.space ? " NaN" : "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : directive.space && !directive.plus ? " Inf" : "+Inf";
  // signbit also catches -0.0, which d < 0 would miss; the digits below are made from the absolute
  // value and the sign is added last.
  bool negative = std::signbit(d);
  std::string body;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && directive.precision < 0) {
    body = shortestFloat(std::fabs(d));
    if (verb == 'G') {
      for (auto& c : body) c = c == 'e' ? 'E' : c;
    }
    return withSign(body, negative, directive);
  }
  char conversion;
  switch (verb) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      conversion = char(verb);
      break;
    case 'x': case 'X':
      conversion = verb == 'x' ? 'a' : 'A';
      break;
    default:
      return badVerb(verb, Value::floating(d));
  }
  // Without a precision the hexadecimal form keeps -1, so that C prints as many digits as the
  // exact value needs; the other verbs get 6.
  int precision = directive.precision >= 0 ? directive.precision : (verb == 'x' || verb == 'X') ? -1 : 6;
  char format[16];
  // Builds the C format in a first step: %f gives "%.*f", and %#x without a precision gives "%#a".
  std::snprintf(format, sizeof format, precision >= 0 ? "%%%s.*%c" : "%%%s%c", directive.sharp ? "#" : "", conversion);
  char buf[512];
  if (precision >= 0) {
    std::snprintf(buf, sizeof buf, format, std::min(precision, 300), std::fabs(d));
  } else {
    std::snprintf(buf, sizeof buf, format, std::fabs(d));
  }
  body = buf;
  if (conversion == 'a' || conversion == 'A') {
    // At least two exponent digits, as for the decimal forms.
    auto p = body.find_first_of("pP");
    // The letter p, a sign and one digit make three characters: 0x1p+0 becomes 0x1p+00.
    if (p != std::string::npos && body.size() - p == 3) body.insert(p + 2, "0");
  }
  return withSign(body, negative, directive);
}

std::string formatString(const std::string& s, char32_t verb, const Directive& directive) {
  switch (verb) {
    case 'v':
    case 's': {
      if (directive.precision < 0) return s;
      size_t i = 0;
      // Here the precision counts characters, not bytes. A decoded length of 0 still moves one
      // byte on, so the loop ends.
      for (int n = 0; i < s.size() && n < directive.precision; ++n) {
        uint32_t cp;
        size_t len = decodeUtf8(s, i, cp);
        i += len ? len : 1;
      }
      return s.substr(0, i);
    }
    case 'q':
      // Backquotes allow no escapes, so they are used only if quote would leave the text as it is.
      if (directive.sharp && s.find_first_of("`\r\n\x7f") == std::string::npos &&
          quote(s) == "\"" + s + "\"" ) {
        return "`" + s + "`";
      }
      return quote(s);
    case 'x':
    case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* digits = verb == 'x' ? lower : upper;
      std::string out = directive.sharp ? (verb == 'x' ? "0x" : "0X") : "";
      for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      return out;
    }
    default:
      return badVerb(verb, Value::string(s));
  }
}

// Declared ahead because formatComposite and format call each other for nested values.
std::string format(const Value& v, char32_t verb, const Directive& directive);

// Lists and maps are printed element by element with the same verb and flags.
std::string formatComposite(const Value& v, char32_t verb, const Directive& directive) {
  // The width applies to each element and not to the brackets: %3d prints the list of 1 and 2 as [
  // 1   2].
  std::string out;
  if (v.kind() == Value::Kind::jsonObject) {
    out = "map[";
    bool first = true;
    for (const auto& key : v.keys()) {
      if (!first) out += ' ';
      first = false;
      out += format(Value::string(key), verb, directive) + ":" + format(v.member(key), verb, directive);
    }
  } else {
    out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += format(v.element(i), verb, directive);
    }
  }
  return out + "]";
}

std::string format(const Value& v, char32_t verb, const Directive& directive) {
  if (verb == 'T') return pad(v.typeName(), directive, false);
  switch (v.kind()) {
    case Value::Kind::missing:
      return verb == 'v' ? pad("<no value>", directive, false) : badVerb(verb, v);
    case Value::Kind::nil:
      return verb == 'v' ? pad("<nil>", directive, false) : badVerb(verb, v);
    case Value::Kind::boolean:
      if (verb != 'v' && verb != 't') return badVerb(verb, v);
      return pad(v.asBool() ? "true" : "false", directive, false);
    case Value::Kind::integer:
      // With c a leading minus is the character itself and not a sign, so zeros go before it: %03c
      // of 45 gives 00-.
      return pad(formatInteger(v.asInt(), verb, directive), directive, verb != 'c' && verb != 'q' && verb != 'U');
    case Value::Kind::floating:
      return pad(formatFloat(v.asDouble(), verb, directive), directive, true);
    case Value::Kind::string:
      return pad(formatString(v.asString(), verb, directive), directive, false);
    case Value::Kind::list:
    case Value::Kind::jsonArray:
    case Value::Kind::jsonObject:
      return formatComposite(v, verb, directive);
    case Value::Kind::host:
      if (verb != 'v' && verb != 's') return badVerb(verb, v);
      return pad(v.asHost().text(), directive, false);
  }
  return "";
}

bool isString(const Value& v) { return v.kind() == Value::Kind::string; }

}  // namespace

std::string shortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  auto digits = shortestDigits(d);
  // The exponent is that of the first digit: 100000 stays plain, 1000000 becomes 1e+06 and 0.00001
  // becomes 1e-05.
  return digits.exponent < -4 || digits.exponent >= 6 ? exponentForm(digits, 2) : plainForm(digits);
}

std::string plainText(const Value& v) { return format(v, 'v', Directive{}); }

std::string sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The operands 1, 2, "a", 3 give 1 2a3.
    if (i > 0 && !isString(args[i]) && !isString(args[i - 1])) out += ' ';
    out += plainText(args[i]);
  }
  return out;
}

std::string sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += plainText(args[i]);
  }
  return out + "\n";
}

std::string sprintf(std::string_view fmt, std::span<const Value> args) {
  std::string out;
  size_t argNum = 0;
  size_t i = 0;
  // A width or precision given by an operand ("*").
  auto starArgument = [&](int& into, bool& bad) {
    if (argNum < args.size() && args[argNum].kind() == Value::Kind::integer &&
        std::llabs(args[argNum].asInt()) <= 1000000) {
      into = int(args[argNum].asInt());
    } else {
      bad = true;
    }
    // Counted even if it does not fit, so that the verb still gets the operand after it.
    ++argNum;
  };
  while (i < fmt.size()) {
    size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, percent - i));
    i = percent + 1;
    Directive directive;
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      // The minus flag beats the zero flag in either order: %-05d and %0-5d both fill with blanks
      // on the right.
      if (c == '-') directive.minus = true, directive.zero = false;
      else if (c == '+') directive.plus = true;
      else if (c == '#') directive.sharp = true;
      else if (c == ' ') directive.space = true;
      else if (c == '0') directive.zero = !directive.minus;
      else break;
    }
    bool badWidth = false, badPrecision = false;
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      starArgument(directive.width, badWidth);
      // A negative operand asks for left alignment: -5 with 42 gives 42 and three blanks.
      if (directive.width < 0) {
        directive.minus = true;
        directive.zero = false;
        directive.width = -directive.width;
      }
    } else {
      for (; i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])); ++i) {
        // max turns the unset -1 into 0 before the first digit; the cap on each round keeps the
        // product within int.
        directive.width = std::min(std::max(directive.width, 0) * 10 + (fmt[i] - '0'), 1000000);
      }
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        starArgument(directive.precision, badPrecision);
        if (directive.precision < 0) directive.precision = -1, badPrecision = true;
      } else {
        // A dot without digits means precision 0, as in %.f.
        directive.precision = 0;
        for (; i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])); ++i) {
          directive.precision = std::min(directive.precision * 10 + (fmt[i] - '0'), 1000000);
        }
      }
    }
    if (badWidth) out += "%!(BADWIDTH)";
    if (badPrecision) out += "%!(BADPREC)";
    // The format ended inside a directive: "50%" gives 50%!(NOVERB).
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    uint32_t verb = static_cast<unsigned char>(fmt[i]);
    size_t length = decodeUtf8(fmt, i, verb);
    i += length ? length : 1;
    // %% takes no operand, and flags or a width before the second sign are dropped.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      appendUtf8(out, verb);
      out += "(MISSING)";
      continue;
    }
    out += format(args[argNum++], verb, directive);
  }
  // argNum may lie past the end after a missing "*" operand, so only true leftovers are listed.
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      const Value& v = args[k];
      out += v.kind() == Value::Kind::nil ? "<nil>" : v.typeName() + "=" + plainText(v);
    }
    out += ")";
  }
  return out;
}

}  // namespace pernu::templates
