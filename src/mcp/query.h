// Query strings of requests to the daemon.
#pragma once

#include <string>
#include <string_view>

namespace kiv::mcp {

// s escaped as one URL query value: letters, digits and "-_.~" stay, a blank
// becomes '+', every other byte becomes %XX.
std::string query_escape(std::string_view s);

}  // namespace kiv::mcp
