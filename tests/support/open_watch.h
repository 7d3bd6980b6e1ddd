// Sees every open of one file from the moment the watch is made. Opening a
// fifo for reading, even without blocking, releases a writer that waits on
// it; a check of the file's type does not open it and is not seen.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace kiv::testing {

class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& p) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, p.c_str(), IN_OPEN), 0) << p;
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Whether the file was opened since the watch was made or last asked.
  // The event is queued by the open itself, so an open that has returned
  // is always seen.
  bool opened() {
    char buf[4096];
    bool any = false;
    while (::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

}  // namespace kiv::testing
