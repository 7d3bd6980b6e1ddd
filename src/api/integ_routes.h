// What the integrations' route files share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "base/json.h"
#include "integrations/service.h"

namespace kiv::api {

// The answer of a disconnect: not connected, no user, nothing else.
Response empty_status();
// A callback route: the sign-in ends here, success or not, on a page.
Handler oauth_callback(std::string name, std::function<base::Status(const integrations::Query&)> finish);
// A decimal 64-bit integer with an optional sign; anything else 0, and a
// number beyond the range its nearest bound.
int64_t ms_param(std::string_view s);

// The media type of a Content-Type value: lower case, parameters dropped;
// "" when the value is missing or malformed.
std::string media_type(std::string_view v);
// What the Linear file proxy serves: pictures, videos and PDFs.
bool proxy_allowed(std::string_view type);
// The contribution year asked for, or 0 for GitHub's default span.
int contribution_year(std::string_view q, int64_t now_ms);

}  // namespace kiv::api
