#include "session/tasks.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace kiv::session {

Tasks::Tasks() : st_(std::make_shared<State>()) {}

Tasks::~Tasks() { stop(); }

bool Tasks::run(std::function<void()> fn) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopped) return false;
    ++st_->running;
  }
  std::thread([st = st_, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      base::logf("task: {}", e.what());
    }
    // What the task holds goes before it counts as done: a session it keeps
    // alive must not outlive the wait in stop.
    fn = nullptr;
    std::lock_guard lk(st->mu);
    --st->running;
    st->cv.notify_all();
  }).detach();
  return true;
}

void Tasks::stop() {
  std::unique_lock lk(st_->mu);
  st_->stopped = true;
  st_->cv.wait(lk, [&] { return st_->running == 0; });
}

int Tasks::running() {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

}  // namespace kiv::session
