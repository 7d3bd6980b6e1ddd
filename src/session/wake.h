// A wake-up of capacity one: an atomic flag plus a notifier.
//
// The writer's `signal` never waits for the reader: when a wake-up is already
// pending it does nothing more, so any number of signals between two reads
// collapse into one. A reader that takes the wake-up and then reads everything
// committed so far misses nothing, because the writer commits before it
// signals and the flag stays set until the reader takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kiv::session {

class Wake {
 public:
  Wake() = default;
  // The notifier runs on the signalling thread each time the flag goes from
  // clear to set (for example to post to an Asio strand). It must not block.
  explicit Wake(std::function<void()> notifier) : notifier_(std::move(notifier)) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void signal();
  // Takes the pending wake-up without waiting; false when there was none.
  bool take();
  // Waits for a wake-up and takes it.
  void wait();
  // Waits at most until the deadline; true when a wake-up was taken.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  bool wait_for(std::chrono::milliseconds d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> pending_{false};
  std::function<void()> notifier_;  // set once at construction
  std::mutex mu_;                   // only pairs the flag with cv_
  std::condition_variable cv_;
};

}  // namespace kiv::session
