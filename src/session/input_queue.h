// Keystrokes on their way to a terminal.
//
// The WebSocket reader that calls Input must never block on a program that
// does not read its input, and a message must never reach the program in
// part or out of order. So input goes through an ordered queue bounded in
// bytes, drained by one writer thread that waits on the terminal; a message
// that does not fit is refused whole. Closing the terminal drops whatever is
// still queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kiv::session {

class Pty;

inline constexpr size_t kInputQueueLimit = 4 << 20;

class InputQueue {
 public:
  enum class Put { queued, full, closed };

  // Starts the writer. label names the terminal in log lines.
  InputQueue(std::shared_ptr<Pty> pty, std::string label, size_t limit = kInputQueueLimit);
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;
  ~InputQueue();

  // Queues the whole message or nothing. Never waits for the terminal.
  Put put(std::string bytes);
  // Closes the terminal, drops what is queued and joins the writer.
  void stop();

 private:
  void drain();

  const std::shared_ptr<Pty> pty_;
  const std::string label_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;  // guarded by mu_
  size_t bytes_ = 0;           // guarded by mu_: queued plus the message being written
  bool stopping_ = false;      // guarded by mu_
  std::thread writer_;
};

}  // namespace kiv::session
