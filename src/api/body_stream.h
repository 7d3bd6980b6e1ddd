// A request body handed from the connection that reads it to the handler
// that consumes it, a bounded few chunks ahead: the connection stops reading
// while the queue is full and the handler's next read lets it go on, so an
// upload of any size holds only a few chunks in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/byte_source.h"
#include "base/error.h"

namespace kiv::api {

class BodyStream : public base::ByteSource {
 public:
  // Chunks read ahead of the consumer at most.
  static constexpr size_t kAhead = 4;

  // wait: the longest a read waits for the next chunk, a backstop behind
  // the connection's own time-out, so that a handler is never held for good.
  explicit BodyStream(std::chrono::milliseconds wait) : wait_(wait) {}

  // --- the connection's side ---
  // Called (without locks) when the queue has room again after push
  // answered false; it must only schedule the next read.
  void set_on_room(std::function<void()> f);
  // Queues a chunk; false when the queue is full (read no further until
  // on_room). A chunk after abandon is dropped.
  bool push(std::string chunk);
  // The body is complete.
  void finish();
  // The body cannot be completed; the consumer's next read gets this error.
  void fail(base::Error err);

  // --- the consumer's side ---
  base::Result<size_t> read(std::span<char> buf) override;
  // The consumer is done with the body, read or not.
  void abandon();
  // Whether the consumer read the body to its end.
  bool at_end();

 private:
  const std::chrono::milliseconds wait_;
  std::mutex mu_;  // guards everything below; on_room_ is called outside it
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t off_ = 0;  // into chunks_.front()
  bool finished_ = false;
  bool at_end_ = false;
  bool abandoned_ = false;
  bool paused_ = false;  // push answered false; on_room_ is owed
  std::optional<base::Error> err_;
  std::function<void()> on_room_;
};

}  // namespace kiv::api
