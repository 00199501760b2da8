/*
 * Supplies the functions that templates call by name: indexing, slicing, lengths, printing,
 * comparison and escaping. makeBuiltins fills a table that pairs an argument count and a flag for
 * further arguments with a handler, and builtinFunctions builds it once and hands out the same
 * table afterwards. Handlers receive their arguments as a span of values and return wrong types or
 * ranges as errors. They read args[0] or args[1] without checking the span, so the caller has to
 * enforce the counts in the table first. The ordering functions rest on less and equal, the
 * escaping ones on escapeInput.
 */
#include "templates/builtins.hpp"

#include <cstdio>

#include "core/utf8.hpp"
#include "templates/format.hpp"

namespace pernu::templates {

namespace {

using Args = std::span<const Value>;
using K = Value::Kind;

Result<Value> fail(std::string text) { return Error::make(std::move(text)); }

// A missing value counts as nil, so both get the same messages.
bool isNil(const Value& v) { return v.kind() == K::nil || v.kind() == K::missing; }

// An index into something of the given length; at == length only where a slice bound allows it.
Result<size_t> indexArgument(const Value& index, size_t length, bool allowLength) {
  if (isNil(index)) return Error::make("cannot index slice/array with nil");
  if (index.kind() != K::integer) return Error::make("cannot index slice/array with type " + index.typeName());
  int64_t x = index.asInt();
  // The negative case is tested first, which makes the unsigned casts exact. With length 3, the
  // index 3 passes as a slice bound but not as an element, and 4 fails as both.
  if (x < 0 || uint64_t(x) > length || (!allowLength && uint64_t(x) == length)) {
    return Error::make("index out of range: " + std::to_string(x));
  }
  return size_t(x);
}

// Applies the indexes from left to right, each to the result of the one before: index x 1 "a" is
// element 1 of x, then its member a. Without indexes the item itself comes back.
Result<Value> indexFunction(Args args) {
  Value item = args[0];
  if (isNil(item)) return fail("index of untyped nil");
  for (const auto& index : args.subspan(1)) {
    if (isNil(item)) return fail("index of nil pointer");
    switch (item.kind()) {
      case K::string: {
        auto at = indexArgument(index, item.size(), false);
        if (!at) return at.error();
        // A string is indexed by byte and gives a number: index "abc" 1 is 98. The cast keeps
        // bytes above 127 from turning negative.
        item = Value::integer(static_cast<unsigned char>(item.asString()[*at]));
        break;
      }
      case K::list:
      case K::jsonArray: {
        auto at = indexArgument(index, item.size(), false);
        if (!at) return at.error();
        item = item.element(*at);
        break;
      }
      case K::jsonObject:
        if (isNil(index)) return fail("value is nil; should be of type string");
        if (index.kind() != K::string) return fail("value has type " + index.typeName() + "; should be string");
        item = item.member(index.asString());
        // An absent member is no error in itself; it becomes nil, and only a further index into it
        // fails.
        if (item.isMissing()) item = Value::nil();
        break;
      default:
        return fail("can't index item of type " + item.typeName());
    }
  }
  return item;
}

Result<Value> sliceFunction(Args args) {
  const Value& item = args[0];
  auto indexes = args.subspan(1);
  if (isNil(item)) return fail("slice of untyped nil");
  if (indexes.size() > 3) return fail("too many slice indexes: " + std::to_string(indexes.size()));
  if (item.kind() == K::string) {
    if (indexes.size() == 3) return fail("cannot 3-index slice a string");
  } else if (!item.isList()) {
    return fail("can't slice item of type " + item.typeName());
  }
  // Start, end and upper limit, preset to the whole item: for length 5, slice x 2 leaves 2, 5, 5.
  // Each bound may equal the length, so slicing at the very end gives an empty result.
  size_t bounds[3] = {0, item.size(), item.size()};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto at = indexArgument(indexes[i], item.size(), true);
    if (!at) return at.error();
    bounds[i] = *at;
  }
  // Up to two indexes need only start against end; a third adds end against limit, so 1 3 2 fails
  // with 3 > 2. The limit is checked here but does not change the result.
  for (size_t i = 0; i + 1 < std::max<size_t>(indexes.size(), 2); ++i) {
    if (bounds[i] > bounds[i + 1]) {
      return fail("invalid slice index: " + std::to_string(bounds[i]) + " > " + std::to_string(bounds[i + 1]));
    }
  }
  // The bounds count bytes, so a cut can fall inside a multi-byte UTF-8 character.
  if (item.kind() == K::string) return Value::string(item.asString().substr(bounds[0], bounds[1] - bounds[0]));
  std::vector<Value> out;
  for (size_t i = bounds[0]; i < bounds[1]; ++i) out.push_back(item.element(i));
  // The new list keeps the type name of the item it was cut from.
  return Value::list(std::move(out), item.typeName());
}

Result<Value> lenFunction(Args args) {
  const Value& item = args[0];
  if (isNil(item)) return fail("len of nil pointer");
  switch (item.kind()) {
    case K::string:
    case K::list:
    case K::jsonArray:
    case K::jsonObject:
      return Value::integer(int64_t(item.size()));
    default:
      return fail("len of type " + item.typeName());
  }
}

// The kinds that comparisons understand; everything else compares as "other".
enum class Basic { none, boolean, integer, floating, string, other };

// Missing and nil both become none and so compare as equal; kinds not listed become other, which
// equal and less both refuse.
Basic basicKind(const Value& v) {
  switch (v.kind()) {
    case K::missing:
    case K::nil:
      return Basic::none;
    case K::boolean:
      return Basic::boolean;
    case K::integer:
      return Basic::integer;
    case K::floating:
      return Basic::floating;
    case K::string:
      return Basic::string;
    default:
      return Basic::other;
  }
}

// True when a equals at least one of the others: eq x 1 2 asks whether x is 1 or 2. It stops at
// the first match, so eq 1 1 "a" is true, while eq 1 "a" 1 meets the text first and is an error.
Result<bool> equal(const Value& a, Args others) {
  if (others.empty()) return Error::make("missing argument for comparison");
  Basic ka = basicKind(a);
  for (const auto& b : others) {
    Basic kb = basicKind(b);
    bool truth = false;
    // Nil may be compared with any kind: it equals only another nil, and the type check below is
    // not reached.
    if (ka == Basic::none || kb == Basic::none) {
      truth = ka == kb;
    } else if (ka != kb) {
      // Numbers are not converted: an integer 1 against a floating 1.0 is an error, not false.
      return Error::make("incompatible types for comparison");
    } else {
      switch (ka) {
        case Basic::boolean:
          truth = a.asBool() == b.asBool();
          break;
        case Basic::integer:
          truth = a.asInt() == b.asInt();
          break;
        case Basic::floating:
          truth = a.asDouble() == b.asDouble();
          break;
        case Basic::string:
          truth = a.asString() == b.asString();
          break;
        default:
          // Lists and objects have no equality here, so both ways out are errors; they differ only
          // in whether the message names one type or two.
          if (a.typeName() != b.typeName()) {
            return Error::make("non-comparable types " + plainText(a) + ": " + a.typeName() + ", " +
                               plainText(b) + ": " + b.typeName());
          }
          return Error::make("non-comparable type " + plainText(b) + ": " + b.typeName());
      }
    }
    if (truth) return true;
  }
  return false;
}

Result<bool> less(const Value& a, const Value& b) {
  Basic ka = basicKind(a), kb = basicKind(b);
  auto ordered = [](Basic k) { return k == Basic::integer || k == Basic::floating || k == Basic::string; };
  // Tested before the mismatch of kinds, so a boolean or nil against a number is reported as an
  // invalid type, not as incompatible ones.
  if (!ordered(ka) || !ordered(kb)) return Error::make("invalid type for comparison");
  if (ka != kb) return Error::make("incompatible types for comparison");
  switch (ka) {
    case Basic::integer:
      return a.asInt() < b.asInt();
    case Basic::floating:
      return a.asDouble() < b.asDouble();
    default:
      // Strings are ordered by byte value, so "Z" comes before "a" and "10" before "9".
      return a.asString() < b.asString();
  }
}

// Wraps a test of two values as a function of exactly two arguments; an error of the test becomes
// the error of the call.
Function comparison(std::function<Result<bool>(const Value&, const Value&)> compare) {
  return {2, false, [compare = std::move(compare)](Args args) -> Result<Value> {
            auto truth = compare(args[0], args[1]);
            if (!truth) return truth.error();
            return Value::boolean(*truth);
          }};
}

// The one string the escaping functions work on: a lone string as it is, else the operands printed.
std::string escapeInput(Args args) {
  if (args.size() == 1 && args[0].kind() == K::string) return args[0].asString();
  return sprint(args);
}

// Both quotes are replaced too, as the text may land inside a quoted attribute. Going byte by byte
// leaves UTF-8 intact, because the bytes of a multi-byte character never match these cases.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // HTML does not allow NUL, so it becomes U+FFFD, given here as its three UTF-8 bytes.
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsEscape(const std::string& s) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x80 && cp < 0xa0)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", cp);
      out += buf;
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Encodes for the query part of a URL, where + stands for a space: "a b&c" gives "a+b%26c". Each
// byte is encoded on its own, so é becomes %C3%A9.
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and c >> 4 has to stay
  // within 0 to 15 to index hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Function escaper(std::string (*escape)(const std::string&)) {
  return {0, true, [escape](Args args) -> Result<Value> { return Value::string(escape(escapeInput(args))); }};
}

Functions makeBuiltins() {
  Functions f;
  // The number is how many arguments are required, and the flag lets more follow: index takes an
  // item and any number of indexes, len exactly one value.
  f["index"] = {1, true, indexFunction};
  f["slice"] = {1, true, sliceFunction};
  f["len"] = {1, false, lenFunction};
  f["not"] = {1, false, [](Args args) -> Result<Value> { return Value::boolean(!truth(args[0])); }};
  f["print"] = {0, true, [](Args args) -> Result<Value> { return Value::string(sprint(args)); }};
  f["println"] = {0, true, [](Args args) -> Result<Value> { return Value::string(sprintln(args)); }};
  f["printf"] = {1, true, [](Args args) -> Result<Value> {
                   if (args[0].kind() != K::string) {
                     return fail("wrong type for value; expected string; got " + args[0].typeName());
                   }
                   return Value::string(sprintf(args[0].asString(), args.subspan(1)));
                 }};
  // A single argument passes the count, and it is equal that then reports the missing operand.
  f["eq"] = {1, true, [](Args args) -> Result<Value> {
               auto truth = equal(args[0], args.subspan(1));
               if (!truth) return truth.error();
               return Value::boolean(*truth);
             }};
  f["ne"] = comparison([](const Value& a, const Value& b) -> Result<bool> {
    auto truth = equal(a, std::span(&b, 1));
    if (!truth) return truth.error();
    return !*truth;
  });
  f["lt"] = comparison(less);
  f["le"] = comparison([](const Value& a, const Value& b) -> Result<bool> {
    auto lower = less(a, b);
    // An error and a plain true are both final; only a false needs the test for equality, as with
    // 2 against 2.
    if (!lower || *lower) return lower;
    return equal(a, std::span(&b, 1));
  });
  f["gt"] = comparison([](const Value& a, const Value& b) -> Result<bool> {
    auto lower = less(a, b);
    if (!lower) return lower;
    if (*lower) return false;
    auto same = equal(a, std::span(&b, 1));
    if (!same) return same;
    return !*same;
  });
  f["ge"] = comparison([](const Value& a, const Value& b) -> Result<bool> {
    auto lower = less(a, b);
    if (!lower) return lower;
    return !*lower;
  });
  f["html"] = escaper(htmlEscape);
  f["js"] = escaper(jsEscape);
  f["urlquery"] = escaper(queryEscape);
  // Templates here are given no function values, so every call names something that is not one.
  f["call"] = {1, true, [](Args args) -> Result<Value> {
                 if (isNil(args[0])) return fail("call of nil");
                 return fail("non-function of type " + args[0].typeName());
               }};
  return f;
}

}  // namespace

const Functions& builtinFunctions() {
  // Built on the first call; C++ makes this initialization happen once even when threads race for
  // it, and the table is const from then on.
  static const Functions functions = makeBuiltins();
  return functions;
}

}  // namespace pernu::templates
