#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace kiv::base {
namespace {

// Never destroyed: session tasks outlive the daemon's shutdown and may still
// log while the process exits.
struct LogState {
  std::mutex mu;
  std::string prefix;
  int fd = STDERR_FILENO;
};
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void set_log_prefix(std::string prefix) {
  std::lock_guard lk(state().mu);
  state().prefix = std::move(prefix);
}

void set_log_fd(int fd) {
  std::lock_guard lk(state().mu);
  state().fd = fd < 0 ? STDERR_FILENO : fd;
}

void log_line(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);

  LogState& st = state();
  std::lock_guard lk(st.mu);
  std::string line;
  line.reserve(st.prefix.size() + n + message.size() + 1);
  line += st.prefix;
  line.append(stamp, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so concurrent lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(st.fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace kiv::base
