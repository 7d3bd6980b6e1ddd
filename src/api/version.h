#pragma once

#include <string_view>

namespace kiv::api {

// "0.2.0", or "0.2.0+" and the commit the build was made from.
extern const std::string_view Version;

}  // namespace kiv::api
