// The desktop application's file browser: project files below a list of
// allowed roots (the home folder, the sessions' folders and worktrees),
// listed, read, written with etags, made, removed and moved, never inside a
// .git folder; and what a session changed in its repository since its base
// commit.
//
// Every call takes the roots afresh (they come and go with the sessions).
// A path belongs to the first root whose real path contains its real path;
// after that, every access goes through a handle confined to that real root,
// so a link swapped in between the check and the access cannot lead out.
//
// Lock: one package-wide mutex serialises Write, Mkdir, Remove and Move from
// their existence and etag checks to the end of their change. It is taken
// with no other lock held and nothing else is taken under it. Read, ListTree,
// Dir and GitDiff take no lock.
//
// Errors: the vault's ErrInvalidPath, ErrNotFound, ErrConflict and
// ErrTooLarge, and this module's own sentinels below.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::files {

inline constexpr base::Sentinel ErrNotText{"not a UTF-8 text file"};
inline constexpr base::Sentinel ErrNotGitRepo{"not a git repository"};
inline constexpr base::Sentinel ErrBadRequest{"bad request"};

// Reads and writes hold at most this many bytes.
inline constexpr int64_t kMaxFile = 2097152;
// A listing or a diff holds at most this many entries.
inline constexpr size_t kMaxEntries = 5000;
// The patch text of a diff holds at most this many bytes.
inline constexpr size_t kMaxPatch = 1048576;
// The time one git run may take for a listing (after it, the folder is
// walked instead) and for a diff (after it, the diff fails).
inline constexpr std::chrono::milliseconds kTreeGitLimit{10'000};
inline constexpr std::chrono::milliseconds kDiffGitLimit{60'000};

using Roots = std::vector<std::string>;

struct Entry {
  std::string Path;  // relative to the listed folder, "/" between parts
  bool Dir = false;  // a link is never a folder here
};

struct Tree {
  std::string Root;  // the requested folder, lexically cleaned
  std::vector<Entry> Entries;
  bool Truncated = false;
};

struct File {
  std::string Path;  // the requested path, lexically cleaned
  std::string Content;
  std::string Etag;  // SHA-256 of the content, lower-case hexadecimal
  int64_t Size = 0;
};

struct Change {
  std::string Path;     // relative to the repository's top folder
  std::string OldPath;  // before a rename
  std::string Status;   // "added", "deleted", "renamed" or "modified"
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool Binary = false;
};

struct Diff {
  std::string Root;  // the repository's top folder
  std::string Base;  // the full commit id
  std::vector<Change> Files;
  std::string Patch;
  bool Truncated = false;
};

void to_json(base::ordered_json& j, const Entry& e);
void to_json(base::ordered_json& j, const Tree& t);
void to_json(base::ordered_json& j, const File& f);
void to_json(base::ordered_json& j, const Change& c);
void to_json(base::ordered_json& j, const Diff& d);

// The real absolute path of an existing folder inside the roots.
base::Result<std::string> Dir(const std::string& path, const Roots& roots);

// Tracked and untracked, not ignored files with their parent folders when
// the folder is in a git repository, else (also when git fails or takes
// longer than kTreeGitLimit) a walk that skips hidden folders and
// node_modules; at most kMaxEntries, sorted.
base::Result<Tree> ListTree(const std::string& path, const Roots& roots);

// A text file: valid UTF-8 without NUL, at most kMaxFile bytes.
base::Result<File> Read(const std::string& path, const Roots& roots);

// Replaces (or, with an empty base etag, creates) a text file atomically when
// the file still has the etag base_etag. Identical content is not written.
base::Result<File> Write(const std::string& path, std::string_view content, std::string_view base_etag,
                         const Roots& roots);

base::Status Mkdir(const std::string& path, const Roots& roots);
// A file, a link (never its target) or an empty folder.
base::Status Remove(const std::string& path, const Roots& roots);
// Renames within one root; never replaces what is at the destination. A
// link is moved as a link.
base::Status Move(const std::string& from, const std::string& to, const Roots& roots);

// What the working tree of the repository holding folder changed since
// base, untracked files included.
base::Result<Diff> GitDiff(const std::string& folder, const std::string& base);

}  // namespace kiv::files
