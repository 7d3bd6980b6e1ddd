/*
 * Carries out file operations below a root folder by splitting each path into an open parent
 * folder and one final name, then making the system call relative to that folder. locate does the
 * split: it opens the parent with a single openat2 where it can and otherwise hands the path to
 * walk, which checks it segment by segment. Removing a tree goes on from there by descriptor
 * alone. A located parent is either owned by the result or borrowed from the root descriptor, so
 * the handle must stay open while it is in use. One process-wide flag remembers that openat2 is
 * unavailable.
 */
#include "base/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <deque>

#include "base/file.h"

namespace kiv::base {
namespace {

// Links followed in one resolution before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Shared by every handle in the process. Relaxed order is enough because nothing else is published
// with it: a thread that still reads false makes one more openat2 call and falls back on its own.
std::atomic<bool> g_no_openat2{false};

long sys_openat2(int dirfd, const char* path, struct open_how* how) {
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof(*how));
}

// Segments of a relative path; empty and "." segments dropped.
std::deque<std::string> split(std::string_view p) {
  // "a//b/./" gives "a" and "b"; "" and "/" give nothing. A leading slash leaves no trace in the
  // result, so a caller that treats absolute paths differently has to test for one first. ".." is
  // kept, because only the walk knows which folder it leads to.
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    i = j + 1;
  }
  return out;
}

Error not_regular(std::string_view path) {
  return Error(ErrNotRegular, "open " + std::string(path) + ": not a regular file");
}

Error escape_error(std::string_view op, std::string_view path) {
  return Error(ErrEscape, std::string(op) + " " + std::string(path) + ": path escapes from parent");
}

// The part of an absolute link target below the root's real path, or
// nullopt when the target lies elsewhere. Compared segment by segment, so
// /notes-old is not below /notes.
std::optional<std::string> below(std::string_view real, std::string_view target) {
  // With the root at /srv/notes, the target /srv/notes/a/b gives "a/b" and /srv/notes itself gives
  // "", the root. The comparison is purely textual; a ".." in the remainder is passed on and
  // judged by the walk.
  auto r = split(real);
  auto t = split(target);
  if (t.size() < r.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != t[i]) return std::nullopt;
  std::string rest;
  for (size_t i = r.size(); i < t.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += t[i];
  }
  return rest;
}

// readlinkat neither terminates the text nor reports that it was cut, so a result that fills the
// buffer counts as possibly cut and is read again with twice the room. An empty name reads the
// link that dirfd itself is open on, which is how walk calls it.
Result<std::string> readlink_fd(int dirfd, const char* name, std::string_view op, std::string_view shown) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return fail(path_error(op, shown, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX * 4) return fail(path_error(op, shown, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

// Where a removal is in the tree, as a chain of names up to the path it
// began with: the shown path of an error is built only when one happens,
// rather than a growing copy held at every level of a deep tree.
struct Where {
  // Borrowed, like the name: it points into the caller's stack frame, and the name into that
  // level's entry list. A Where may be used only while the levels above it are still running.
  const Where* up;
  std::string_view name;
  std::string path() const {
    std::string p = up ? up->path() + "/" : std::string();
    p += name;
    return p;
  }
};

// Declared ahead because it and remove_children call each other, one level of the tree per round.
Status remove_tree(int parent, std::string_view entry, const Where& at);

Status remove_children(int dirfd, const Where& at) {
  // The list is complete before the first removal, so deleting cannot disturb the reading of the
  // folder. The first failure ends the whole removal, with what was already deleted gone.
  auto entries = read_dir_fd(dirfd, "");
  if (!entries) return fail(path_error("readdirent", at.path(), entries.error().sys_errno()));
  for (auto& e : *entries) {
    Where child{&at, e.name};
    if (e.type == DT_DIR) {
      if (auto st = remove_tree(dirfd, e.name, child); !st) return st;
    } else if (::unlinkat(dirfd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(path_error("unlinkat", child.path(), errno));
    }
  }
  return {};
}

// Removes the folder `entry` of parent (shown as `at`) and its content. The
// folder is opened with O_NOFOLLOW, so a link swapped in meanwhile is never
// followed.
Status remove_tree(int parent, std::string_view entry, const Where& at) {
  std::string name(entry);
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // The entry is not a folder, or is a link, which O_NOFOLLOW refused to enter. Unlinking
    // removes the entry itself and leaves a link's target alone; remove_all on a plain file ends
    // here as well.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(path_error("unlinkat", at.path(), errno));
      return {};
    }
    return fail(path_error("open", at.path(), errno));
  }
  Fd dir(fd);
  if (auto st = remove_children(dir.get(), at); !st) return st;
  dir.reset();
  // Works only on an empty folder. An entry created in it since the listing makes this fail with
  // ENOTEMPTY, which path_error tags as ErrExist.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(path_error("unlinkat", at.path(), errno));
  return {};
}

}  // namespace

void set_confined_walk_only(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

// The errno is kept beside the tag so that a caller can rebuild the message with a better path, as
// remove_children does after passing an empty one to read_dir_fd.
Error path_error(std::string_view op, std::string_view path, int err) {
  std::string msg = std::string(op) + " " + std::string(path) + ": " + errno_text(err);
  if (err == ENOENT) return Error(ErrNotExist, std::move(msg)).with_errno(err);
  if (err == EEXIST || err == ENOTEMPTY) return Error(ErrExist, std::move(msg)).with_errno(err);
  return Error(std::move(msg)).with_errno(err);
}

// Opening "." anew, unlike dup, gives the copy a read position of its own, so the caller's
// descriptor is not moved and a second call starts at the first entry again. The shown path serves
// error texts only.
Result<std::vector<DirEntry>> read_dir_fd(int dirfd, std::string_view shown) {
  // fdopendir takes over its descriptor; give it a copy of our own.
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(path_error("open", shown, errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(copy);
    return fail(path_error("readdirent", shown, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir answers null both at the end and on failure, and only errno tells the two apart. It
    // does not clear errno at the end, so a value left by an earlier call would look like an
    // error.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return fail(path_error("readdirent", shown, err));
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de{std::string(n), e->d_type};
    // Some file systems report no type in the listing. The status is taken without following
    // links, so a link is listed as a link.
    if (de.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      de.type = IFTODT(st.st_mode);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::unique_ptr<Confined>> Confined::open(const std::string& dir) {
  // A C string ends at the first NUL, so the kernel would otherwise open a shorter path than the
  // one given.
  if (dir.find('\0') != std::string::npos) return fail(path_error("open", dir, EINVAL));
  // O_PATH is enough for a descriptor that serves as the base of other calls, and it needs no read
  // permission on the folder itself.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", dir, errno));
  // Resolved once and kept, because walk compares absolute link targets with it. Until the object
  // exists nothing owns the descriptor, hence the explicit close on failure.
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) {
    int err = errno;
    ::close(fd);
    return fail(path_error("realpath", dir, err));
  }
  std::string r(real);
  ::free(real);
  return std::unique_ptr<Confined>(new Confined(fd, dir, std::move(r)));
}

Confined::~Confined() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor is given up even when close reports an error, as Linux has released the number by
// then and a second close could hit another file. Repeated calls succeed without effect. fd_ is a
// plain int, so this must not run alongside other calls on the same handle.
Status Confined::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail(path_error("close", dir_, errno));
  return {};
}

Result<Confined::Located> Confined::locate(std::string_view name, bool follow, std::string_view op) const {
  if (fd_ < 0) return fail(path_error(op, name, EBADF));
  if (name.find('\0') != std::string_view::npos) return fail(path_error(op, name, EINVAL));
  // Refused even when it lies below the root: split would drop the slash and quietly turn it into
  // a relative path.
  if (!name.empty() && name.front() == '/') return fail(escape_error(op, name));
  auto segs = split(name);
  if (segs.empty()) return Located{Fd(), fd_, "."};
  // ".." is no entry that can be created or removed in its parent, so the walk resolves it and
  // answers "." in the folder reached.
  if (segs.back() == ".." || g_no_openat2.load(std::memory_order_relaxed)) return walk(name, follow, op);

  // Only the parent is opened, the last segment staying a name for the caller's system call:
  // "a/b/c" opens "a/b" and keeps "c". A single segment needs no opening and borrows the root's
  // descriptor.
  Located loc;
  loc.name = segs.back();
  if (segs.size() == 1) {
    loc.dir = fd_;
  } else {
    std::string parent;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      if (i) parent += '/';
      parent += segs[i];
    }
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = sys_openat2(fd_, parent.c_str(), &how);
    if (fd < 0) {
      int err = errno;
      // Only ENOSYS is remembered, since it holds for any path; the other errors may concern this
      // one alone and cost just a single fallback.
      if (err == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
      // EXDEV: an escape or an absolute link, which the walk tells apart.
      // The others: a kernel or a sandbox that will not do openat2.
      if (err == ENOSYS || err == EXDEV || err == EPERM || err == EINVAL || err == E2BIG || err == ELOOP ||
          err == EAGAIN)
        return walk(name, follow, op);
      return fail(path_error(op, name, err));
    }
    loc.owned.reset(static_cast<int>(fd));
    loc.dir = loc.owned.get();
  }
  // openat2 resolved the parent only, so the final entry may still be a link, and the walk then
  // reads it. When the status fails, for instance because the entry is missing, the name is
  // returned as it is and the caller's own call creates it or reports the error.
  if (follow) {
    struct stat st;
    if (::fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return walk(name, follow, op);
  }
  return loc;
}

// Resolves one segment at a time with O_NOFOLLOW, reading every link on the
// way and handling ".." against the stack of folders walked through, so the
// walk can never climb above the root.
Result<Confined::Located> Confined::walk(std::string_view name, bool follow, std::string_view op) const {
  // One open descriptor for each folder entered below the root, the current one last. ".." drops
  // the last, so it returns to the folder the walk came through, even if that was moved meanwhile.
  // With link pointing to x/y, "a/link/../c" ends as c in a/x.
  std::vector<Fd> stack;
  auto top = [&] { return stack.empty() ? fd_ : stack.back().get(); };
  auto done = [&](std::string n) {
    Located loc;
    // The current folder's descriptor moves into the result so that it outlives the stack; the
    // root's is only lent.
    if (!stack.empty()) {
      loc.owned = std::move(stack.back());
      loc.dir = loc.owned.get();
    } else {
      loc.dir = fd_;
    }
    loc.name = std::move(n);
    return loc;
  };
  auto segs = split(name);
  int links = 0;
  while (!segs.empty()) {
    std::string seg = std::move(segs.front());
    segs.pop_front();
    if (seg == "..") {
      // At the root ".." is an error rather than a step that stays in place: "a/.." is the root,
      // "a/../.." fails.
      if (stack.empty()) return fail(escape_error(op, name));
      stack.pop_back();
      continue;
    }
    bool last = segs.empty();
    // Left unopened, so the entry may be missing or be a link, as mkdir, unlink and rename need.
    if (last && !follow) return done(std::move(seg));
    // With O_PATH and O_NOFOLLOW a link is opened itself instead of being refused. Its type and
    // its target are then read from the same object, whatever happens to the name in between.
    int fd = ::openat(top(), seg.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A missing last segment is still an answer, which open needs to create a file, also through
      // a link whose target does not exist yet. A missing folder on the way is an error.
      if (errno == ENOENT && last) return done(std::move(seg));
      return fail(path_error(op, name, errno));
    }
    Fd f(fd);
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return fail(path_error(op, name, errno));
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole path and not per segment, so links that point at each other end
      // with ELOOP.
      if (++links > kMaxLinks) return fail(path_error(op, name, ELOOP));
      auto target = readlink_fd(f.get(), "", op, name);
      if (!target) return fail(target.error());
      std::string rel;
      if (!target->empty() && target->front() == '/') {
        auto b = below(real_, *target);
        if (!b) return fail(escape_error(op, name));
        // The remainder of an absolute target is relative to the root, so the walk starts again
        // from there. A relative target goes on from the folder that holds the link.
        stack.clear();
        rel = *b;
      } else {
        rel = *target;
      }
      auto more = split(rel);
      // A target ending in ".." names a folder; keep it as the last segment
      // so that the loop ends on it.
      for (auto it = more.rbegin(); it != more.rend(); ++it) segs.push_front(*it);
      // The link led to the root or to its own folder and nothing follows it, so the answer is the
      // folder reached so far.
      if (segs.empty()) return done(".");
      continue;
    }
    if (last) return done(std::move(seg));
    if (!S_ISDIR(st.st_mode)) return fail(path_error(op, name, ENOTDIR));
    stack.push_back(std::move(f));
  }
  return done(".");
}

Result<Fd> Confined::open(std::string_view name, int flags, mode_t mode) const {
  // open(2) with O_CREAT and O_EXCL must fail on an existing link, even a dangling one. Following
  // it here would create the target instead.
  bool follow = !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
  auto loc = locate(name, follow, "open");
  if (!loc) return fail(loc.error());
  // The final entry is no link when following (locate read them all), so
  // O_NOFOLLOW only refuses one swapped in since.
  int fd = ::openat(loc->dir, loc->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(path_error("open", name, errno));
  return Fd(fd);
}

Result<Fd> Confined::open_dir(std::string_view name) const {
  return open(name, O_RDONLY | O_DIRECTORY);
}

Result<Fd> Confined::open_regular(std::string_view name, bool follow, struct stat* out) const {
  auto loc = locate(name, follow, "open");
  if (!loc) return fail(loc.error());
  struct stat before;
  if (::fstatat(loc->dir, loc->name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(path_error("open", name, errno));
  // A link here was not to be followed (or was swapped in since locate).
  if (S_ISLNK(before.st_mode)) return fail(path_error("open", name, ELOOP));
  if (!S_ISREG(before.st_mode)) return fail(not_regular(name));
  // O_NONBLOCK guards against a fifo swapped in since the check; the
  // identity check below then refuses it.
  int raw = ::openat(loc->dir, loc->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return fail(path_error("open", name, errno));
  Fd fd(raw);
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return fail(path_error("open", name, errno));
  if (!S_ISREG(now.st_mode)) return fail(not_regular(name));
  // Device and inode together identify a file, so a different pair means the name was given to
  // another one between the two looks.
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino)
    return fail_plain("open " + std::string(name) + ": replaced while it was being opened");
  // The flag was wanted only for the opening; the caller gets a descriptor with ordinary blocking
  // reads.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if (out) *out = now;
  return fd;
}

Result<std::string> Confined::read_file(std::string_view name, size_t max) const {
  struct stat st;
  auto fd = open_regular(name, true, &st);
  if (!fd) return fail(fd.error());
  return read_fd(fd->get(), name, max, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
}

Result<struct stat> Confined::stat(std::string_view name) const {
  auto loc = locate(name, true, "stat");
  if (!loc) return fail(loc.error());
  struct stat st;
  // No link is followed although this is stat, because locate has already resolved them. One
  // swapped in since is reported as a link and cannot lead outside the root.
  if (::fstatat(loc->dir, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(path_error("stat", name, errno));
  return st;
}

Result<struct stat> Confined::lstat(std::string_view name) const {
  auto loc = locate(name, false, "lstat");
  if (!loc) return fail(loc.error());
  struct stat st;
  if (::fstatat(loc->dir, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(path_error("lstat", name, errno));
  return st;
}

Status Confined::mkdir(std::string_view name, mode_t mode) const {
  auto loc = locate(name, false, "mkdir");
  if (!loc) return fail(loc.error());
  if (::mkdirat(loc->dir, loc->name.c_str(), mode) != 0) return fail(path_error("mkdir", name, errno));
  return {};
}

// Goes through "a", "a/b", "a/b/c" in turn, each prefix resolved anew from the root. stat follows
// links, so a link to a folder counts as one.
Status Confined::mkdir_all(std::string_view name, mode_t mode) const {
  auto segs = split(name);
  std::string prefix;
  for (auto& s : segs) {
    if (!prefix.empty()) prefix += '/';
    prefix += s;
    if (s == "..") continue;
    auto st = stat(prefix);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return fail(path_error("mkdir", prefix, ENOTDIR));
      continue;
    }
    if (!st.error().is(ErrNotExist)) return fail(st.error());
    auto made = mkdir(prefix, mode);
    if (!made) {
      // Someone else made it meanwhile: fine when it is a folder.
      auto again = stat(prefix);
      // The first error is returned, not that of the second look: a dangling link reports that the
      // name exists.
      if (!again || !S_ISDIR(again->st_mode)) return made;
    }
  }
  return {};
}

Status Confined::unlink(std::string_view name) const {
  auto loc = locate(name, false, "remove");
  if (!loc) return fail(loc.error());
  if (::unlinkat(loc->dir, loc->name.c_str(), 0) != 0) return fail(path_error("remove", name, errno));
  return {};
}

Status Confined::rmdir(std::string_view name) const {
  auto loc = locate(name, false, "remove");
  if (!loc) return fail(loc.error());
  if (::unlinkat(loc->dir, loc->name.c_str(), AT_REMOVEDIR) != 0) return fail(path_error("remove", name, errno));
  return {};
}

Status Confined::remove(std::string_view name) const {
  auto loc = locate(name, false, "remove");
  if (!loc) return fail(loc.error());
  if (::unlinkat(loc->dir, loc->name.c_str(), 0) == 0) return {};
  int err = errno;
  // Linux answers EISDIR for a folder, POSIX names EPERM. The second attempt's error replaces the
  // first, so a folder with content fails with ENOTEMPTY.
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(loc->dir, loc->name.c_str(), AT_REMOVEDIR) == 0) return {};
    err = errno;
  }
  return fail(path_error("remove", name, err));
}

Status Confined::remove_all(std::string_view name) const {
  auto loc = locate(name, false, "remove");
  if (!loc) {
    if (loc.error().is(ErrNotExist)) return {};
    return fail(loc.error());
  }
  // The path is the root or ends in "..", so there is no name to remove from a parent.
  if (loc->name == "." ) return fail(path_error("remove", name, EINVAL));
  return remove_tree(loc->dir, loc->name, Where{nullptr, name});
}

// Both parents stay open until the call, so the two names are looked up in the folders just
// resolved. A link at either end is moved or replaced itself.
Status Confined::rename(std::string_view from, std::string_view to, unsigned flags) const {
  auto a = locate(from, false, "rename");
  if (!a) return fail(a.error());
  auto b = locate(to, false, "rename");
  if (!b) return fail(b.error());
  if (::renameat2(a->dir, a->name.c_str(), b->dir, b->name.c_str(), flags) != 0)
    return fail(path_error("rename", std::string(from) + " " + std::string(to), errno));
  return {};
}

Result<std::vector<DirEntry>> Confined::read_dir(std::string_view name) const {
  auto fd = open_dir(name);
  if (!fd) return fail(fd.error());
  return read_dir_fd(fd->get(), name);
}

Result<std::string> Confined::readlink(std::string_view name) const {
  auto loc = locate(name, false, "readlink");
  if (!loc) return fail(loc.error());
  return readlink_fd(loc->dir, loc->name.c_str(), "readlink", name);
}

// The target is stored as given, even one that leads outside; it is judged each time a path is
// resolved through it.
Status Confined::symlink(std::string_view target, std::string_view name) const {
  if (target.find('\0') != std::string_view::npos) return fail(path_error("symlink", name, EINVAL));
  auto loc = locate(name, false, "symlink");
  if (!loc) return fail(loc.error());
  if (::symlinkat(std::string(target).c_str(), loc->dir, loc->name.c_str()) != 0)
    return fail(path_error("symlink", name, errno));
  return {};
}

// times[0] is the access time and times[1] the modification time. As in stat, locate has dealt
// with the links beforehand.
Status Confined::utimes(std::string_view name, const struct timespec times[2]) const {
  auto loc = locate(name, true, "chtimes");
  if (!loc) return fail(loc.error());
  if (::utimensat(loc->dir, loc->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(path_error("chtimes", name, errno));
  return {};
}

}  // namespace kiv::base
