// Slicing one member's value out of JSON text as it was sent, so that a value
// can be echoed or kept without being parsed and written again (an id of 1e2
// or "\u0037" must come back as those bytes).
#pragma once

#include <optional>
#include <string_view>

namespace kiv::base {

// The raw text of the value of `key` in the JSON object `text`, which must be
// valid JSON (the caller has parsed it already). Keys are matched the way the
// record reader matches them: an exact key first, else a key equal without
// regard to ASCII letter case (the lowest in byte order when several are);
// among repeats of one key the last wins, as it does for the parser. nullopt
// when the key is absent or `text` is not an object.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

}  // namespace kiv::base
