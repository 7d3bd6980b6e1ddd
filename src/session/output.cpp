#include "session/output.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "eventlog/types.h"
#include "session/pty.h"
#include "session/session.h"

namespace kiv::session {

bool ChunkQueue::push(std::string chunk) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
  if (closed_) return false;
  q_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

void ChunkQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  changed_.notify_all();
}

ChunkSource::Next ChunkQueue::next(PumpTime deadline, std::string& chunk) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return closed_ || !q_.empty(); };
  if (deadline == PumpTime::max()) {
    changed_.wait(lk, ready);
  } else if (!changed_.wait_until(lk, deadline, ready)) {
    return Next::timeout;
  }
  if (q_.empty()) return Next::end;
  chunk = std::move(q_.front());
  q_.pop_front();
  changed_.notify_all();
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
  for (;;) {
    switch (source.next(due, chunk)) {
      case ChunkSource::Next::chunk:
        batch += chunk;
        if (batch.size() >= kFlushAt) {
          flush();
        } else if (due == PumpTime::max()) {
          due = clock.now() + kCoalesce;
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
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    auto n = pty->read(buf.data(), buf.size());
    if (!n) break;
    if (!queue.push(std::string(buf.data(), *n))) break;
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
