// URL query values: the daemon's own API client and the requests to
// outside services escape them alike.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// s escaped as one URL query value: letters, digits and "-_.~" stay, a blank
// becomes '+', every other byte becomes %XX.
std::string query_escape(std::string_view s);

}  // namespace kiv::base
