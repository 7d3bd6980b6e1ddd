/*
 * Turns Unix milliseconds into calendar text and back, in UTC and in local time. Instants are
 * signed and C++ division truncates toward zero, so the code that splits one into seconds and a
 * rest corrects negative values downwards. UTC text is formatted through gmtime_r but parsed by
 * plain day arithmetic, and the shorter UTC parsers complete their text and hand it to
 * parse_rfc3339. Local functions that shift an instant break it down with local_tm, edit the
 * fields and return through from_local, where mktime brings out-of-range fields back into the
 * calendar. Local results depend on the process's time zone.
 */
#include "base/clock.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kiv::base {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::string rfc3339_utc(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  int64_t ms = unix_ms % 1000;
  // For -1 the division gives 0 seconds and -1 ms; borrowing a second makes that -1 s and 999 ms,
  // printed as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  struct tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms) out += fmt::format(".{:03}", ms);
  return out + "Z";
}

std::string rfc3339_local(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  if (unix_ms % 1000 < 0) --secs;
  struct tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the divisions must see a positive offset: -12600 s becomes
  // 3 and 30, hence "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

namespace {

struct tm utc_tm(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  // Without this step -1 ms would land on 1970-01-01 instead of the last second of 1969.
  if (unix_ms % 1000 < 0) --secs;
  time_t t = static_cast<time_t>(secs);
  struct tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string utc_date(int64_t unix_ms) {
  struct tm tm = utc_tm(unix_ms);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string utc_plain(int64_t unix_ms) {
  struct tm tm = utc_tm(unix_ms);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_zoned(int64_t unix_ms) { return utc_plain(unix_ms) + "Z"; }

namespace {

// The local calendar time of an instant taken into the span the calendar
// functions serve, and its milliseconds past the second (floored, so that
// instants before 1970 fall on the right second).
struct tm local_tm(int64_t unix_ms, int64_t* ms_part = nullptr) {
  unix_ms = std::clamp(unix_ms, kLocalMin, kLocalMax);
  int64_t secs = unix_ms / 1000, ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm{};
  localtime_r(&t, &tm);
  if (ms_part) *ms_part = ms;
  return tm;
}

// Back to an instant; the zone's rules decide whether daylight-saving time
// applies on that date, so 00:00 stays 00:00 across the changes.
int64_t from_local(struct tm tm) {
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

}  // namespace

std::string local_day(int64_t unix_ms) {
  struct tm tm = local_tm(unix_ms);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t add_local_days(int64_t unix_ms, int days) {
  int64_t ms = 0;
  struct tm tm = local_tm(unix_ms, &ms);
  // The day may leave its month here: 31 January plus 1 is day 32, which mktime reads as 1
  // February. The clock fields stay untouched, so a step across a daylight-saving change spans 23
  // or 25 hours where the clocks move by one. The milliseconds have no field in tm and are added
  // back afterwards.
  tm.tm_mday += days;
  return from_local(tm) + ms;
}

int64_t local_midnight(int64_t unix_ms) {
  struct tm tm = local_tm(unix_ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return from_local(tm);
}

int64_t local_week_start(int64_t unix_ms) {
  struct tm tm = local_tm(unix_ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Wednesday (3) goes back (3 + 6) % 7 = 2 days and Monday (1) none. A result of zero or less
  // falls into the previous month when mktime normalises it.
  tm.tm_mday -= (tm.tm_wday + 6) % 7;  // Sunday is 0: six days back to its Monday
  return from_local(tm);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and cannot shift the months after it.
  // January and February belong to the year before: 1970-01-01 becomes year 1969, era 4, year of
  // era 369, day of year 306, and the sum comes to exactly 0.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 counts as year -1, which gives era -1
  // and year of era 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits and checks the bounds itself; signs and blanks are refused. The
// value in out counts only when the answer is true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool valid_date(int y, int mo, int d) {
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes the table. February is listed with 29 days, so the last
  // term takes the 29th away in common years.
  return mo >= 1 && mo <= 12 && d >= 1 && d <= mdays[mo - 1] && !(mo == 2 && d == 29 && !leap);
}

}  // namespace

std::optional<int64_t> parse_local_day(std::string_view day) {
  int y, mo, d;
  if (day.size() != 10 || !digits(day, 0, 4, y) || day[4] != '-' || !digits(day, 5, 2, mo) ||
      day[7] != '-' || !digits(day, 8, 2, d) || !valid_date(y, mo, d))
    return std::nullopt;
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return from_local(tm);
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index into s; digits needs no such cover. A leap
  // second (":60") is refused further down.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The scale runs 100, 10, 1 and then 0, so ".5" gives 500 and ".1239" gives 123, later digits
    // adding nothing.
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00+01:00 is 09:00
  // UTC.
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + sec - offset_min * 60;
  return secs * 1000 + ms;
}

std::optional<int64_t> parse_utc_date(std::string_view s) {
  if (s.size() != 10) return std::nullopt;
  return parse_rfc3339(std::string(s) + "T00:00:00Z");
}

std::optional<int64_t> parse_utc_plain(std::string_view s) {
  // Only the zone-less form: a zone of its own would make the appended one fail.
  if (s.empty() || s.back() == 'Z' || s.back() == 'z') return std::nullopt;
  return parse_rfc3339(std::string(s) + "Z");
}

}  // namespace kiv::base
