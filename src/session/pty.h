// The daemon's side of a pseudo-terminal.
//
// The controlling (master) descriptor is shared by the terminal reader, the
// input writer, resizes and whoever closes the terminal. Each of them uses
// the descriptor only inside a short "use"; `close` wakes every blocked user
// through an eventfd and the descriptor itself is closed by the last user to
// leave, so a close never races a blocked read or write and the descriptor
// number cannot be reused by another open while a reader still polls it.
//
// The master and the slave are opened with O_NOCTTY | O_CLOEXEC: the daemon
// may itself be a session leader without a terminal (under a service
// manager), and without O_NOCTTY the first terminal it opens would become
// its controlling terminal. The child takes the slave as its controlling
// terminal itself (setsid + TIOCSCTTY in the process runner).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace kiv::session {

class Pty {
 public:
  struct Opened {
    std::shared_ptr<Pty> master;
    base::Fd slave;  // give it to the child, then let it close
  };

  // Opens a new terminal pair of the given size (columns, rows: 1..65535).
  static base::Result<Opened> open(int cols, int rows);

  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  // Blocks until output arrives and reads at most n bytes of it (always at
  // least one). An error means the end of the output: every holder of the
  // slave has gone, or `close` was called.
  base::Result<size_t> read(char* buf, size_t n);
  // Writes all of data, waiting while the terminal's input buffer is full.
  // Fails when the terminal is closed meanwhile or refuses the write.
  base::Status write_all(std::string_view data);
  // Writes what the terminal takes now, without waiting: the count written,
  // 0 when its input buffer is full.
  base::Result<size_t> write_some(std::string_view data);
  // Sets the window size; the program sees it as a window change.
  base::Status resize(int cols, int rows);
  // Ends every current and later read, write and resize. Idempotent.
  void close();
  bool closed();

 private:
  Pty(int fd, int wake) : fd_(fd), wake_(wake) {}
  // Enters a use of the descriptor; -1 once the terminal is closing.
  int enter();
  void leave();
  // Leaves the use entered before it on every way out of a call.
  struct Leaving {
    Pty* p;
    ~Leaving() { p->leave(); }
  };
  // Waits until fd is ready for events or the terminal closes; false then.
  bool wait_ready(int fd, short events, int timeout_ms, short* revents);

  std::mutex mu_;
  int fd_;          // guarded by mu_; -1 once closed
  const int wake_;  // eventfd, readable once close() was called
  int users_ = 0;   // guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

}  // namespace kiv::session
