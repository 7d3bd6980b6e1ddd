// A directory handle that keeps every access below its root.
//
// Paths are relative to the root and use "/" between segments. They are
// resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where the
// kernel lacks it, or refuses an absolute symbolic link, a component-by-
// component walk with O_NOFOLLOW takes over. Symbolic links are followed
// while they stay below the root, also absolute ones whose target lies below
// the root's real path; anything that would lead outside fails with an error
// whose text contains "escapes" (tagged ErrEscape). The final segment of
// mkdir, unlink, rename and lstat is never followed.
//
// Thread-safe: the handle holds only the root's descriptor and its real path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace kiv::base {

// Tags of file-system errors; the message reads "op path: <strerror>".
inline constexpr Sentinel ErrNotExist{"file does not exist"};  // ENOENT
inline constexpr Sentinel ErrExist{"file already exists"};     // EEXIST, ENOTEMPTY
inline constexpr Sentinel ErrEscape{"path escapes from parent"};
// A fifo, socket, device or folder where a file's content was wanted.
inline constexpr Sentinel ErrNotRegular{"not a regular file"};

// "op path: <strerror>", tagged by errno (ErrNotExist for ENOENT, ...).
Error path_error(std::string_view op, std::string_view path, int err);

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_REG, DT_DIR, DT_LNK, ... (never DT_UNKNOWN)
};

class Confined {
 public:
  // Opens the directory `dir` (which may itself be reached through links).
  static Result<std::unique_ptr<Confined>> open(const std::string& dir);
  ~Confined();
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;

  // Closes the root descriptor; later calls fail.
  Status close();
  const std::string& dir() const { return dir_; }
  const std::string& real_path() const { return real_; }

  // open(2) below the root; O_CLOEXEC is always added. The final segment is
  // followed when it is a link inside the root, unless flags hold O_NOFOLLOW
  // or O_CREAT|O_EXCL.
  Result<Fd> open(std::string_view name, int flags, mode_t mode = 0) const;
  Result<Fd> open_dir(std::string_view name) const;
  // Opens an existing regular file for reading. Its type is checked before
  // it is opened, so a fifo or a device is never opened at all (opening a
  // fifo, even without blocking, releases a writer waiting on it), and the
  // opened file is checked to be the one looked at. A final link is
  // followed inside the root with follow, else refused. A fifo, socket,
  // device or folder fails with ErrNotRegular ("open <name>: not a regular
  // file"). The status of the opened file goes to *st when given.
  Result<Fd> open_regular(std::string_view name, bool follow = true, struct stat* st = nullptr) const;
  // The content of a regular file (open_regular), at most max bytes
  // (base/file.h: read_fd).
  Result<std::string> read_file(std::string_view name, size_t max = size_t{16} << 20) const;
  // Follows a final link inside the root.
  Result<struct stat> stat(std::string_view name) const;
  // The entry itself, a link not followed.
  Result<struct stat> lstat(std::string_view name) const;
  Status mkdir(std::string_view name, mode_t mode) const;
  // Creates name and its missing parents (each with mode before the umask).
  Status mkdir_all(std::string_view name, mode_t mode) const;
  Status unlink(std::string_view name) const;
  Status rmdir(std::string_view name) const;
  // A file, a link or an empty folder.
  Status remove(std::string_view name) const;
  // Removes name and everything below it, descriptor-relative, never
  // following a link. A missing name is no failure.
  Status remove_all(std::string_view name) const;
  // renameat2; flags e.g. RENAME_NOREPLACE.
  Status rename(std::string_view from, std::string_view to, unsigned flags = 0) const;
  // The entries of a folder (no "." and ".."), sorted by name bytes.
  Result<std::vector<DirEntry>> read_dir(std::string_view name) const;
  Result<std::string> readlink(std::string_view name) const;
  Status symlink(std::string_view target, std::string_view name) const;
  // Access and modification times of name (a final link is followed).
  Status utimes(std::string_view name, const struct timespec times[2]) const;

 private:
  Confined(int fd, std::string dir, std::string real) : fd_(fd), dir_(std::move(dir)), real_(std::move(real)) {}

  // The folder that holds the final entry and the entry's name there. With
  // follow, links met as the final entry are followed too, so `name` is never
  // a link (it may not exist). `name` is "." when the path is the root or
  // ends in "..".
  struct Located {
    Fd owned;
    int dir = -1;
    std::string name;
  };
  Result<Located> locate(std::string_view name, bool follow, std::string_view op) const;
  Result<Located> walk(std::string_view name, bool follow, std::string_view op) const;

  int fd_;
  std::string dir_;
  std::string real_;
};

// Tests: resolve every path with the component walk, as on a kernel
// without openat2.
void set_confined_walk_only(bool on);

// Reads a folder descriptor's entries (sorted, DT_UNKNOWN resolved by lstat).
Result<std::vector<DirEntry>> read_dir_fd(int dirfd, std::string_view shown);

}  // namespace kiv::base
