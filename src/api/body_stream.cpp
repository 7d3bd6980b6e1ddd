/*
 * Passes chunks from a producer to a blocking reader under one mutex. push queues and wakes read,
 * which copies bytes out and, once a paused queue has room, calls the callback. finish and fail
 * set an end state, which read reports after the queued chunks are used up.
 */
#include "api/body_stream.h"

#include <cstring>

#include <fmt/format.h>

namespace kiv::api {

void BodyStream::set_on_room(std::function<void()> f) {
  std::lock_guard lk(mu_);
  on_room_ = std::move(f);
}

bool BodyStream::push(std::string chunk) {
  std::lock_guard lk(mu_);
  if (abandoned_ || err_) return true;  // dropped; the reader stops by itself
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
  // The chunk is kept even when the answer is false: with kAhead 4, the fourth queued chunk
  // pauses.
  if (chunks_.size() < kAhead) return true;
  paused_ = true;
  return false;
}

void BodyStream::finish() {
  std::lock_guard lk(mu_);
  finished_ = true;
  cv_.notify_all();
}

void BodyStream::fail(base::Error err) {
  std::lock_guard lk(mu_);
  if (!err_ && !finished_) err_ = std::move(err);
  cv_.notify_all();
}

base::Result<size_t> BodyStream::read(std::span<char> buf) {
  std::function<void()> resume;
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    bool ready = cv_.wait_for(lk, wait_, [&] { return !chunks_.empty() || finished_ || err_; });
    if (!ready) {
      // Kept in err_, so later reads fail too and push drops what arrives late.
      err_ = base::Error(fmt::format("request body: nothing arrived for {} s",
                                     std::chrono::duration_cast<std::chrono::seconds>(wait_).count()));
      return std::unexpected(*err_);
    }
    if (chunks_.empty()) {
      if (err_) return std::unexpected(*err_);
      at_end_ = true;
      return size_t{0};
    }
    std::string& front = chunks_.front();
    n = std::min(buf.size(), front.size() - off_);
    std::memcpy(buf.data(), front.data() + off_, n);
    off_ += n;
    if (off_ == front.size()) {
      chunks_.pop_front();
      off_ = 0;
      if (paused_ && chunks_.size() < kAhead) {
        paused_ = false;
        resume = on_room_;
      }
    }
  }
  // Called after mu_ is released, since a callback that pushes at once would otherwise lock it
  // twice.
  if (resume) resume();
  return n;
}

void BodyStream::abandon() {
  std::lock_guard lk(mu_);
  abandoned_ = true;
  chunks_.clear();
  off_ = 0;
}

bool BodyStream::at_end() {
  std::lock_guard lk(mu_);
  return at_end_;
}

}  // namespace kiv::api
