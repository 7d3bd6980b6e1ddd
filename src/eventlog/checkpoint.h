// Checkpoints of the event database, off the append path.
//
// With SQLite's automatic checkpoints, one append in every thousand pages
// copies the write-ahead log into the database inside its own COMMIT and
// holds the one connection for 20 ms: every keystroke's echo waiting
// behind it waits that long. While a Checkpointer runs, the log's
// connection never checkpoints (wal_autocheckpoint=0); the Checkpointer does
// it on a second connection of its own, which runs no statement on any
// table, so the single connection still assigns every sequence number:
// - a passive checkpoint at most every 100 ms while the database changes,
//   which neither waits for nor blocks a writer;
// - a truncating one once the database has been idle for a second, so the
//   write-ahead log does not grow without bound.
// A checkpoint that cannot finish (a reader holds an old snapshot) or finds
// the database busy is tried again at the next tick; neither is an error.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "eventlog/log.h"

namespace kiv::eventlog {

// Fixed before the task starts, which reads them without a lock.
struct CheckpointTiming {
  std::chrono::milliseconds every{100};  // the task's tick
  std::chrono::milliseconds idle{1000};  // quiet time before a truncation
};

class Checkpointer {
 public:
  // Opens the second connection on the log's file and starts the task.
  static base::Result<std::unique_ptr<Checkpointer>> Start(Log& log, const std::string& path,
                                                           CheckpointTiming timing = {});
  // Stop() if still running.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Ends the task and closes its connection, then gives the log's
  // connection its automatic checkpoints back. Call before the log's Close.
  void Stop();
  // Checkpoints that completed (tests, diagnostics).
  int64_t done();


 private:
  Checkpointer(Log& log, sqlite3* c, CheckpointTiming t) : log_(log), timing_(t), c_(c) {}
  void run();

  Log& log_;
  const CheckpointTiming timing_;
  sqlite3* c_;  // the task's alone until it ends
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // mu_
  int64_t done_ = 0;   // mu_
  std::thread task_;
};

}  // namespace kiv::eventlog
