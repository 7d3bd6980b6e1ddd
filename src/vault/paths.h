// Path rules of the notes folder, the vault's four error kinds, etags,
// titles, and the file-writing helpers other modules write through.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/confined.h"
#include "base/error.h"
#include "base/quote.h"

namespace kiv::vault {

inline constexpr base::Sentinel ErrInvalidPath{"invalid path"};
inline constexpr base::Sentinel ErrNotFound{"not found"};
inline constexpr base::Sentinel ErrConflict{"conflict"};
inline constexpr base::Sentinel ErrTooLarge{"too large"};
// A search the vault will not run (too many words or filters, a NUL, over
// its time budget).
inline constexpr base::Sentinel ErrBadQuery{"bad query"};

// The longest name one folder entry may have.
inline constexpr size_t kMaxNameBytes = 255;

// note set: the path must name a note ("….md"); clear: a folder. Fails with
// ErrInvalidPath and the path quoted.
base::Status checkPath(std::string_view path, bool note);

// ErrInvalidPath when a folder on the way to path (not path itself) is a
// symbolic link: a write through it would land where the scan, which never
// follows folder links, reports the note deleted.
base::Status noLinkedFolders(const base::Confined& root, std::string_view path);

// Missing files become ErrNotFound, escapes from the notes folder and
// special files (a fifo or a device named like a note) ErrInvalidPath, each
// keeping the file-system error's own text; anything else is returned
// unchanged.
base::Error fsErr(const base::Error& err);
inline base::Status fsErr(base::Status st) {
  if (st) return st;
  return std::unexpected(fsErr(st.error()));
}

// 64 lower-case hexadecimal characters of the content's SHA-256.
std::string etag(std::string_view content);

// The last path segment without a final ".md".
std::string titleOf(std::string_view path);

// The folder of a path below the notes folder ("." for the top).
inline std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// Clash names tried after the first one is taken, before giving up.
inline constexpr int kClashTries = 100;

using base::birthTime;
using base::keepBirth;
using base::quote;
using base::syncDir;
using base::WriteAtomic;
using base::WriteFile;

}  // namespace kiv::vault
