// Reading and changing single files and folders below the roots.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "files/detail.h"
#include "vault/paths.h"

namespace kiv::files {

using detail::Look;

namespace {

// Serialises the changing operations (see files.h).
std::mutex g_mu;

// Gives a failure the identity of the vault's ErrInvalidPath, the one open falls back on once a
// missing file and a non-regular one are told apart.
base::Error invalid(const base::Error& e) { return e.as(vault::ErrInvalidPath); }

}  // namespace

namespace detail {

// The size is checked twice: from the stat before any buffer is allocated, and again by the bytes
// read, since the file can grow in between.
base::Result<std::string> open(const base::Confined& root, std::string_view rel) {
  struct stat st;
  auto fd = root.open_regular(rel, true, &st);
  if (!fd) {
    if (fd.error().is(base::ErrNotExist)) return base::fail(fd.error().as(vault::ErrNotFound));
    if (fd.error().is(base::ErrNotRegular))
      return base::failf(vault::ErrInvalidPath, "{} is not a regular file", rel);
    return base::fail(invalid(fd.error()));
  }
  if (st.st_size > kMaxFile) return base::failf(vault::ErrTooLarge, "over {} bytes", kMaxFile);
  // One byte more than the limit, so that a read of 2097153 bytes proves the file too large, while
  // a file of exactly 2097152 still passes.
  std::string buf(static_cast<size_t>(kMaxFile) + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd->get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::path_error("read", rel, errno));
    // End of file; it may come before the size the stat gave if the file shrank, so the buffer is
    // cut to what was read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxFile)) return base::failf(vault::ErrTooLarge, "over {} bytes", kMaxFile);
  buf.resize(got);
  return buf;
}

// NUL needs a test of its own because it is valid UTF-8.
base::Status text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || !base::valid_utf8(bytes))
    return base::fail(base::make_error(ErrNotText));
  return {};
}

}  // namespace detail

base::Result<std::string> Dir(const std::string& path, const Roots& roots) {
  auto r = detail::resolve(path, Look{}, roots);
  if (!r) return base::fail(r.error());
  auto root = base::Confined::open(r->root);
  if (!root) return base::fail(root.error());
  auto st = (*root)->stat(r->rel);
  if (!st || !S_ISDIR(st->st_mode)) return base::failf(vault::ErrInvalidPath, "{} is not a folder", path);
  return r->joined();
}

base::Result<File> Read(const std::string& path, const Roots& roots) {
  auto r = detail::resolve(path, Look{}, roots);
  if (!r) return base::fail(r.error());
  auto root = base::Confined::open(r->root);
  if (!root) return base::fail(root.error());
  auto bytes = detail::open(**root, r->rel);
  if (!bytes) return base::fail(bytes.error());
  if (auto st = detail::text(*bytes); !st) return base::fail(st.error());
  File f;
  f.Path = base::clean_path(path);
  // Etag and size are taken before the content is moved out of bytes.
  f.Etag = vault::etag(*bytes);
  f.Size = static_cast<int64_t>(bytes->size());
  f.Content = std::move(*bytes);
  return f;
}

// An empty base_etag means create and conflicts with an existing file; any other must match the
// present content and conflicts when the file is gone.
base::Result<File> Write(const std::string& path, std::string_view content, std::string_view base_etag,
                         const Roots& roots) {
  if (content.size() > static_cast<size_t>(kMaxFile))
    return base::failf(vault::ErrTooLarge, "over {} bytes", kMaxFile);
  auto r = detail::resolve(path, Look{.missing_ok = true}, roots);
  if (!r) return base::fail(r.error());
  // The joined path is tested, not rel alone, because the root itself may lie inside a .git
  // folder.
  if (detail::inGit(r->joined())) return base::fail(vault::ErrInvalidPath, "refusing to write inside .git");
  auto root = base::Confined::open(r->root);
  if (!root) return base::fail(root.error());

  // Held from the read to the replacement: of two writes with the same base etag and different new
  // content, the second then reads the first's result and gets a conflict.
  std::lock_guard lk(g_mu);
  auto current = detail::open(**root, r->rel);
  if (!current && !current.error().is(vault::ErrNotFound)) return base::fail(current.error());
  if (!current) {
    // open reported the file missing, but lstat does not follow links, so an entry found here is a
    // link whose target is gone.
    if ((*root)->lstat(r->rel)) return base::failf(vault::ErrInvalidPath, "{} is a dangling symlink", path);
    if (!base_etag.empty()) return base::failf(vault::ErrConflict, "{} was deleted", path);
  } else {
    if (base_etag.empty()) return base::failf(vault::ErrConflict, "{} already exists", path);
    if (base_etag != vault::etag(*current))
      return base::failf(vault::ErrConflict, "{} changed since it was read", path);
  }
  // The test for a missing file comes first, so creating an empty file still writes it.
  if (!current || *current != content) {
    if (auto st = base::WriteAtomic(**root, r->rel, content); !st) return base::fail(st.error());
  }
  File f;
  f.Path = base::clean_path(path);
  f.Content = std::string(content);
  f.Etag = vault::etag(content);
  f.Size = static_cast<int64_t>(content.size());
  return f;
}

base::Status Mkdir(const std::string& path, const Roots& roots) {
  auto c = detail::change(path, Look{.missing_ok = true}, roots);
  if (!c) return base::fail(c.error());
  std::lock_guard lk(g_mu);
  auto st = c->root->mkdir(c->rel, 0755);
  // There is no check beforehand: mkdir itself reports an existing entry.
  if (!st && st.error().is(base::ErrExist)) return base::failf(vault::ErrConflict, "{} already exists", path);
  return st;
}

base::Status Remove(const std::string& path, const Roots& roots) {
  auto c = detail::change(path, Look{.follow_last = false}, roots);
  if (!c) return base::fail(c.error());
  std::lock_guard lk(g_mu);
  auto st = c->root->remove(c->rel);
  if (st) return st;
  // Only a folder that still has entries is the user's conflict; a refused
  // permission or a busy folder is the system's own failure.
  if (st.error().is(base::ErrExist)) {
    // Looks again to see whether the entry is a folder; anything else keeps the original error.
    auto now = c->root->lstat(c->rel);
    if (now && S_ISDIR(now->st_mode)) return base::failf(vault::ErrConflict, "the folder {} is not empty", path);
  }
  return st;
}

// The source must exist, since its Look does not allow a missing element; the destination may be
// missing, though its parent may not.
base::Status Move(const std::string& from, const std::string& to, const Roots& roots) {
  auto src = detail::change(from, Look{.follow_last = false}, roots);
  if (!src) return base::fail(src.error());
  auto dst = detail::resolve(to, Look{.missing_ok = true, .follow_last = false}, roots);
  if (!dst) return base::fail(dst.error());
  // The rename runs through the source's root handle, so the destination's rel means the right
  // place only when both real roots are equal.
  if (dst->root != src->real_root || dst->rel == "." || detail::inGit(dst->joined()))
    return base::failf(vault::ErrInvalidPath, "{} cannot move to {}", from, to);
  std::lock_guard lk(g_mu);
  // lstat also finds a dangling link at the destination. Moving a path onto itself ends here as a
  // conflict.
  if (src->root->lstat(dst->rel)) return base::failf(vault::ErrConflict, "{} already exists", to);
  // RENAME_NOREPLACE: a destination that appeared since the check is kept.
  auto st = src->root->rename(src->rel, dst->rel, RENAME_NOREPLACE);
  if (!st && st.error().is(base::ErrExist)) return base::failf(vault::ErrConflict, "{} already exists", to);
  return st;
}

}  // namespace kiv::files
