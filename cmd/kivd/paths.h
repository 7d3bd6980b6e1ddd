#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::cmd {

// "~" and "~/x" get the home folder ($HOME); the result is made absolute
// against the current folder and cleaned. "~user" is left as a name.
base::Result<std::string> expand_home(std::string_view path);

// The running executable's path with symbolic links resolved.
base::Result<std::string> executable_path();

}  // namespace kiv::cmd
