#include "session/input_queue.h"

#include "base/log.h"
#include "session/pty.h"

namespace kiv::session {

InputQueue::InputQueue(std::shared_ptr<Pty> pty, std::string label, size_t limit)
    : pty_(std::move(pty)), label_(std::move(label)), limit_(limit) {
  writer_ = std::thread([this] { drain(); });
}

InputQueue::~InputQueue() { stop(); }

InputQueue::Put InputQueue::put(std::string bytes) {
  std::lock_guard lk(mu_);
  if (stopping_) return Put::closed;
  if (bytes.empty()) return Put::queued;
  if (bytes.size() > limit_ - bytes_) return Put::full;
  bytes_ += bytes.size();
  q_.push_back(std::move(bytes));
  cv_.notify_one();
  return Put::queued;
}

void InputQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    q_.clear();
    cv_.notify_one();
  }
  // Wakes the writer if it waits for room in the terminal.
  pty_->close();
  if (writer_.joinable()) writer_.join();
}

void InputQueue::drain() {
  for (;;) {
    std::string msg;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !q_.empty(); });
      if (stopping_) return;
      msg = std::move(q_.front());
      q_.pop_front();
    }
    auto st = pty_->write_all(msg);
    std::lock_guard lk(mu_);
    bytes_ -= msg.size();
    if (!st && !stopping_) {
      // The rest would meet the same terminal; drop it rather than write
      // later messages without the one that failed.
      base::logf("session {}: input: {}", label_, st.error());
      for (auto& m : q_) bytes_ -= m.size();
      q_.clear();
    }
  }
}

}  // namespace kiv::session
