#include "cmd/kivd/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kiv::cmd {

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> expand_home(std::string_view path) {
  std::string p(path);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::fail_plain("$HOME is not defined");
    p = std::string(home) + p.substr(1);
  }
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::unexpected(base::sys_error("getwd", errno));
    p = std::string(buf) + "/" + p;
  }
  return clean_path(p);
}

base::Result<std::string> executable_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(base::sys_error("readlink /proc/self/exe", errno));
  buf[n] = 0;
  char real[PATH_MAX];
  if (!realpath(buf, real)) return std::unexpected(base::sys_error(std::string("realpath ") + buf, errno));
  return std::string(real);
}

}  // namespace kiv::cmd
