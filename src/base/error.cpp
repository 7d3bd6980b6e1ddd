#include "base/error.h"

#include <cstring>

namespace kiv::base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

Error sys_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + errno_text(err));
}

}  // namespace kiv::base
