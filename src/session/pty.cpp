/*
 * Opens a pseudo-terminal pair and runs blocking-style reads, writes and resizes on a non-blocking
 * master descriptor. Each operation brackets its use of the descriptor with enter and leave, which
 * keep a user count under the mutex, while the system calls themselves run without that mutex.
 * When a call would block, wait_ready polls the terminal together with the eventfd, so that close
 * can interrupt the wait. The master is closed once, by whichever comes first of close with no
 * users, the last leave after close, or the destructor.
 */
#include "session/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::session {

namespace {

// The casts do no range check: 65536 columns would become 0, so callers must stay within 1..65535.
base::Status set_size(int fd, int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(base::sys_error("set terminal size", errno));
  return {};
}

base::Error closed_error() { return base::Error("terminal closed"); }

// The slave of an unlocked master, without going through its path where the
// kernel can (TIOCGPTPEER: no window in which the name could be swapped).
base::Result<base::Fd> open_slave(int master) {
#ifdef TIOCGPTPEER
  int fd = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return base::Fd(fd);
  // EINVAL and ENOTTY are taken to mean that the kernel lacks this ioctl, and only they lead on to
  // opening by name; any other error is final.
  if (errno != EINVAL && errno != ENOTTY) return std::unexpected(base::sys_error("open terminal", errno));
#endif
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return std::unexpected(base::sys_error("ptsname", errno));
  int fd2 = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd2 < 0) return std::unexpected(base::sys_error("open terminal", errno));
  return base::Fd(fd2);
}

}  // namespace

base::Result<Pty::Opened> Pty::open(int cols, int rows) {
  // O_NONBLOCK makes a read or write that cannot proceed return EAGAIN, so all waiting happens in
  // wait_ready, where close can end it.
  base::Fd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (master.get() < 0) return std::unexpected(base::sys_error("open /dev/ptmx", errno));
  if (grantpt(master.get()) != 0) return std::unexpected(base::sys_error("grantpt", errno));
  // Must come before open_slave: a slave cannot be opened while its master is locked.
  if (unlockpt(master.get()) != 0) return std::unexpected(base::sys_error("unlockpt", errno));
  auto slave = open_slave(master.get());
  if (!slave) return std::unexpected(slave.error());
  // Sized before the slave is handed out, so the child finds the right size from its first look.
  if (auto st = set_size(master.get(), cols, rows); !st) return std::unexpected(st.error());
  base::Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(base::sys_error("eventfd", errno));

  // The constructor is private, which rules out std::make_shared; from here the Pty's destructor
  // closes both descriptors.
  std::shared_ptr<Pty> pty(new Pty(master.release(), wake.release()));
  return Opened{std::move(pty), std::move(*slave)};
}

Pty::~Pty() {
  // fd_ is -1 if close or leave already closed it. wake_ stays open until here because users may
  // still be polling it after close.
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_);
}

// A result of -1 was not counted, so it must not be paired with leave; callers therefore create
// their guard only after checking it.
int Pty::enter() {
  std::lock_guard lk(mu_);
  if (closing_) return -1;
  ++users_;
  return fd_;
}

// With one reader blocked, close finds users_ at 1 and leaves fd_ open; the woken reader's leave
// brings the count to 0 and closes it here.
void Pty::leave() {
  std::lock_guard lk(mu_);
  if (--users_ == 0 && closing_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Pty::close() {
  std::lock_guard lk(mu_);
  if (closing_) return;
  closing_ = true;
  uint64_t one = 1;
  // The eventfd's counter cannot overflow with one write; a failure would
  // only mean it is already readable.
  std::ignore = ::write(wake_, &one, sizeof one);
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// True as soon as close was called, even while remaining users still keep the descriptor open; a
// program that merely ended does not set it.
bool Pty::closed() {
  std::lock_guard lk(mu_);
  return closing_;
}

bool Pty::wait_ready(int fd, short events, int timeout_ms, short* revents) {
  struct pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Checked before the terminal's own events, so closing wins over pending output. Nothing reads
    // the eventfd, so it stays readable and ends the waits of all users, not just the first.
    if (p[1].revents != 0) return false;
    *revents = p[0].revents;
    // A timeout also returns true, with *revents at 0; callers simply try their system call again.
    return true;
  }
}

base::Result<size_t> Pty::read(char* buf, size_t n) {
  int fd = enter();
  if (fd < 0) return std::unexpected(closed_error());
  Leaving guard{this};
  bool hup_seen = false;
  for (;;) {
    short rev = 0;
    // After a hang-up without data, look again a little later rather than
    // spinning: a program may close and reopen its terminal.
    if (!wait_ready(fd, POLLIN, hup_seen ? 10 : -1, &rev)) return std::unexpected(closed_error());
    ssize_t r = ::read(fd, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return std::unexpected(base::Error("end of terminal output"));
    if (errno == EINTR) continue;
    // Readiness from poll is no promise of data, so an empty read goes back to waiting instead of
    // failing.
    if (errno == EAGAIN) {
      if (rev & POLLHUP) {
        hup_seen = true;
      } else if (rev != 0) {
        hup_seen = false;
      }
      continue;
    }
    // EIO: every holder of the slave has closed it.
    return std::unexpected(base::sys_error("read terminal", errno));
  }
}

base::Status Pty::write_all(std::string_view data) {
  int fd = enter();
  if (fd < 0) return std::unexpected(closed_error());
  Leaving guard{this};
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w > 0) {
      // If 4 of 10 bytes were taken, the next write starts at the fifth. An error later on does
      // not tell the caller how many bytes had already gone out.
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return std::unexpected(base::sys_error("write terminal", errno));
    short rev = 0;
    if (!wait_ready(fd, POLLOUT, -1, &rev)) return std::unexpected(closed_error());
    if (rev & (POLLERR | POLLNVAL)) return std::unexpected(base::Error("write terminal: terminal failed"));
  }
  return {};
}

base::Result<size_t> Pty::write_some(std::string_view data) {
  int fd = enter();
  if (fd < 0) return std::unexpected(closed_error());
  Leaving guard{this};
  for (;;) {
    ssize_t w = ::write(fd, data.data(), data.size());
    // May be less than data.size(); the caller keeps the rest.
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(base::sys_error("write terminal", errno));
  }
}

base::Status Pty::resize(int cols, int rows) {
  int fd = enter();
  if (fd < 0) return std::unexpected(closed_error());
  auto st = set_size(fd, cols, rows);
  // st already holds the error built from errno, so a close of the descriptor inside leave cannot
  // alter what is reported.
  leave();
  return st;
}

}  // namespace kiv::session
