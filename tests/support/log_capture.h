// Collects the process's log lines while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::testing {

struct LogCapture {
  TempDir dir{"kiv-log"};
  int fd;
  LogCapture() {
    fd = ::open((dir.path / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::set_log_fd(fd);
  }
  ~LogCapture() {
    base::set_log_fd(-1);
    ::close(fd);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() { return read_file(dir.path / "log"); }
};

}  // namespace kiv::testing
