// SIGINT and SIGTERM as a readable descriptor: while subscribed, each signal
// writes one byte to a pipe instead of ending the process. Releasing the
// subscription restores the default action, so a further signal ends the
// process at once.
#pragma once

namespace kiv::cmd {

class SignalSubscription {
 public:
  SignalSubscription();  // subscribes
  ~SignalSubscription();  // releases, if not released yet
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  bool ok() const { return read_fd_ >= 0; }
  // Polls readable after a signal arrived.
  int fd() const { return read_fd_; }
  void release();

 private:
  int read_fd_ = -1;
  bool active_ = false;
};

}  // namespace kiv::cmd
