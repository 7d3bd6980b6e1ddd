/*
 * Replaces files so that a reader finds either the old content or the new, never a part of it.
 * Both writers follow one path: fill a temporary file beside the target, sync it, rename it over
 * the target, then sync the directory so that the rename lasts too. WriteAtomic works below a
 * Confined root and carries over permission bits and creation time; WriteFile takes a plain path
 * and an explicit mode. Their temporary names differ in form, so leftovers of each can be told
 * apart by name alone. A replaceable fault hook, shared by the process, can make the steps of
 * WriteAtomic and syncDir fail.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/file.h"
#include "base/id.h"

namespace kiv::base {
namespace {

// Holds the creation time as decimal nanoseconds, because a file put in place by rename is a new
// inode with a birth time of its own.
constexpr const char* kBirthAttr = "user.kiv.birth";
// Bytes of the final name kept in a temporary name: 255 less the dot in
// front, the dot, 16 digits and ".tmp" behind.
constexpr size_t kTempNameRoom = 255 - 1 - 1 - 16 - 4;

// WriteFile's temporary names carry a random number below 10^10.
constexpr uint64_t kWriteTempRange = 10000000000ULL;
// The largest remainder, 9999999999, has ten digits; smaller ones are not padded and may be
// shorter.
constexpr size_t kWriteTempDigits = 10;

std::atomic<AtomicFault> g_fault{nullptr};

// Zero lets the step go ahead; any other value is taken as the errno the step failed with.
int fault(std::string_view step) {
  AtomicFault f = g_fault.load(std::memory_order_relaxed);
  return f ? f(step) : 0;
}

// "a/b" gives "a" and "b", "b" gives "." and "b", and "/b" gives "/" and "b". The directory is
// never empty, so it can be opened as it is.
std::pair<std::string, std::string> split_last(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(name)};
  std::string dir(name.substr(0, slash));
  if (dir.empty()) dir = "/";
  return {dir, std::string(name.substr(slash + 1))};
}

// The creation time of the file at name below root, for carrying it over.
std::optional<int64_t> birth_of(const Confined& root, std::string_view name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  struct stat now;
  auto fd = root.open_regular(name, true, &now);
  if (!fd) return mtime_ns(st);
  return birthTime(fd->get(), now);
}

}  // namespace

// The shortest match has 23 bytes: the leading dot, one byte of name and the 21-byte tail, as in
// ".a.0123456789abcdef.tmp".
bool isAtomicTemp(std::string_view name) {
  constexpr size_t kTail = 1 + 16 + 4;  // ".<hex>.tmp"
  if (name.size() < 1 + 1 + kTail || name.front() != '.' || !name.ends_with(".tmp")) return false;
  std::string_view tail = name.substr(name.size() - kTail);
  return tail.front() == '.' && is_lower_hex(tail.substr(1, 16));
}

// For last "conf", ".conf.42.tmp" matches, while ".conf.bak.42.tmp" does not, since "bak.42" is
// not all digits. The ten-digit limit also keeps out WriteAtomic's names, whose 16 hex digits
// might happen to be all decimal. The size check makes the index name[last.size()] valid once the
// leading dot is gone.
bool isWriteFileTemp(std::string_view name, std::string_view last) {
  if (last.empty() || name.size() < 1 + last.size() + 1 || name.front() != '.') return false;
  name.remove_prefix(1);
  if (!name.starts_with(last) || name[last.size()] != '.') return false;
  name.remove_prefix(last.size() + 1);
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  return !name.empty() && name.size() <= kWriteTempDigits &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Must not run while WriteFile is writing the same path: the temporary in use matches too, and
// without it the rename fails. A missing directory gives an empty list. An error ends the sweep,
// though files removed before it stay removed.
Result<std::vector<std::string>> removeWriteFileTemps(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(path_error("open", path, EINVAL));
  auto [dir, last] = split_last(path);
  std::vector<std::string> removed;
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return removed;
    return fail(path_error("open", dir, errno));
  }
  Fd dfd(raw);
  auto entries = read_dir_fd(dfd.get(), dir);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    if (e.type != DT_REG || !isWriteFileTemp(e.name, last)) continue;
    if (::unlinkat(dfd.get(), e.name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return fail(path_error("remove", dir + "/" + e.name, errno));
    }
    removed.push_back(e.name);
  }
  return removed;
}

void set_atomic_fault(AtomicFault f) { g_fault.store(f, std::memory_order_relaxed); }

// Tries the stored attribute, then the file system's own birth time, then the modification time,
// so it always has an answer.
int64_t birthTime(int fd, const struct stat& st) {
  char buf[32];
  ssize_t n = ::fgetxattr(fd, kBirthAttr, buf, sizeof buf);
  if (n > 0) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(buf, buf + n, v);
    // The whole value must be one positive number: "12x" is refused and the next source is tried.
    if (ec == std::errc() && p == buf + n && v > 0) return v;
  }
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  return mtime_ns(st);
}

Status keepBirth(int fd, int64_t birth_ns) {
  std::string v = std::to_string(birth_ns);
  if (::fsetxattr(fd, kBirthAttr, v.data(), v.size(), 0) != 0)
    return fail(sys_error("setxattr " + std::string(kBirthAttr), errno));
  return {};
}

Status syncDir(const Confined& root, std::string_view dir) {
  auto fd = root.open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  Status result;
  if (int err = fault("syncdir"); err != 0)
    result = fail(path_error("sync", dir, err));
  else if (::fsync(fd->get()) != 0)
    result = fail(path_error("sync", dir, errno));
  fd->close();
  return result;
}

Status WriteAtomic(const Confined& root, std::string_view name, std::string_view data) {
  auto [dir, last] = split_last(name);
  if (auto st = root.mkdir_all(dir, 0755); !st) return st;

  // A new file takes 0666 less the umask, as any program's would; a
  // replaced one keeps its permission bits.
  std::optional<mode_t> keep;
  std::optional<int64_t> birth;
  // Read before the rename, after which the old file's mode and creation time can no longer be
  // reached by this name.
  if (auto st = root.stat(name)) {
    keep = st->st_mode & 0777;
    birth = birth_of(root, name, *st);
  }

  // ".", 16 digits and ".tmp" after the name: a name near the 255-byte
  // limit is cut, back to a character boundary, so that the temporary name
  // fits wherever the final one does.
  std::string_view base = last;
  if (base.size() > kTempNameRoom) {
    // The cut may split a UTF-8 character: trailing continuation bytes go first, then their lead
    // byte. A two-byte character ending exactly at byte 233 goes as well, leaving 231.
    base = base.substr(0, kTempNameRoom);
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.remove_suffix(1);
    if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xC0) base.remove_suffix(1);
  }
  std::string tmp = (dir == "." ? std::string() : dir + "/") + "." + std::string(base) + "." +
                    hex_encode(random_bytes(8)) + ".tmp";
  if (int err = fault("create"); err != 0) return fail(path_error("open", tmp, err));
  auto fd = root.open(tmp, O_WRONLY | O_CREAT | O_EXCL, keep.value_or(0666));
  if (!fd) return fail(fd.error());

  Status result;
  // The first failure sticks: later steps do nothing, and the error reported is the one that began
  // it. fn must leave its reason in errno.
  auto step = [&](std::string_view what, std::string_view op, auto&& fn) {
    if (!result) return;
    int err = fault(what);
    if (err == 0 && fn() != 0) err = errno;
    if (err != 0) result = fail(path_error(op, tmp, err));
  };
  step("write", "write", [&] {
    int err = write_all(fd->get(), data);
    errno = err;
    return err;
  });
  // Exactly the kept bits: the umask narrowed the create.
  if (keep) step("chmod", "chmod", [&] { return ::fchmod(fd->get(), *keep); });
  // The creation time is best effort: a file system without user
  // attributes must not fail the save.
  if (result && birth) (void)keepBirth(fd->get(), *birth);
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  step("sync", "sync", [&] { return ::fsync(fd->get()); });
  if (int err = fd->close(); err != 0 && result) result = fail(path_error("close", tmp, err));
  if (result) {
    if (int err = fault("rename"); err != 0)
      result = fail(path_error("rename", tmp + " " + std::string(name), err));
    else
      result = root.rename(tmp, name);
  }
  if (!result) {
    (void)root.unlink(tmp);
    return result;
  }
  // An error from here on means the new content is already in place under its name, but may not
  // outlast a crash.
  return syncDir(root, dir);
}

// Unlike WriteAtomic, this needs the directory to exist and sets exactly the mode given, whether
// or not a file is being replaced.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (path.find('\0') != std::string::npos) return fail(path_error("open", path, EINVAL));
  auto [dir, last] = split_last(path);
  uint64_t r = 0;
  std::string rb = random_bytes(8);
  std::memcpy(&r, rb.data(), sizeof r);
  std::string tmp = (dir == "." ? std::string() : (dir == "/" ? dir : dir + "/")) + "." + last + "." +
                    std::to_string(r % kWriteTempRange) + ".tmp";
  // Owner-only until the fchmod, so the data is not open to others before the requested mode
  // applies.
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return fail(path_error("open", tmp, errno));
  Fd fd(raw);
  Status result;
  if (int err = write_all(fd.get(), data); err != 0) result = fail(path_error("write", tmp, err));
  if (result && ::fchmod(fd.get(), mode) != 0) result = fail(path_error("chmod", tmp, errno));
  if (result && ::fsync(fd.get()) != 0) result = fail(path_error("sync", tmp, errno));
  if (int err = fd.close(); err != 0 && result) result = fail(path_error("close", tmp, err));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0)
    result = fail(path_error("rename", tmp + " " + path, errno));
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return {};
  Fd dfd(d);
  if (::fsync(dfd.get()) != 0) return fail(path_error("sync", dir, errno));
  return {};
}

}  // namespace kiv::base
