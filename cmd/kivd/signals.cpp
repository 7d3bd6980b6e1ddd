#include "cmd/kivd/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kiv::cmd {
namespace {

std::atomic<int> g_write_fd{-1};

void on_signal(int) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char b = 1;
    // A full pipe already says "a signal came"; nothing is lost by dropping.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalSubscription::SignalSubscription() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = p[0];
  g_write_fd.store(p[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  active_ = true;
}

void SignalSubscription::release() {
  if (!active_) return;
  active_ = false;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

SignalSubscription::~SignalSubscription() {
  // Both ends of the pipe stay open for the life of the process: a handler
  // running on another thread right now must neither write into a reused
  // descriptor number nor into a pipe without a reader.
  release();
}

}  // namespace kiv::cmd
