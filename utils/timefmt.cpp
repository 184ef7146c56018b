/*
 * Converts between system clock times and fixed text layouts. Output splits a time into calendar
 * fields, local through ToLocal or UTC for rotation names, and formats those. Parsing goes the
 * other way: Digits reads fixed-width fields at known positions, and FromUtcFields checks ranges
 * and turns them into a time point. Both parsers must consume the whole string and return nullopt
 * on a mismatch.
 */
#include "utils/timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace vt {
namespace {

struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int millis = 0;
};

Broken ToLocal(SysTime t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, so a time before 1970 rounds up. Stepping back a second keeps
  // the millisecond part in 0 to 999: -0.5 s becomes second -1 plus 500 ms.
  if (secs > t) secs -= seconds(1);
  std::time_t tt = system_clock::to_time_t(secs);
  Broken b;
  localtime_r(&tt, &b.tm);
  b.offset = b.tm.tm_gmtoff;
  b.millis = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  return b;
}

std::string Ymd(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Offset(long off, bool colon) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // Hours and minutes are taken from the magnitude, with the sign printed apart: -5400 gives
  // "-01:30".
  long a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60)
               : fmt::format("{}{:02d}{:02d}", sign, a / 3600, (a % 3600) / 60);
}

}  // namespace

std::string LocalYmdHms(SysTime t) {
  Broken b = ToLocal(t);
  return fmt::format("{} {:02d}:{:02d}:{:02d}", Ymd(b.tm), b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string NowLocalYmdHms() { return LocalYmdHms(std::chrono::system_clock::now()); }

std::string LocalRfc3339(SysTime t) {
  Broken b = ToLocal(t);
  return fmt::format("{}T{:02d}:{:02d}:{:02d}{}", Ymd(b.tm), b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec,
                     Offset(b.offset, true));
}

std::string LogTimestamp(SysTime t) {
  Broken b = ToLocal(t);
  return fmt::format("{}T{:02d}:{:02d}:{:02d}.{:03d}{}", Ymd(b.tm), b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.millis,
                     Offset(b.offset, false));
}

// Uses dashes where a clock time has colons. The result is 23 characters for four-digit years, the
// length ParseRotationTimestamp demands, and it reads back to the same millisecond.
std::string RotationTimestamp(SysTime t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  int ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  return fmt::format("{}T{:02d}-{:02d}-{:02d}.{:03d}", Ymd(tm), tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

namespace {

// Reads exactly n decimal digits at pos; signs and spaces fail. `out` is written only on success,
// and a field running past the end is refused before any character is read.
bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<SysTime> FromUtcFields(int y, int mo, int d, int h, int mi, int se, long offsetSeconds,
                                     std::chrono::nanoseconds frac) {
  // Digits never yields negatives, so hours, minutes and seconds need only upper bounds. Second 60
  // is let through for leap seconds, and timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  std::time_t tt = timegm(&tm);
  // The fields are read as if UTC, then the offset is taken off: 03:04:05 at +08:00 (28800 s) is
  // 19:04:05 UTC the day before.
  auto tp = std::chrono::system_clock::from_time_t(tt) - std::chrono::seconds(offsetSeconds);
  return tp + std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

}  // namespace

std::optional<SysTime> ParseRfc3339(const std::string& s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the direct indexing, which relies on it; 20 is the shortest valid
  // text, 19 characters of date and time plus "Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long ns = 0;
    int ndig = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped over but dropped, since nanoseconds hold no more and
      // further ones could overflow.
      if (ndig < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++ndig;
      }
      ++pos;
    }
    // A dot must be followed by at least one digit. The loop after this scales to nanoseconds:
    // ".5" has ns 5 and one digit, so eight multiplications give 500000000.
    if (pos == start) return std::nullopt;
    while (ndig++ < 9) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  // The zone is mandatory, so a text ending after the seconds or fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  long off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return FromUtcFields(y, mo, d, h, mi, se, off, frac);
}

std::optional<SysTime> ParseRotationTimestamp(const std::string& s) {
  int y, mo, d, h, mi, se, ms;
  if (s.size() != 23 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != '-' || !Digits(s, 14, 2, mi) ||
      s[16] != '-' || !Digits(s, 17, 2, se) || s[19] != '.' || !Digits(s, 20, 3, ms))
    return std::nullopt;
  return FromUtcFields(y, mo, d, h, mi, se, 0, std::chrono::milliseconds(ms));
}

}  // namespace vt
