/*
 * Carries input to a terminal through a deque bounded in bytes: put appends, drain writes on its
 * own thread, and claim with write_claimed lets a caller write directly when all is idle. The
 * state is shared under mu_, which is released during terminal writes. stop sets stopping_ before
 * closing the terminal, so the write errors this causes are not logged.
 */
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
  return putLocked(bytes);
}

InputQueue::Put InputQueue::putLocked(std::string& bytes) {
  if (stopping_) return Put::closed;
  if (bytes.empty()) return Put::queued;
  // bytes_ never exceeds limit_, so the subtraction cannot wrap: with a limit of 10 and 7 held, 4
  // bytes are refused.
  if (bytes.size() > limit_ - bytes_) return Put::full;
  bytes_ += bytes.size();
  q_.push_back(std::move(bytes));
  cv_.notify_one();
  return Put::queued;
}

InputQueue::Put InputQueue::claim(std::string& bytes) {
  std::lock_guard lk(mu_);
  if (stopping_ || bytes.empty() || bytes.size() > limit_ || !q_.empty() || bytes_ > 0 || claimed_)
    return putLocked(bytes);
  claimed_ = true;
  bytes_ += bytes.size();
  return Put::claimed;
}

void InputQueue::write_claimed(std::string bytes) {
  auto n = pty_->write_some(bytes);
  std::lock_guard lk(mu_);
  claimed_ = false;
  if (!n || stopping_) {
    bytes_ -= bytes.size();
    if (!n && !stopping_) failedLocked(n.error());
  } else if (*n < bytes.size()) {
    bytes_ -= *n;
    // If 6 of 10 bytes were taken, the other 4 stay counted and go ahead of messages put
    // meanwhile.
    q_.push_front(bytes.substr(*n));
  } else {
    bytes_ -= bytes.size();
  }
  // Needed even when nothing is left over, because the writer also waits for claimed_ to clear.
  cv_.notify_one();
}

void InputQueue::failedLocked(const base::Error& e) {
  // Drop the rest rather than write later messages without the one that
  // failed.
  base::logf("session {}: input: {}", label_, e);
  for (auto& m : q_) bytes_ -= m.size();
  q_.clear();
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
      cv_.wait(lk, [&] { return stopping_ || (!q_.empty() && !claimed_); });
      if (stopping_) return;
      msg = std::move(q_.front());
      q_.pop_front();
    }
    auto st = pty_->write_all(msg);
    std::lock_guard lk(mu_);
    bytes_ -= msg.size();
    if (!st && !stopping_) failedLocked(st.error());
  }
}

}  // namespace kiv::session
