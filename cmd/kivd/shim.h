// The tmux shim: kivd started under the name tmux. Commands that address an
// agent team's own socket go to the daemon; everything else goes to the real
// tmux further along PATH.
#pragma once

#include <string>
#include <vector>

namespace kiv::cmd {

// Runs the shim on the arguments after the program name and returns the exit
// status: 0, 1 (the daemon refused or was not reachable), 126 (the real tmux
// failed to start) or 127 (no real tmux). On success with the real tmux it
// does not return.
int tmux_shim(const std::vector<std::string>& args);

}  // namespace kiv::cmd
