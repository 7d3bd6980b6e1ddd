#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/kivd/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = kiv::cmd::kivd_main(args);
  // Session tasks outlive the daemon's shutdown by design (their programs keep
  // running); running static destructors under them could pull objects out
  // from under a late append or log line. Leave without them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
