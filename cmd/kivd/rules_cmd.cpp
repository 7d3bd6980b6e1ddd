/*
 * Generates the rules files for a repository and lists which were written or unchanged.
 */
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/path.h"
#include "cmd/kivd/commands.h"
#include "rules/rules.h"

namespace kiv::cmd {

base::Status generate_rules(const std::string& repo, bool force, std::FILE* out) {
  std::string path = repo;
  // An empty repo means the current folder: the path becomes the folder plus a slash, which
  // clean_path tidies.
  if (path.empty() || path.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return base::fail(base::sys_error("getwd", errno));
    path = std::string(cwd) + "/" + path;
  }
  rules::Result r;
  auto st = rules::Generate(base::clean_path(path), force, r);
  // What was written before a late failure is still told.
  for (const auto& p : r.Written) fmt::print(out, "wrote {}\n", p);
  for (const auto& p : r.Unchanged) fmt::print(out, "unchanged {}\n", p);
  // Flushed before returning, so the list precedes any error the caller prints.
  std::fflush(out);
  return st;
}

}  // namespace kiv::cmd
