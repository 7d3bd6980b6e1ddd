// kivd-tmux: the tmux of an agent team's sessions, a program of its own so
// that each of the team's many tmux calls starts without loading the
// daemon's libraries. It behaves as kivd started under the name tmux.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/kivd/shim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = kiv::cmd::tmux_shim(args);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
