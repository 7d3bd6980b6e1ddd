// The local calendar: day and week starts across daylight-saving changes,
// local dates read back, and instants at the ends of the 64-bit range.
#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "tests/support/zone_scope.h"

namespace kiv::base {
namespace {

using kiv::testing::ZoneScope;

int64_t at(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  // A mistyped time fails the test and names its text; the fallback of 0 lets the remaining rows
  // run.
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(0);
}

TEST(LocalCalendar, DayAndWeekStartsKeepMidnightAcrossDaylightSaving) {
  // The expected values hold only in this zone, which is at +01:00 in winter and +02:00 in summer
  // and changed on 31 March and 27 October in 2024.
  ZoneScope zone("Europe/Berlin");
  // Each expected start carries the offset valid at that midnight, which can differ from the
  // offset of t. For 23:59:59.999 on 31 March, subtracting the clock time from the instant would
  // land at 23:00 on the 30th, an hour too early.
  struct Case {
    const char* what;
    const char* t;
    const char* day;
    const char* week;
  } cases[] = {
      {"an ordinary Wednesday", "2024-05-15T14:30:00+02:00", "2024-05-15T00:00:00+02:00",
       "2024-05-13T00:00:00+02:00"},
      {"a Sunday belongs to the Monday six days before", "2024-05-19T23:59:59.999+02:00",
       "2024-05-19T00:00:00+02:00", "2024-05-13T00:00:00+02:00"},
      {"00:00 on a Monday starts a new week", "2024-05-20T00:00:00+02:00", "2024-05-20T00:00:00+02:00",
       "2024-05-20T00:00:00+02:00"},
      {"the last moment of the 23-hour day", "2024-03-31T23:59:59.999+02:00", "2024-03-31T00:00:00+01:00",
       "2024-03-25T00:00:00+01:00"},
      {"the first week in summer time", "2024-04-03T09:00:00+02:00", "2024-04-03T00:00:00+02:00",
       "2024-04-01T00:00:00+02:00"},
      {"the first hour of the 25-hour day", "2024-10-27T00:30:00+02:00", "2024-10-27T00:00:00+02:00",
       "2024-10-21T00:00:00+02:00"},
      {"the repeated hour, second time", "2024-10-27T02:30:00+01:00", "2024-10-27T00:00:00+02:00",
       "2024-10-21T00:00:00+02:00"},
      {"the last moment of the 25-hour day", "2024-10-27T23:59:59.999+01:00", "2024-10-27T00:00:00+02:00",
       "2024-10-21T00:00:00+02:00"},
      {"the week after goes back over the change", "2024-11-03T12:00:00+01:00", "2024-11-03T00:00:00+01:00",
       "2024-10-28T00:00:00+01:00"},
      {"before 1970", "1969-12-31T23:59:59.500+01:00", "1969-12-31T00:00:00+01:00",
       "1969-12-29T00:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // Compared as text, so a failure shows readable times instead of milliseconds.
    EXPECT_EQ(rfc3339_utc(local_midnight(at(c.t))), rfc3339_utc(at(c.day))) << c.what;
    EXPECT_EQ(rfc3339_utc(local_week_start(at(c.t))), rfc3339_utc(at(c.week))) << c.what;
  }
  // The two change days are 23 and 25 hours long.
  EXPECT_EQ(local_midnight(at("2024-04-01T12:00:00+02:00")) - local_midnight(at("2024-03-31T12:00:00+02:00")),
            23 * 3600'000);
  // From 22:00 UTC on the 26th to 23:00 UTC on the 27th is 25 hours; a fixed day of 24 would miss
  // the midnight by one.
  EXPECT_EQ(local_midnight(at("2024-10-28T12:00:00+01:00")) - local_midnight(at("2024-10-27T12:00:00+01:00")),
            25 * 3600'000);
}

TEST(LocalCalendar, LocalDatesReadBackAtTheirMidnight) {
  ZoneScope zone("Europe/Berlin");
  // The form is strict: four, two and two digits joined by hyphens, with nothing after them. The
  // last row has the right length of ten, but its plus sign would get past a number reader that
  // accepts signs.
  struct Case {
    const char* day;
    const char* want;  // nullptr: not a date
  } cases[] = {
      {"2024-03-31", "2024-03-31T00:00:00+01:00"},
      {"2024-10-27", "2024-10-27T00:00:00+02:00"},
      {"2024-02-29", "2024-02-29T00:00:00+01:00"},
      {"2023-02-29", nullptr},
      {"2024-13-01", nullptr},
      {"2024-3-31", nullptr},
      {"2024-03-31T00:00:00Z", nullptr},
      {"2024/03/31", nullptr},
      {"", nullptr},
      {"+024-03-31", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_local_day(c.day);
    if (!c.want) {
      EXPECT_FALSE(got) << c.day;
      continue;
    }
    ASSERT_TRUE(got) << c.day;
    // On both change days midnight comes before the clocks move, so the old offset still applies.
    EXPECT_EQ(*got, at(c.want)) << c.day;
    // Formatting the midnight must give back the very text that was read.
    EXPECT_EQ(local_day(*got), c.day);
  }
}

// The smallest instant used to overflow on its way to its local midnight.
TEST(LocalCalendar, InstantsBeyondTheCalendarAreTakenAsItsEnds) {
  ZoneScope zone("Europe/Berlin");
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  // Instants outside the range from kLocalMin to kLocalMax give the same answer as the nearer end.
  EXPECT_EQ(local_midnight(lo), local_midnight(kLocalMin));
  EXPECT_EQ(local_week_start(lo), local_week_start(kLocalMin));
  EXPECT_EQ(local_midnight(hi), local_midnight(kLocalMax));
  EXPECT_EQ(local_week_start(hi), local_week_start(kLocalMax));
  EXPECT_EQ(local_day(lo), local_day(kLocalMin));
  // The week start may itself lie before kLocalMin, since the Monday can be up to six days
  // earlier, plus the part of the day already gone. The bound of eight days leaves room for that.
  EXPECT_LE(local_week_start(lo), kLocalMin);
  EXPECT_GT(local_week_start(lo), kLocalMin - 8 * 86400'000LL);

  EXPECT_EQ(saturating_add(lo, -1), lo);
  EXPECT_EQ(saturating_add(hi, 1), hi);
  // The two extremes add up to -1, which fits, so the sum is exact; only a sum that leaves the
  // range is held at its end.
  EXPECT_EQ(saturating_add(lo, hi), -1);
  EXPECT_EQ(saturating_add(5, -7), -2);
}

}  // namespace
}  // namespace kiv::base
