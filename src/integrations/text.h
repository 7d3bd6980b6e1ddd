// Small text helpers of the integrations: query encoding, error texts of
// outside replies, and the display text of an error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/query.h"

namespace kiv::integrations {

// Query strings, forms and Drive queries: one value per key.
using Values = std::map<std::string, std::string>;

using base::query_escape;
// "a=1&b=x+y", keys in ascending byte order.
std::string encode_query(const Values& v);

// Every occurrence of each secret longer than 7 bytes replaced by
// "[redacted]"; shorter ones would match ordinary words and stay.
std::string redact(std::string_view text, const std::vector<std::string>& secrets);
// The first line of an outside text, trimmed, cut to 300 bytes on a
// character boundary with "…" after a cut.
std::string firstLine(std::string_view text);
// The display text of an error: its message without a leading
// "not connected: ", then "upstream error: ", then "bad request: ".
std::string Reason(const base::Error& err);

// Drive file ids as they may go into an address or a query.
bool valid_drive_id(std::string_view id);

}  // namespace kiv::integrations
