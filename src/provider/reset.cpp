// Reading the reset time quoted in a usage-limit message.
#include <time.h>

#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include <optional>

#include "base/clock.h"
#include "base/utf8.h"
#include "provider/limits.h"

namespace kiv::provider {

const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

using i128 = __int128;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kNsPerMs = 1'000'000;

// A wall-clock reading in a zone.
struct Civil {
  int64_t y = 0;
  unsigned mo = 1, d = 1;
  int h = 0, mi = 0, s = 0;
  unsigned wday = 0;  // Sunday 0
};

// Local time of one zone: the system database's, or the process's local zone
// as localtime_r sees it (which honours TZ, unlike date::current_zone).
class Zone {
 public:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}

  // Seconds east of UTC at an instant (Unix seconds).
  int64_t offset(int64_t sec) const {
    if (tz_) return tz_->get_info(date::sys_seconds{std::chrono::seconds(sec)}).offset.count();
    time_t t = static_cast<time_t>(sec);
    struct tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
  }

  Civil civil(int64_t ms) const {
    int64_t sec = floordiv(ms, 1000);
    int64_t local = sec + offset(sec);
    date::sys_days day{date::days(floordiv(local, 86400))};
    date::year_month_day ymd(day);
    int64_t rem = local - floordiv(local, 86400) * 86400;
    Civil c;
    c.y = int(ymd.year());
    c.mo = unsigned(ymd.month());
    c.d = unsigned(ymd.day());
    c.h = int(rem / 3600);
    c.mi = int(rem / 60 % 60);
    c.s = int(rem % 60);
    c.wday = date::weekday(day).c_encoding();
    return c;
  }

  // The instant (Unix ms) of a wall-clock reading; days past the month's end
  // run on into the next. A reading that a daylight-saving gap skips moves
  // forward by the gap; one that an overlap repeats takes the earlier instant.
  int64_t instant(int64_t y, unsigned mo, int64_t d, int h, int mi, int s = 0) const {
    date::sys_days first = date::year(static_cast<int>(y)) / date::month(mo) / date::day(1);
    int64_t local = (first.time_since_epoch().count() + d - 1) * 86400 + h * 3600 + mi * 60 + s;
    int64_t before = offset(local - 86400), after = offset(local + 86400);
    auto fits = [&](int64_t off) { return offset(local - off) == off; };
    bool a = fits(before), b = fits(after);
    int64_t sec;
    if (a && b) sec = std::min(local - before, local - after);
    else if (a) sec = local - before;
    else if (b) sec = local - after;
    else sec = local - before;  // in a gap: the offset before it carries the reading forward
    return sec * 1000;
  }

  static int64_t floordiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

 private:
  const date::time_zone* tz_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole text of decimal digits (optionally signed) as a number; nullopt
// when it is not one or does not fit in 64 bits.
std::optional<int64_t> decimalInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', i = 1;
  if (i == s.size()) return std::nullopt;
  i128 v = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > i128(INT64_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Adds nanoseconds to now (ms); nullopt beyond 64 bits.
std::optional<int64_t> plus(int64_t now, i128 ns) {
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  i128 r = i128(now) + ns / kNsPerMs;
  if (r > INT64_MAX || r < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Spans in words: "2 hours and 30 minutes", "1d 2h", "in 45 mins".
std::optional<i128> wordSpan(std::string_view text) {
  static const re2::RE2 whole(
      R"((?i)^(?:in\s+)?((?:\d+\s*(?:days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)[\s,]*(?:and\s+)?)+)$)");
  static const re2::RE2 part(R"((?i)(\d+)\s*(d|h|m|s))");
  re2::StringPiece group;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), whole, &group)) return std::nullopt;
  i128 sum = 0;
  re2::StringPiece num, unit;
  while (re2::RE2::FindAndConsume(&group, part, &num, &unit)) {
    auto n = decimalInt64(std::string_view(num.data(), num.size()));
    if (!n) return std::nullopt;
    i128 per = 0;
    switch (unit[0] | 0x20) {
      case 'd': per = i128(86400) * 1'000'000'000; break;
      case 'h': per = i128(3600) * 1'000'000'000; break;
      case 'm': per = i128(60) * 1'000'000'000; break;
      default: per = 1'000'000'000; break;
    }
    sum += i128(*n) * per;
    if (sum > INT64_MAX) return std::nullopt;
  }
  return sum;
}

// Compact durations: "1h30m", "2.5h", "-90s", "0".
std::optional<i128> compactSpan(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  i128 total = 0;
  while (!s.empty()) {
    i128 whole = 0, frac = 0, scale = 1;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > INT64_MAX) return std::nullopt;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i) {
        any = true;
        if (scale < i128(1'000'000'000'000'000'000)) frac = frac * 10 + (s[i] - '0'), scale *= 10;
      }
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    static constexpr std::pair<std::string_view, int64_t> units[] = {
        {"ns", 1}, {"us", 1000}, {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000}, {"ms", 1'000'000},
        {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
    int64_t unit = 0;
    for (auto [name, ns] : units) {
      // The longest name first matters only for "ms" against "m"; the list
      // has "ms" before "m".
      if (s.starts_with(name)) {
        size_t after = name.size();
        // A unit is a whole run of letters: "mins" is not minutes here.
        if (after < s.size() && !isDigit(s[after]) && s[after] != '.') continue;
        unit = ns;
        s.remove_prefix(after);
        break;
      }
    }
    if (!unit) return std::nullopt;
    total += whole * unit + frac * unit / scale;
    if (total > INT64_MAX) return std::nullopt;
  }
  return neg ? -total : total;
}

struct Clock {
  int h = 0, mi = 0;
};

// The three clock forms: "3pm", "3:04pm", "15:04", the whole text.
std::optional<Clock> clock(std::string_view s) {
  size_t i = 0;
  int h = 0;
  while (i < s.size() && i < 2 && isDigit(s[i])) h = h * 10 + (s[i++] - '0');
  if (i == 0) return std::nullopt;
  std::string_view rest = s.substr(i);
  int mi = 0;
  bool colon = false;
  if (rest.starts_with(':')) {
    if (rest.size() < 3 || !isDigit(rest[1]) || !isDigit(rest[2])) return std::nullopt;
    mi = (rest[1] - '0') * 10 + (rest[2] - '0');
    if (mi > 59) return std::nullopt;
    rest.remove_prefix(3);
    colon = true;
  }
  if (rest == "am" || rest == "pm") {
    if (h > 12) return std::nullopt;
    if (rest == "pm" && h < 12) h += 12;
    if (rest == "am" && h == 12) h = 0;
    return Clock{h, mi};
  }
  if (colon && rest.empty() && h <= 23) return Clock{h, mi};
  return std::nullopt;
}

// A month abbreviation in lower case: 1 to 12.
unsigned month(std::string_view s) {
  static constexpr std::string_view names = "janfebmaraprmayjunjulaugsepoctnovdec";
  if (s.size() != 3) return 0;
  size_t at = names.find(s);
  return at == std::string_view::npos || at % 3 ? 0 : static_cast<unsigned>(at / 3 + 1);
}

unsigned daysIn(int64_t y, unsigned m) {
  return unsigned(date::year_month_day_last(date::year(int(y)), date::month_day_last(date::month(m))).day());
}

std::optional<unsigned> dayNumber(std::string_view s) {
  if (s.empty() || s.size() > 2 || !isDigit(s[0]) || (s.size() == 2 && !isDigit(s[1]))) return std::nullopt;
  unsigned d = s.size() == 1 ? unsigned(s[0] - '0') : unsigned((s[0] - '0') * 10 + (s[1] - '0'));
  if (d == 0) return std::nullopt;
  return d;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Commas to blanks, ordinals dropped, white space single, lower case, and
// "am"/"pm" joined to the clock.
std::string normalise(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == ',') c = ' ';
  static const re2::RE2 ordinal(R"((\d)(st|nd|rd|th)\b)");
  static const re2::RE2 space(R"(\s+)");
  re2::RE2::GlobalReplace(&s, ordinal, "\\1");
  re2::RE2::GlobalReplace(&s, space, " ");
  s = base::ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    std::string_view rest = std::string_view(s).substr(i);
    if (rest.starts_with(" am") || rest.starts_with(" pm")) {
      out += rest.substr(1, 2);
      i += 3;
    } else if (rest.starts_with("a.m.") || rest.starts_with("p.m.")) {
      out += rest[0];
      out += 'm';
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A four-digit year.
std::optional<int64_t> year(std::string_view s) {
  if (s.size() != 4) return std::nullopt;
  for (char c : s)
    if (!isDigit(c)) return std::nullopt;
  return std::stoll(std::string(s));
}

// "2006-01-02".
bool isoDate(std::string_view s, int64_t& y, unsigned& mo, unsigned& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto yy = year(s.substr(0, 4));
  if (!yy || !isDigit(s[5]) || !isDigit(s[6]) || !isDigit(s[8]) || !isDigit(s[9])) return false;
  y = *yy;
  mo = unsigned((s[5] - '0') * 10 + (s[6] - '0'));
  d = unsigned((s[8] - '0') * 10 + (s[9] - '0'));
  return mo >= 1 && mo <= 12 && d >= 1 && d <= daysIn(y, mo);
}

int64_t calendar(std::string_view text, int64_t now, const Zone& zone) {
  std::string s = normalise(text);
  Civil c = zone.civil(now);

  // Clock times: today, or tomorrow when more than a minute past.
  if (auto k = clock(s)) {
    int64_t at = zone.instant(c.y, c.mo, c.d, k->h, k->mi);
    if (at < now - kMinute) at = zone.instant(c.y, c.mo, int64_t(c.d) + 1, k->h, k->mi);
    return at;
  }

  // Weekdays: the next such day at that clock, today included.
  if (size_t blank = s.find(' '); blank != std::string::npos && blank >= 3) {
    static constexpr std::string_view days = "sunmontuewedthufrisat";
    size_t at = days.find(std::string_view(s).substr(0, 3));
    if (at != std::string_view::npos && at % 3 == 0) {
      if (auto k = clock(std::string_view(s).substr(blank + 1))) {
        int64_t ahead = (int64_t(at / 3) - int64_t(c.wday) + 7) % 7;
        int64_t when = zone.instant(c.y, c.mo, int64_t(c.d) + ahead, k->h, k->mi);
        if (when < now - kMinute) when = zone.instant(c.y, c.mo, int64_t(c.d) + ahead + 7, k->h, k->mi);
        return when;
      }
    }
  }

  auto f = fields(s);
  // Dates with a year.
  if ((f.size() == 3 || f.size() == 4) && month(f[0])) {
    unsigned mo = month(f[0]);
    auto d = dayNumber(f[1]);
    auto y = year(f[2]);
    if (d && y && *d <= daysIn(*y, mo)) {
      if (f.size() == 3) return zone.instant(*y, mo, *d, 0, 0);
      if (auto k = clock(f[3])) return zone.instant(*y, mo, *d, k->h, k->mi);
    }
  }
  {
    int64_t y;
    unsigned mo, d;
    if (f.size() == 2 && isoDate(f[0], y, mo, d)) {
      if (auto k = clock(f[1]); k && f[1].find(':') != std::string_view::npos && f[1].find('m') == std::string_view::npos)
        return zone.instant(y, mo, d, k->h, k->mi);
    }
    if (f.size() == 1 && isoDate(f[0], y, mo, d)) return zone.instant(y, mo, d, 0, 0);
  }

  // Dates without a year: this year, or the next when more than a day back.
  if ((f.size() == 2 || f.size() == 3) && month(f[0])) {
    unsigned mo = month(f[0]);
    auto d = dayNumber(f[1]);
    std::optional<Clock> k = f.size() == 3 ? clock(f[2]) : std::optional<Clock>(Clock{});
    // 29 February is read in any year and runs on to 1 March where it lacks.
    if (d && k && *d <= daysIn(2000, mo)) {
      int64_t at = zone.instant(c.y, mo, *d, k->h, k->mi);
      int64_t dayBack = zone.instant(c.y, c.mo, int64_t(c.d) - 1, c.h, c.mi, c.s) + (now % 1000 + 1000) % 1000;
      if (at < dayBack) at = zone.instant(c.y + 1, mo, *d, k->h, k->mi);
      return at;
    }
  }
  return 0;
}

}  // namespace

int64_t ParseReset(std::string_view text, int64_t now, const date::time_zone* tz) {
  std::string_view t = base::trim(text);
  if (t.ends_with('.')) t.remove_suffix(1);
  t = base::trim(t);
  if (t.empty()) return 0;

  if (auto n = decimalInt64(t)) {
    if (*n > 1'000'000'000) return *n < 100'000'000'000 ? *n * 1000 : *n;
  } else if (std::string_view d = t.substr(t[0] == '+' || t[0] == '-');
             !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos) {
    return 0;  // a number beyond 64 bits reads nothing
  }

  if (auto at = base::parse_rfc3339(t)) return *at;

  std::string s(t);
  static const re2::RE2 zoneRe(
      R"((\(([A-Za-z_]+(?:/[A-Za-z_+\-0-9]+)+|UTC|GMT)\)|\s(UTC|GMT|Z)$))");
  re2::StringPiece whole, g1, g2;
  if (re2::RE2::PartialMatch(s, zoneRe, &whole, &g1, &g2)) {
    std::string name = !g1.empty() ? std::string(g1) : std::string(g2);
    if (name == "Z" || name == "GMT") name = "UTC";
    const date::time_zone* found = FindZone(name);
    if (!found) return 0;
    tz = found;
    if (size_t at = s.find(std::string_view(whole.data(), whole.size())); at != std::string::npos)
      s.erase(at, whole.size());
    s = std::string(base::trim(s));
  }
  Zone zone(tz);

  if (auto span = wordSpan(s)) return plus(now, *span).value_or(0);
  std::string_view rest = s;
  if (rest.size() > 2 && rest.starts_with("in ")) rest.remove_prefix(3);
  if (auto span = compactSpan(rest)) return plus(now, *span).value_or(0);

  return calendar(s, now, zone);
}

}  // namespace kiv::provider
