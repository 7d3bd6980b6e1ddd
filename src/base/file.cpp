/*
 * Reads and writes through descriptors, and looks up or makes directories, with failures returned
 * as values. read_file opens a path and hands the descriptor to read_fd, which enforces the size
 * cap; read_fd and write_all leave closing to the descriptor's owner. Paths holding a NUL byte are
 * turned down first, since c_str() would end there and name a different file.
 */
#include "base/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/confined.h"

namespace kiv::base {

Result<std::string> read_fd(int fd, std::string_view shown, size_t max, size_t hint) {
  std::string out;
  // One byte past the cap tells a file of exactly max bytes from a longer one.
  if (hint > 0) out.reserve(std::min(hint, max) + 1);
  char buf[65536];
  for (;;) {
    // With max 10 and ten bytes held, this asks for one more: getting none means an exact fit,
    // getting one means too large.
    size_t want = std::min(sizeof buf, max + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("read", shown, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max)
      return fail(Error(ErrFileTooLarge, fmt::format("read {}: larger than {} bytes", shown, max)));
  }
}

// Returns 0 or an errno. A short write goes on with the rest, so on failure part of the data may
// already be written.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> read_file(const std::string& path, size_t max) {
  if (path.find('\0') != std::string::npos) return fail(path_error("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path_error("open", path, errno));
  return read_fd(fd.get(), path, max);
}

Status make_dirs(std::string_view path, mode_t mode) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return fail(path_error("mkdir", p, EINVAL));
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", p, ENOTDIR));
  }
  size_t slash = p.find_last_of('/');
  // Parents come first: for "/a/b/c" the call for "/a/b" runs before the last mkdir. The recursion
  // ends at an existing directory, at a top-level name or at a relative name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (auto up = make_dirs(p.substr(0, slash), mode); !up) return up;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail(path_error("mkdir", p, errno));
  return {};
}

bool is_dir(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw{}, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

}  // namespace kiv::base
