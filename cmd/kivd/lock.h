// One daemon per data directory: the daemon holds an exclusive lock on
// "daemon.lock" in it for its whole life. The descriptor is close-on-exec, so
// an agent that outlives the daemon never keeps the lock.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::cmd {

class DataDirLock {
 public:
  // Fails with a message naming the directory when another process holds it.
  static base::Result<DataDirLock> acquire(const std::string& data_dir);
  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kiv::cmd
