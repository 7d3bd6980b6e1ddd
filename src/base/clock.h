#pragma once

#include <cstdint>
#include <string>

namespace kiv::base {

// Unix milliseconds now.
int64_t now_ms();
// RFC 3339 in UTC with milliseconds when non-zero ("2026-12-17T10:00:00.123Z").
std::string rfc3339_utc(int64_t unix_ms);
// Local calendar day of an instant, "YYYY-MM-DD".
std::string local_day(int64_t unix_ms);
// Unix milliseconds of the local midnight that starts the day of unix_ms.
int64_t local_midnight(int64_t unix_ms);

}  // namespace kiv::base
