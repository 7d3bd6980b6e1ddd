#include "session/wake.h"

namespace kiv::session {

void Wake::signal() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  if (notifier_) notifier_();
  // Passing through the mutex orders this notify after a waiter's check of
  // the flag, so a waiter that found it clear is already waiting on cv_.
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

bool Wake::take() { return pending_.exchange(false, std::memory_order_acq_rel); }

void Wake::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return take(); });
}

bool Wake::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return take(); });
}

}  // namespace kiv::session
