#pragma once

#include <string>
#include <vector>

namespace kiv::cmd {

// The whole program: picks the role from the name it was started under and
// its first argument, and returns the process's exit status.
int kivd_main(const std::vector<std::string>& argv);

}  // namespace kiv::cmd
