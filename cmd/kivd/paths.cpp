/*
 * Turns user-typed paths and the program's own location into absolute paths.
 */
#include "cmd/kivd/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace kiv::cmd {

base::Result<std::string> expand_home(std::string_view path) {
  std::string p(path);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::fail_plain("$HOME is not defined");
    // Dropping only the tilde keeps the slash: ~/x with home /h gives /h/x.
    p = std::string(home) + p.substr(1);
  }
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::unexpected(base::sys_error("getwd", errno));
    p = std::string(buf) + "/" + p;
  }
  return base::clean_path(p);
}

base::Result<std::string> executable_path() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the buffer has one byte more than the limit passed here.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(base::sys_error("readlink /proc/self/exe", errno));
  buf[n] = 0;
  char real[PATH_MAX];
  if (!realpath(buf, real)) return std::unexpected(base::sys_error(std::string("realpath ") + buf, errno));
  return std::string(real);
}

}  // namespace kiv::cmd
