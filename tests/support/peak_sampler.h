// The largest value a reading took while a test ran: read about every
// millisecond on a thread of its own until stop().
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

namespace kiv::testing {

class PeakSampler {
 public:
  explicit PeakSampler(std::function<size_t()> read) : read_(std::move(read)), thread_([this] { run(); }) {}
  ~PeakSampler() { stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Ends the sampling; the largest value read.
  size_t stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return most_;
  }

 private:
  void run() {
    while (!stop_) {
      most_ = std::max(most_.load(), read_());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::function<size_t()> read_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> most_{0};
  std::thread thread_;
};

}  // namespace kiv::testing
