// Headless runs: an agent program with its standard output and standard
// error on pipes, read until the program and everything that inherited the
// pipes let go, or until the run's waiter stops the reading.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/confined.h"
#include "base/error.h"
#include "base/process.h"
#include "session/start.h"

namespace kiv::session {

inline constexpr size_t kLineMax = 4 << 20;  // longest output line kept
inline constexpr size_t kErrChunk = 32768;
inline constexpr size_t kErrTail = 8192;
inline constexpr size_t kMsgTail = 2048;
inline constexpr size_t kMsgsKept = 3;

// The read ends of a run's pipes and a stop switch polled beside them, so
// that the waiter can end the reading when a child of the program keeps the
// pipes open after the program itself has ended.
class RunPipes {
 public:
  RunPipes(base::Fd out, base::Fd err);
  RunPipes(const RunPipes&) = delete;
  RunPipes& operator=(const RunPipes&) = delete;

  // Reads what one pipe has: > 0 bytes, 0 at its end or once stopped, < 0 on
  // failure.
  ssize_t read(int fd, char* buf, size_t n);
  void stop();
  // Closes both read ends (after the readers have finished).
  void close();

  base::Fd out, err;

 private:
  base::Fd stop_;  // an eventfd; readable once stopped
};

// A started headless run.
struct Piped {
  std::shared_ptr<Child> child;
  std::shared_ptr<RunPipes> pipes;
};

// Starts a prepared command with standard output and standard error on pipes
// (close-on-exec), standard input the null device, in a process group of its
// own. Nothing stays open on failure.
base::Result<Piped> startPiped(base::SpawnSpec spec);

}  // namespace kiv::session
