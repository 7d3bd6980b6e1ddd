/*
 * Takes a non-blocking flock on daemon.lock, which the returned object holds until it is
 * destroyed.
 */
#include "cmd/kivd/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kiv::cmd {

base::Result<DataDirLock> DataDirLock::acquire(const std::string& data_dir) {
  std::string path = data_dir + "/daemon.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::sys_error("open " + path, errno));
  ::fchmod(fd, 0600);
  // Only an interrupted call is retried; a lock held elsewhere fails at once instead of waiting.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return base::fail_plain(fmt::format(
          "another kivd is already running with the data directory {} (it holds {})", data_dir,
          path));
    return std::unexpected(base::sys_error("lock " + path, e));
  }
  return DataDirLock(fd);
}

// A moved-from object holds -1 and closes nothing.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv::cmd
