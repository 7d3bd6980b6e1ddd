// The local RFC 3339 form across zones: numeric offsets (half hours, summer
// time) and "Z" where the offset is zero.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/clock.h"

namespace kiv::base {
namespace {

TEST(LocalTime, Rfc3339Local) {
  struct Case {
    const char* tz;
    int64_t at;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 1773162000123, "2026-03-10T17:00:00Z"},
      {"Europe/Berlin", 1773162000000, "2026-03-10T18:00:00+01:00"},
      {"Europe/Berlin", 1784000000000, "2026-07-14T05:33:20+02:00"},
      {"America/St_Johns", 1773162000000, "2026-03-10T14:30:00-02:30"},
      {"Asia/Kolkata", 1773162000999, "2026-03-10T22:30:00+05:30"},
      {"UTC", -1, "1969-12-31T23:59:59Z"},
  };
  const char* old = getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(rfc3339_local(c.at), c.want) << c.tz << " " << c.at;
  }
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kiv::base
