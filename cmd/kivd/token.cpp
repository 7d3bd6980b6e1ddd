/*
 * Reads the bearer token from its file and creates the file when it does not exist. Only a "not
 * exist" error from the read leads to a new token; other read errors go back to the caller, so an
 * unreadable file is never replaced.
 */
#include "cmd/kivd/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/confined.h"
#include "base/file.h"
#include "base/id.h"
#include "base/utf8.h"

namespace kiv::cmd {
namespace {

base::Result<std::string> create_token(const std::string& path) {
  std::string token = base::hex_encode(base::random_bytes(32));
  // O_EXCL makes this fail if another process created the file after load_token found none, so a
  // token already handed out is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::sys_error("open " + path, errno));
  // The mode is the file's own, whatever the umask allowed at creation.
  base::Status st;
  if (int err = base::write_all(fd, token + "\n"); err != 0) st = std::unexpected(base::sys_error("write", err));
  if (st && ::fchmod(fd, 0600) != 0) st = std::unexpected(base::sys_error("chmod " + path, errno));
  // A partly written file is removed; otherwise the next start would read it instead of creating a
  // new token.
  if (!st) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(st.error().wrap(path));
  }
  if (::close(fd) != 0) return std::unexpected(base::sys_error("close " + path, errno));
  return token;
}

}  // namespace

base::Result<std::string> load_token(const std::string& path) {
  auto raw = base::read_file(path);
  if (!raw) {
    if (raw.error().is(base::ErrNotExist)) return create_token(path);
    return std::unexpected(raw.error());
  }
  std::string token(base::trim(*raw));
  if (token.size() < 32)
    return base::fail_plain(fmt::format(
        "{} is damaged ({} characters): delete it and start kivd again to get a new token", path,
        token.size()));
  return token;
}

}  // namespace kiv::cmd
