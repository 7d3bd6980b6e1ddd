// One timer service for the session manager: every one-shot timer (cooldown
// ends, failover retries) runs on its single thread, at a time read from the
// manager's wall clock, so tests move that clock and poke the service instead
// of sleeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kiv::session {

class Timers {
 public:
  explicit Timers(std::function<int64_t()> clock);
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers();

  // Runs fn on the service's thread once the clock reads at or after at
  // (Unix ms). Nothing runs after stop.
  void at(int64_t when, std::function<void()> fn);
  // The clock moved (tests): look at the due times again.
  void poke();
  // Drops what is pending, waits for a running timer and ends the thread.
  void stop();
  size_t pending();

 private:
  void loop();
  std::function<int64_t()> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<int64_t, std::function<void()>> due_;  // mu_
  bool stopped_ = false;                               // mu_
  std::thread thread_;
};

}  // namespace kiv::session
