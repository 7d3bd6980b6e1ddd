// Terminal output on its way from the pseudo-terminal to the event log.
//
// The terminal reader reads up to 32 KiB at a time and hands each read to the
// pump through a queue of 16 chunks; when the pump falls behind, the reader's
// hand-over waits, which slows the program through its terminal instead of
// buffering without bound. The pump gathers chunks into a batch and stores it
// 10 ms after the batch's first chunk, or at once when it holds 32 KiB or
// more, in pieces of at most 32 KiB (one event each).
//
// The pump's loop takes its chunks from a `ChunkSource` and its time from a
// `PumpClock`, so its timing rules can be driven exactly without a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::session {

class Pty;

inline constexpr size_t kReadBuffer = 32768;
inline constexpr size_t kFlushAt = 32768;
inline constexpr size_t kPieceMax = 32768;
inline constexpr size_t kChunkQueue = 16;
inline constexpr std::chrono::milliseconds kCoalesce{10};

using PumpTime = std::chrono::steady_clock::time_point;

class PumpClock {
 public:
  virtual ~PumpClock() = default;
  virtual PumpTime now() = 0;
};

class SteadyPumpClock final : public PumpClock {
 public:
  PumpTime now() override { return std::chrono::steady_clock::now(); }
};

class ChunkSource {
 public:
  enum class Next { chunk, timeout, end };
  virtual ~ChunkSource() = default;
  // Waits for the next chunk until the deadline (PumpTime::max(): no
  // deadline), and tells when the chunk was read from the terminal. `end`
  // once the source is closed and drained.
  virtual Next next(PumpTime deadline, std::string& chunk, PumpTime& arrived) = 0;
  // What the pump holds before it asks for the next chunk: whether a batch
  // is open (its timer running) and its bytes. A source may use it to wake
  // the pump only when it has to act.
  virtual void batchState(bool /*open*/, size_t /*bytes*/) {}
};

// The bounded hand-over between the terminal reader and the pump.
//
// A line-oriented flood arrives as tens of thousands of small reads a
// second: the reader wakes the pump only for the first chunk of a batch,
// once the batch and the queue hold kFlushAt bytes, when the queue is full
// and at the end. Otherwise the pump takes what has gathered when its timer
// is due; it takes the chunks one by one, so the batches are cut exactly as
// if it had been woken for each. The timer is met by sleeping until shortly
// before it and waiting out the rest awake, since a sleep ends late.
//
// The chunks' buffers go round: the pump hands back the one it is done
// with when it takes the next, and the reader reads into it again.
class ChunkQueue final : public ChunkSource {
 public:
  explicit ChunkQueue(size_t capacity = kChunkQueue) : cap_(capacity) {}
  // Waits while the queue is full. False once closed.
  bool push(std::string chunk);
  // A buffer for the reader's next chunk: one the pump is done with, or a
  // new one.
  std::string spare();
  // No more chunks will come; the ones queued are still handed out.
  void close();
  Next next(PumpTime deadline, std::string& chunk, PumpTime& arrived) override;
  void batchState(bool open, size_t bytes) override;

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable data_;   // a chunk the pump must see, or the end
  std::condition_variable space_;  // room for the reader
  std::deque<std::string> q_;  // guarded by mu_
  std::deque<PumpTime> at_;    // guarded by mu_: when each chunk of q_ was read
  size_t bytes_ = 0;           // guarded by mu_: bytes in q_
  bool batchOpen_ = false;     // guarded by mu_
  size_t batchBytes_ = 0;      // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  std::vector<std::string> spare_;  // guarded by mu_: buffers to read into again
};

// Where a pump's batches go. `scan` sees each whole batch before it is
// stored; `store` gets it in pieces of at most kPieceMax bytes, in order.
struct PumpSink {
  std::function<void(std::string_view batch)> scan;
  std::function<void(std::string_view piece)> store;
};

// The pump's loop: runs until the source ends, then stores what is left.
// A batch is due 10 ms after its first chunk was read, however late the
// pump took that chunk: a pump kept off the processor by other work does
// not add its delay to the window.
void runPump(ChunkSource& source, PumpClock& clock, const PumpSink& sink);

// Reads the terminal until its output ends, handing every read to the queue,
// then closes the queue.
void readTerminal(const std::shared_ptr<Pty>& pty, ChunkQueue& queue);

// A one-shot signal that any number of threads can wait for (the "done" and
// "exited" signals of a session's process).
class Latch {
 public:
  void open();
  bool is_open();
  void wait();
  // True when opened within the time.
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

}  // namespace kiv::session
