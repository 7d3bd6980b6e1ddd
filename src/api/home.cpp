/*
 * Finds the home folder; an empty HOME counts as unset, and an entry too large for the buffer as
 * none.
 */
#include "api/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kiv::api {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw{}, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

}  // namespace kiv::api
