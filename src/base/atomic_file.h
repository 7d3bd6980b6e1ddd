// Replacing files whole: a reader sees the old content or the new, never a
// part, and a crash leaves one of the two.
//
// Creation times: Linux has no settable birth time and every atomic save
// makes a new inode, so WriteAtomic carries the replaced file's creation time
// over in the extended attribute "user.kiv.birth" (where the file system
// supports user attributes). birthTime reads that attribute first, then the
// statx birth time, then the modification time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined.h"
#include "base/error.h"

namespace kiv::base {

// Replaces name below root: a dot-named temporary file beside it, written,
// synced, renamed over it, then the folder synced. Missing folders are
// created (0755). Keeps the replaced file's permission bits (a new file gets
// 0666 less the umask) and its creation time; a link at name is replaced by
// the file, its target left alone. No temporary file survives a failure.
Status WriteAtomic(const Confined& root, std::string_view name, std::string_view data);

// Whether a file name is one of WriteAtomic's temporary files
// (".<name>.<16 hexadecimal digits>.tmp"), which only a crash leaves behind.
bool isAtomicTemp(std::string_view name);

// Replaces the file at an absolute path with the given mode. Creates no
// folders. Its temporary file is ".<name>.<up to 10 decimal digits>.tmp"
// beside it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Whether a file name is one of WriteFile's temporary files for the file
// named last, which only a crash leaves behind.
bool isWriteFileTemp(std::string_view name, std::string_view last);

// Removes WriteFile's temporary files for the file at path that crashes left
// beside it: regular files of exactly that pattern, a link of that name
// neither followed nor removed. Returns the names removed; a missing folder
// has none.
Result<std::vector<std::string>> removeWriteFileTemps(const std::string& path);

// Syncs a folder below root, so a rename in it is durable.
Status syncDir(const Confined& root, std::string_view dir);

// Creation time of an open file in Unix nanoseconds (see above).
int64_t birthTime(int fd, const struct stat& st);

// Records a creation time on an open file. Fails where the file system keeps
// no user attributes.
Status keepBirth(int fd, int64_t birth_ns);

// Modification time of a status in Unix nanoseconds.
inline int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Fault injection for tests: called before each step of WriteAtomic
// ("create", "write", "chmod", "sync", "rename", "syncdir"); a non-zero
// errno makes that step fail with it. Null in production.
using AtomicFault = int (*)(std::string_view step);
void set_atomic_fault(AtomicFault f);

}  // namespace kiv::base
