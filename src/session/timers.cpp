/*
 * Keeps callbacks sorted by due time and runs them one after another on a single thread, which
 * sleeps on the condition variable until the earliest is due or something wakes it.
 */
#include "session/timers.h"

#include <chrono>

namespace kiv::session {

namespace {
// The longest sleep between looks at the clock: a wall clock can jump.
constexpr int64_t kMaxSleepMs = 1000;
}  // namespace

Timers::Timers(std::function<int64_t()> clock) : clock_(std::move(clock)), thread_([this] { loop(); }) {}

Timers::~Timers() { stop(); }

void Timers::at(int64_t when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  due_.emplace(when, std::move(fn));
  cv_.notify_all();
}

void Timers::poke() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

size_t Timers::pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

void Timers::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    due_.clear();
    cv_.notify_all();
  }
  // A timer that calls stop() itself must not join, as a thread cannot wait for its own end.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Timers::loop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    int64_t now = clock_();
    auto first = due_.begin();
    if (first->first > now) {
      cv_.wait_for(lk, std::chrono::milliseconds(std::min(first->first - now, kMaxSleepMs)));
      continue;
    }
    auto fn = std::move(first->second);
    due_.erase(first);
    // fn runs without the lock so that it can call at(); a stop() in the meantime is seen by the
    // loop condition.
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace kiv::session
