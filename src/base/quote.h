// Names shown inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// s in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v, \xHH
// for other ASCII controls and for each byte that starts no valid UTF-8
// character, \uHHHH or \UHHHHHHHH for characters that do not print (controls,
// formats, private use, unassigned, separators other than the space).
std::string quote(std::string_view s);

}  // namespace kiv::base
