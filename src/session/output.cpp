#include "session/output.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "eventlog/types.h"
#include "session/pty.h"
#include "session/session.h"

namespace kiv::session {

namespace {

// How long before a batch's due time the pump stops sleeping.
constexpr auto kWakeEarly = std::chrono::microseconds(150);
// Buffers kept for reuse: the reader needs one at a time.
constexpr size_t kSpareBuffers = 2;

// A pause in a spin loop that keeps the processor.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool ChunkQueue::push(std::string chunk) {
  // Read just now; a full queue may keep it waiting below.
  const PumpTime read = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  space_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
  if (closed_) return false;
  bytes_ += chunk.size();
  q_.push_back(std::move(chunk));
  at_.push_back(read);
  if (!batchOpen_ || batchBytes_ + bytes_ >= kFlushAt || q_.size() >= cap_) data_.notify_one();
  return true;
}

std::string ChunkQueue::spare() {
  std::lock_guard lk(mu_);
  if (spare_.empty()) return {};
  std::string buf = std::move(spare_.back());
  spare_.pop_back();
  return buf;
}

void ChunkQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  data_.notify_all();
  space_.notify_all();
}

void ChunkQueue::batchState(bool open, size_t bytes) {
  std::lock_guard lk(mu_);
  batchOpen_ = open;
  batchBytes_ = bytes;
}

ChunkSource::Next ChunkQueue::next(PumpTime deadline, std::string& chunk, PumpTime& arrived) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return closed_ || !q_.empty(); };
  if (deadline == PumpTime::max()) {
    data_.wait(lk, ready);
  } else if (!data_.wait_until(lk, deadline - kWakeEarly, ready)) {
    // The last stretch awake: a sleep would end tens of microseconds late.
    // It spins without yielding: on a busy processor a yield puts the pump
    // behind every other runnable task, for milliseconds.
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return Next::timeout;
      lk.unlock();
      for (int i = 0; i < 32; ++i) cpuRelax();
      lk.lock();
    }
  }
  if (q_.empty()) return Next::end;
  bool wasFull = q_.size() >= cap_;
  if (chunk.capacity() >= kReadBuffer && spare_.size() < kSpareBuffers) {
    chunk.clear();
    spare_.push_back(std::move(chunk));
  }
  chunk = std::move(q_.front());
  q_.pop_front();
  arrived = at_.front();
  at_.pop_front();
  bytes_ -= chunk.size();
  if (wasFull) space_.notify_one();
  return Next::chunk;
}

void runPump(ChunkSource& source, PumpClock& clock, const PumpSink& sink) {
  std::string batch;
  batch.reserve(kFlushAt * 2);
  // When the batch is due; max() while no timer is pending.
  PumpTime due = PumpTime::max();

  auto flush = [&] {
    due = PumpTime::max();
    if (batch.empty()) return;
    sink.scan(batch);
    std::string_view rest(batch);
    while (!rest.empty()) {
      size_t n = std::min(rest.size(), kPieceMax);
      sink.store(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    batch.clear();
  };

  std::string chunk;
  PumpTime arrived;
  for (;;) {
    source.batchState(due != PumpTime::max(), batch.size());
    switch (source.next(due, chunk, arrived)) {
      case ChunkSource::Next::chunk:
        batch += chunk;
        if (batch.size() >= kFlushAt) {
          flush();
        } else if (due == PumpTime::max()) {
          due = arrived + kCoalesce;
        }
        break;
      case ChunkSource::Next::timeout:
        if (clock.now() >= due) flush();
        break;
      case ChunkSource::Next::end:
        flush();
        return;
    }
  }
}

void readTerminal(const std::shared_ptr<Pty>& pty, ChunkQueue& queue) {
  for (;;) {
    std::string buf = queue.spare();
    bool ended = false;
    buf.resize_and_overwrite(kReadBuffer, [&](char* p, size_t n) {
      auto got = pty->read(p, n);
      ended = !got;
      return got ? *got : 0;
    });
    if (ended || !queue.push(std::move(buf))) break;
  }
  queue.close();
}

void Latch::open() {
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Latch::is_open() {
  std::lock_guard lk(mu_);
  return open_;
}

void Latch::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return open_; });
}

bool Latch::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return open_; });
}

std::shared_ptr<Latch> Session::makeLatch() { return std::make_shared<Latch>(); }

void Session::pumpOutput(std::shared_ptr<Pty> terminal, std::shared_ptr<Latch> exited) {
  // The 10 ms batch timer is met to the microsecond: no timer slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  ChunkQueue queue;
  std::thread reader([&] {
    try {
      readTerminal(terminal, queue);
    } catch (const std::exception& e) {
      base::logf("session {}: read output: {}", id, e.what());
      queue.close();
    }
  });
  SteadyPumpClock clock;
  PumpSink sink{
      [this](std::string_view batch) { scanText(batch); },
      [this](std::string_view piece) { storeOutput(piece); },
  };
  // Nothing thrown may end the daemon: the pump stops, the terminal is
  // closed so the reader ends, and the session's end is still recorded.
  try {
    runPump(queue, clock, sink);
  } catch (const std::exception& e) {
    base::logf("session {}: output: {}", id, e.what());
    terminal->close();
    queue.close();
  }
  reader.join();
  exited->open();
}

void Session::storeOutput(std::string_view piece) {
  std::lock_guard lk(mu);
  // After the waiter recorded the end, output is only scanned.
  if (info.Status != kRunning) return;
  auto st = appendLocked(eventlog::pty_output(piece));
  if (st) {
    if (outputFailures > 0)
      base::logf("session {}: append output: working again after {} failed appends", id, outputFailures);
    outputFailures = 0;
    return;
  }
  // Programs outlive the daemon's event log; say so once, not per batch.
  static std::atomic<bool> closedSaid{false};
  if (base::is(st.error(), eventlog::ErrClosed)) {
    if (!closedSaid.exchange(true)) base::logf("session {}: append output: {}", id, st.error());
    return;
  }
  // A full disk fails every batch (one each 10 ms): one line per episode,
  // and the count when it ends.
  if (outputFailures++ == 0) base::logf("session {}: append output: {}", id, st.error());
}

}  // namespace kiv::session
