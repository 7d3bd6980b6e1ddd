#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::base {

// Unix milliseconds now.
int64_t now_ms();
// a + b, held at the limits of the type instead of passing them: a span
// around any requested instant is still a span.
int64_t saturating_add(int64_t a, int64_t b);
// RFC 3339 in UTC with milliseconds when non-zero ("2026-12-17T10:00:00.123Z").
std::string rfc3339_utc(int64_t unix_ms);
// RFC 3339 in local time, whole seconds, with the zone's numeric offset or
// "Z" where the offset is zero ("2026-12-17T11:00:00+01:00").
std::string rfc3339_local(int64_t unix_ms);
// Unix milliseconds of an RFC 3339 time ("2026-12-17T10:00:00.5+01:00");
// digits of a fraction beyond milliseconds are dropped. nullopt when the text
// is not one.
std::optional<int64_t> parse_rfc3339(std::string_view s);
// The three UTC forms of outside calendars: "2025-03-01",
// "2025-03-01T09:30:00" and "2025-03-01T09:30:00Z" (whole seconds).
std::string utc_date(int64_t unix_ms);
std::string utc_plain(int64_t unix_ms);
std::string utc_zoned(int64_t unix_ms);
// "2025-03-01" as its UTC midnight; "2025-03-01T09:30:00[.fraction]" taken as
// UTC. nullopt when the text is not in that form.
std::optional<int64_t> parse_utc_date(std::string_view s);
std::optional<int64_t> parse_utc_plain(std::string_view s);
// Local calendar day of an instant, "YYYY-MM-DD".
std::string local_day(int64_t unix_ms);
// The same local clock time n calendar days later (earlier when negative).
int64_t add_local_days(int64_t unix_ms, int days);
// Unix milliseconds of the local midnight that starts the day of unix_ms.
int64_t local_midnight(int64_t unix_ms);
// Unix milliseconds of 00:00 local time on the Monday of the week of unix_ms
// (weeks run Monday to Sunday).
int64_t local_week_start(int64_t unix_ms);
// 00:00 local time of a local date "YYYY-MM-DD"; nullopt when the text is
// not a date.
std::optional<int64_t> parse_local_day(std::string_view day);
// The local-calendar functions above work on the years 1 to 9999: an instant
// outside that span is taken as its nearest end, so that every answer (and a
// few days either side of it) is a valid 64-bit instant.
inline constexpr int64_t kLocalMin = -62135596800000;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kLocalMax = 253402300799999;  // 9999-12-31T23:59:59.999Z

}  // namespace kiv::base
