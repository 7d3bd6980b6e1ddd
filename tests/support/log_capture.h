// The process's log lines, collected while a capture lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::testing {

class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_.path / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::set_log_fd(fd_);
  }
  ~LogCapture() {
    base::set_log_fd(-1);
    if (fd_ >= 0) ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(dir_.path / "log"); }
  // How often `what` occurs in the lines so far.
  size_t count(std::string_view what) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_{"kiv-log"};
  int fd_ = -1;
};

}  // namespace kiv::testing
