#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace kiv::base {
namespace {

std::mutex g_mu;
std::string g_prefix;
int g_fd = STDERR_FILENO;

}  // namespace

void set_log_prefix(std::string prefix) {
  std::lock_guard lk(g_mu);
  g_prefix = std::move(prefix);
}

void set_log_fd(int fd) {
  std::lock_guard lk(g_mu);
  g_fd = fd < 0 ? STDERR_FILENO : fd;
}

void log_line(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);

  std::lock_guard lk(g_mu);
  std::string line;
  line.reserve(g_prefix.size() + n + message.size() + 1);
  line += g_prefix;
  line.append(stamp, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so concurrent lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(g_fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace kiv::base
