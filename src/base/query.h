// URL escaping: query values that the daemon's own API client and the
// requests to outside services escape alike, and percent-decoding of what
// comes in.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// s escaped as one URL query value: letters, digits and "-_.~" stay, a blank
// becomes '+', every other byte becomes %XX.
std::string query_escape(std::string_view s);

// "%41b" → "Ab"; '+' becomes a blank where plus_is_space (query text) and
// stays otherwise (path segments, link targets). False, with out
// unspecified, when a '%' is not followed by two hexadecimal digits.
bool percent_decode(std::string_view in, std::string& out, bool plus_is_space);

}  // namespace kiv::base
