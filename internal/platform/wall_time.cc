#include "internal/platform/wall_time.h"

#include <ctime>

namespace orvane::platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), and back.
void civilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void appendDigits(std::string* out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  std::uint64_t u = v < 0 ? 0 : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

std::string format(const WallTime& t, bool withFraction) {
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  std::string out;
  out.reserve(36);
  appendDigits(&out, y, 4);
  out.push_back('-');
  appendDigits(&out, m, 2);
  out.push_back('-');
  appendDigits(&out, d, 2);
  out.push_back('T');
  appendDigits(&out, secs / 3600, 2);
  out.push_back(':');
  appendDigits(&out, (secs / 60) % 60, 2);
  out.push_back(':');
  appendDigits(&out, secs % 60, 2);
  if (withFraction && t.nanos != 0) {
    std::string frac;
    appendDigits(&frac, t.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    out.push_back(t.offsetSeconds < 0 ? '-' : '+');
    appendDigits(&out, off / 3600, 2);
    out.push_back(':');
    appendDigits(&out, (off / 60) % 60, 2);
  }
  return out;
}

bool readNumber(std::string_view s, std::size_t pos, std::size_t width, int* out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

WallTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  WallTime w;
  w.unixSeconds = floorDiv(ns, 1'000'000'000);
  w.nanos = static_cast<std::int32_t>(ns - w.unixSeconds * 1'000'000'000);
  const std::time_t tt = static_cast<std::time_t>(w.unixSeconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) != nullptr) w.offsetSeconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return w;
}

std::string FormatRFC3339(const WallTime& t) { return format(t, false); }
std::string FormatRFC3339Nano(const WallTime& t) { return format(t, true); }

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!readNumber(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' ||
      !readNumber(s, 5, 2, &month) || s[7] != '-' || !readNumber(s, 8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't') || !readNumber(s, 11, 2, &hour) || s[13] != ':' ||
      !readNumber(s, 14, 2, &minute) || s[16] != ':' || !readNumber(s, 17, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readNumber(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readNumber(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  WallTime w;
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  w.unixSeconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  w.nanos = static_cast<std::int32_t>(nanos);
  w.offsetSeconds = offset;
  return w;
}

}  // namespace orvane::platform
