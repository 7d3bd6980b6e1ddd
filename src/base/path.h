// Lexical path handling: no file-system access.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// The shortest path naming the same place by the text alone: repeated "/"
// collapsed, "." segments removed, ".." resolved against the segment before
// it ("/.." is "/"; a relative path keeps the ".." it cannot resolve), no
// trailing "/". An empty result is ".".
std::string clean_path(std::string_view p);

}  // namespace kiv::base
