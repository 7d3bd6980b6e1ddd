// Keystrokes on their way to a terminal.
//
// The WebSocket reader that calls Input must never block on a program that
// does not read its input, and a message must never reach the program in
// part or out of order. So input goes through an ordered queue bounded in
// bytes, drained by one writer thread that waits on the terminal; a message
// that does not fit is refused whole. Closing the terminal drops whatever is
// still queued.
//
// A caller that finds the queue idle may write to the terminal itself
// (`claim`, then `write_claimed`): one write that does not wait, the rest
// queued first in line. The writer thread leaves the queue alone meanwhile,
// so the order holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace kiv::session {

class Pty;

inline constexpr size_t kInputQueueLimit = 4 << 20;

class InputQueue {
 public:
  enum class Put { queued, full, closed, claimed };

  // Starts the writer. label names the terminal in log lines.
  InputQueue(std::shared_ptr<Pty> pty, std::string label, size_t limit = kInputQueueLimit);
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;
  ~InputQueue();

  // Queues the whole message or nothing. Never waits for the terminal.
  Put put(std::string bytes);
  // As put, but when nothing is queued or being written the message stays
  // with the caller (claimed), who must then pass it to write_claimed. Takes
  // the bytes only when it queues them.
  Put claim(std::string& bytes);
  // Writes what the terminal takes of a claimed message without waiting and
  // queues the rest ahead of anything queued meanwhile.
  void write_claimed(std::string bytes);
  // Closes the terminal, drops what is queued and joins the writer.
  void stop();

 private:
  void drain();
  Put putLocked(std::string& bytes);
  // A write of the terminal failed: the rest would meet the same terminal.
  void failedLocked(const base::Error& e);

  const std::shared_ptr<Pty> pty_;
  const std::string label_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;  // guarded by mu_
  size_t bytes_ = 0;           // guarded by mu_: queued plus the message being written
  bool stopping_ = false;      // guarded by mu_
  bool claimed_ = false;       // guarded by mu_: a caller is writing a message
  std::thread writer_;
};

}  // namespace kiv::session
