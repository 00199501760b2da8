#include "storage/memory/snapshot_split.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "storage/simdjson_view.hpp"

namespace pernu {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool readByEntry(std::string_view member) { return member == "deviceConfig" || member == "folderDeviceSummary"; }

// The closing quote of a string whose text starts at p; nullptr when it does not end before `end`.
// Configuration texts are most of a large document: sixteen bytes are looked at a time. (Finding
// every escape of 64 bytes at once, without a branch each, measured no faster: the scan waits on
// memory.)
const char* stringEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned found = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash))));
    if (found == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(found);
    if (*p == '"') return p;
    if (end - p < 2) return nullptr;  // what the backslash escapes is in the next window
    p += 2;
  }
#endif
  for (bool escaped = false; p < end; ++p) {
    if (escaped) {
      escaped = false;
    } else if (*p == '"') {
      return p;
    } else {
      escaped = *p == '\\';
    }
  }
  return nullptr;
}

bool endsScalar(char c) { return isSpace(c) || c == ',' || c == '}' || c == ']'; }

// Where the value starting at p ends; nullptr when it does not end before `end` (a number or word
// that reaches `end` ends there only when `last`).
const char* valueEnd(const char* p, const char* end, bool last) {
  if (*p == '"') {
    const char* q = stringEnd(p + 1, end);
    return q ? q + 1 : nullptr;
  }
  if (*p == '{' || *p == '[') {
    size_t depth = 0;
    for (; p < end; ++p) {
      char c = *p;
      if (c == '"') {
        if (!(p = stringEnd(p + 1, end))) return nullptr;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
    }
    return nullptr;
  }
  while (p < end && !endsScalar(*p)) ++p;
  return p < end || last ? p : nullptr;
}

// A key's text without its escapes (rare in a snapshot: the parser of a one-string document).
Result<std::string> unescapedKey(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    if (!simdjson::validate_utf8(inner.data(), inner.size())) return simdjsonError(simdjson::UTF8_ERROR);
    for (char c : inner) {
      if (static_cast<unsigned char>(c) < 0x20) return simdjsonError(simdjson::UNESCAPED_CHARS);
    }
    return std::string(inner);
  }
  simdjson::dom::parser parser;
  std::string_view key;
  if (auto e = parser.parse(simdjson::padded_string(quoted)).get_string().get(key)) return simdjsonError(e);
  return std::string(key);
}

}  // namespace

Result<size_t> SnapshotSplitter::split(std::string_view text, bool last, std::vector<SnapshotPiece>& pieces) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  auto skipSpace = [&] {
    while (p < end && isSpace(*p)) ++p;
  };
  for (skipSpace(); p < end; skipSpace()) {
    switch (expect_) {
      case Expect::Document:
        if (*p != '{') return Error::make("snapshot is not a JSON object");
        ++p;
        expect_ = Expect::FirstMember;
        continue;
      case Expect::FirstMember:
      case Expect::FirstEntry:
        if (*p == '}') {
          ++p;
          expect_ = expect_ == Expect::FirstMember ? Expect::End : Expect::AfterMember;
        } else {
          expect_ = expect_ == Expect::FirstMember ? Expect::Member : Expect::Entry;
        }
        continue;
      case Expect::AfterMember:
      case Expect::AfterEntry:
        if (*p == ',') {
          expect_ = expect_ == Expect::AfterMember ? Expect::Member : Expect::Entry;
        } else if (*p == '}') {
          expect_ = expect_ == Expect::AfterMember ? Expect::End : Expect::AfterMember;
        } else {
          return simdjsonError(simdjson::TAPE_ERROR);
        }
        ++p;
        continue;
      case Expect::End:
        return simdjsonError(simdjson::TRAILING_CONTENT);
      case Expect::Member:
      case Expect::Entry:
        break;
    }
    // A key, its colon and its value: split whole or left for the next window.
    const char* unit = p;
    auto unfinished = [&]() -> Result<size_t> {
      if (last) return simdjsonError(simdjson::INCOMPLETE_ARRAY_OR_OBJECT);
      return size_t(unit - begin);
    };
    if (*p != '"') return simdjsonError(simdjson::TAPE_ERROR);
    const char* close = stringEnd(p + 1, end);
    if (!close) return unfinished();
    auto key = unescapedKey(std::string_view(p, close + 1 - p));
    if (!key) return key.error();
    p = close + 1;
    skipSpace();
    if (p == end) return unfinished();
    if (*p != ':') return simdjsonError(simdjson::TAPE_ERROR);
    ++p;
    skipSpace();
    if (p == end) return unfinished();
    if (expect_ == Expect::Member && readByEntry(*key) && *p == '{') {
      ++p;
      (*key == "deviceConfig" ? configsByEntry_ : summariesByEntry_) = true;
      entriesOf_ = std::move(*key);
      expect_ = Expect::FirstEntry;
      continue;
    }
    if (*p == ',' || *p == ':' || *p == '}' || *p == ']') return simdjsonError(simdjson::TAPE_ERROR);
    const char* value = p;
    if (!(p = valueEnd(value, end, last))) return unfinished();
    if (expect_ == Expect::Member) {
      pieces.push_back({std::move(*key), std::string_view(value, p - value), std::nullopt});
      expect_ = Expect::AfterMember;
    } else {
      pieces.push_back({entriesOf_, std::string_view(value, p - value), std::move(*key)});
      expect_ = Expect::AfterEntry;
    }
  }
  if (last && expect_ != Expect::End) {
    return expect_ == Expect::Document ? simdjsonError(simdjson::EMPTY) : simdjsonError(simdjson::INCOMPLETE_ARRAY_OR_OBJECT);
  }
  return text.size();
}

}  // namespace pernu
