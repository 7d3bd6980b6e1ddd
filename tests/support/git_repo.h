// A git repository with one commit of everything in the folder, for tests
// that work on sessions' repositories.
#pragma once

#include <string>

#include "base/process.h"

namespace kiv::testing {

// Empty when the commit was made, else what went wrong.
inline std::string commit_folder(const std::string& dir) {
  base::RunSpec spec;
  spec.argv = {"/bin/sh", "-c", "git init -q . && git add -A && git -c user.name=t -c user.email=t@e commit -q -m base"};
  spec.dir = dir;
  spec.env = base::environ_list();
  spec.env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  spec.merge_stderr = true;
  auto g = base::run(spec);
  if (!g) return g.error().message();
  return g->ok() ? "" : g->out;
}

}  // namespace kiv::testing
