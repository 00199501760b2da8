/*
 * Converts between Unix seconds, calendar dates and RFC 3339 text. Both directions go through a
 * count of days since 1970-01-01 in the Gregorian calendar, so only the lookup of the local offset
 * relies on the C library. A Time keeps the UTC instant and its offset apart: formatting adds the
 * offset to get the wall clock, parsing subtracts it again.
 */
#include "core/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace pernu {

namespace {

// value in decimal, zero-padded to width (value has at most width digits).
void appendDigits(std::string& out, unsigned value, int width) {
  // Filled from the right; the buffer limits width to 10.
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = char('0' + value % 10);
    value /= 10;
  }
  out.append(digits, size_t(width));
}

}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the year before. 1970-01-01 becomes year 1969, era 4, day 135080 of the era, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives a year from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March: 0 is March, 9 December, 10 January. For day -1, doy is 305 and mp
  // 9, which gives 31 December 1969.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

Time Time::local(int64_t unixSeconds, int32_t nanos) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Time{unixSeconds, nanos, int32_t(tm.tm_gmtoff)};
}

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t seconds = ns / 1000000000;
  int32_t nanos = int32_t(ns % 1000000000);
  // Before 1970 the remainder is negative: -1 ns becomes second -1 with 999999999 ns, so nanos
  // stays within 0 to 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  return local(seconds, nanos);
}

std::string Time::rfc3339() const {
  int64_t local = unixSeconds + offsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // The same rounding down for days: Unix time 0 at offset -3600 is 82800 s into day -1, 23:00 on
  // 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  std::string out;
  out.reserve(36);
  if (year >= 0 && year <= 9999) {
    appendDigits(out, unsigned(year), 4);
  } else {
    char buf[24];
    out.append(buf, size_t(std::snprintf(buf, sizeof buf, "%04lld", (long long)year)));
  }
  out += '-';
  appendDigits(out, month, 2);
  out += '-';
  appendDigits(out, day, 2);
  out += 'T';
  appendDigits(out, unsigned(secs / 3600), 2);
  out += ':';
  appendDigits(out, unsigned(secs / 60 % 60), 2);
  out += ':';
  appendDigits(out, unsigned(secs % 60), 2);
  if (nanos != 0) {
    out += '.';
    unsigned fraction = unsigned(nanos);
    int width = 9;
    // Drops trailing zeros but keeps leading ones through width: 5000000 ns becomes 5 with width
    // 3, ".005". It ends because nanos is not zero here.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    appendDigits(out, fraction, width);
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    appendDigits(out, unsigned(off / 3600), 2);
    out += ':';
    appendDigits(out, unsigned(off / 60 % 60), 2);
  }
  return out;
}

namespace {

// On failure value may hold a partial number, so use it only after true.
bool digits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<Time> Time::parseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::make("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid syntax"); };
  int year, month, day, hour, minute, second;
  // The order matters: the length test comes before any direct index. 20 is the shortest form, 19
  // characters of date and time plus "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. A leap second written as :60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return Error::make("parsing time \"" + std::string(s) + "\": value out of range");
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    // The first digit counts 100000000 ns, so ".5" is 500000000. After nine digits scale is 0 and
    // further ones are read but add nothing.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return Error::make("parsing time \"" + std::string(s) + "\": time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is positive east of UTC: 2000-03-01T00:00:00+01:00 is day 11017, 951868800 s, less
  // 3600.
  int64_t local = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{local - offset, nanos, offset};
}

}  // namespace pernu
