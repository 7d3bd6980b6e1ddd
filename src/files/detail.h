// The file browser's inner steps, shared by its source files and its tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined.h"
#include "base/error.h"
#include "base/process.h"
#include "files/files.h"

namespace kiv::files::detail {

// How resolve treats the path's last element.
struct Look {
  bool missing_ok = false;  // it may be missing (its parent may not)
  // Follow it when it is a link. Without, only the parent's links are
  // evaluated and the element itself is taken as it is, so an operation on
  // a link acts on the link and never on its target.
  bool follow_last = true;
};

struct Resolved {
  std::string root;  // the real path of the first root that holds the path
  std::string rel;   // the real path relative to it; "." for the root itself
  std::string joined() const { return rel == "." ? root : (root == "/" ? "/" + rel : root + "/" + rel); }
};

base::Result<Resolved> resolve(const std::string& path, Look look, const Roots& roots);

// Whether any part of an absolute path is exactly ".git".
bool inGit(std::string_view abs);

struct Changing {
  std::unique_ptr<base::Confined> root;
  std::string rel;
  std::string real_root;
};
// resolve for the changing operations: never the root itself, never inside
// .git.
base::Result<Changing> change(const std::string& path, Look look, const Roots& roots);

// The bytes of a regular file below root, at most kMaxFile of them; a fifo
// or a device is refused without being opened.
base::Result<std::string> open(const base::Confined& root, std::string_view rel);

base::Status text(std::string_view bytes);

// A git run killed at its time limit or by the daemon's shutdown: no answer
// about the repository either way.
inline constexpr base::Sentinel ErrGitKilled{"git did not finish"};

// git -C dir -c core.quotePath=false -c core.fsmonitor=false args…, with the
// daemon's environment and GIT_OPTIONAL_LOCKS=0, standard error discarded,
// in a process group of its own that is killed whole after `limit`.
base::RunSpec gitCmd(const std::string& dir, const std::vector<std::string>& args, std::chrono::milliseconds limit);
// Runs it to its end: its standard output, or an error naming the exit, the
// time-out or the daemon's shutdown.
base::Result<std::string> git(const std::string& dir, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit);
// NUL-separated output: nothing for an empty text, one trailing NUL dropped.
std::vector<std::string> splitZ(std::string_view out);

struct Capped {
  std::string stats;  // with stats_first: the items before the patch
  std::string text;
  bool cut = false;
};
// git's output up to limit bytes. When more comes, git is killed at once and
// the text ends after the last line feed within the limit. With stats_first
// the output is a diff under -z that opens with NUL-terminated items (--raw,
// --numstat) and one more NUL before the patch: those go to `stats`
// whole, and the limit counts the patch alone.
base::Result<Capped> gitCapped(const std::string& dir, size_t limit, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit, bool stats_first = false);

// ListTree and GitDiff with the time each git run may take.
base::Result<Tree> listTree(const std::string& path, const Roots& roots, std::chrono::milliseconds git_limit);
base::Result<Diff> gitDiff(const std::string& folder, const std::string& base, std::chrono::milliseconds git_limit);

struct NewFile {
  Change change;
  std::string patch;
  bool listed = false;
};
// An untracked file of the repository whose top folder is top, as an added
// file with a patch of its whole content.
NewFile newFile(const base::Confined& top, const std::string& path);
// The whole content of an untracked regular file (at most 16 MiB); nullopt
// when it is not (or no longer) a regular file or cannot be read. Its type
// is checked before it is opened, so a fifo is never opened.
std::optional<std::string> readUntracked(const base::Confined& top, const std::string& path);

// Fills in the line counts of the changes (in the order of "--raw") that
// their sections of the patch show as numstat would count them. Gives the
// indexes of the others, for numstat itself: a section without hunks and
// without git's binary marker (a mode change, a pure rename, an empty
// file), a change shown as two sections (a file replaced by a link), the
// changes at and past a cut, and, once a section is not the one expected,
// every later change.
std::vector<size_t> countFromPatch(std::vector<Change>& files, std::string_view patch, bool cut);

}  // namespace kiv::files::detail
