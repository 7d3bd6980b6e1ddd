/*
 * Creates git worktrees for sessions, removes them again, and records the pull request of a
 * session's issue. A new worktree lies in the data folder's worktrees folder on a branch of its
 * own, both named after the id. It can go in two ways: dropWorktree asks git to remove it with its
 * branch, while removeWorktreeDir deletes just the folder, relative to open descriptors so that no
 * link inside is followed.
 */
#include "session/worktree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/utf8.h"
#include "eventlog/types.h"
#include "session/env.h"
#include "session/git.h"

namespace kiv::session {

using base::Result;
using base::Status;

// Empty when the folder is in no repository or its repository has no commit yet.
std::string headCommit(std::string_view folder) {
  auto g = gitRun(folder, false, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (!g.ok()) return "";
  return std::string(base::trim(g.out));
}

// No issue at all is valid. A pull request address is refused because only LinkIssue may add it
// later.
Status CheckIssue(const std::optional<Issue>& issue) {
  if (!issue) return {};
  const Issue& i = *issue;
  if ((i.Source == "linear" || i.Source == "github") && !i.ID.empty() && !i.Title.empty() &&
      i.URL.starts_with("https://") && i.PRURL.empty())
    return {};
  return base::fail(ErrBadRequest, "issue needs source linear|github, id, title and an https url (and no pr_url)");
}

namespace {

// Removes the entry `name` of the open folder dirfd and, when it is a
// folder, everything in it. Links are removed, never followed.
Status removeAt(int dirfd, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a link instead of entering its target, which leads to the
  // plain unlink below.
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a folder (any more), or a link: remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) {
      // When this fails too, errno is the one unlinkat set, and that is what the error below
      // reports.
      if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    return std::unexpected(base::sys_error("remove " + name, errno));
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(base::sys_error("remove " + name, err));
  }
  // Names first: deleting while reading a folder may skip entries.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not give the type while listing, so it is looked up, without following
    // a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), dir);
  }
  Status result;
  for (auto& [n, dir] : entries) {
    if (dir) {
      // The call opens the entry anew, so one that became a link since the listing is unlinked,
      // not entered. Each level of depth keeps one descriptor open.
      result = removeAt(fd, n);
    } else if (unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      result = std::unexpected(base::sys_error("remove " + name + "/" + n, errno));
    }
    if (!result) break;
  }
  // Closes fd as well, which the directory stream took over in fdopendir.
  closedir(d);
  if (!result) return result;
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(base::sys_error("remove " + name, errno));
  return {};
}

}  // namespace

// True when the folder is gone, even if it was never there; false when the path is not ours to
// delete. Only direct children of the worktrees folder qualify: with data folder /d,
// /d/worktrees/app-1 is accepted, but /d/worktrees and /d/worktrees/a/b are refused.
Result<bool> removeWorktreeDir(std::string_view dataDir, std::string_view path) {
  const std::string root = base::clean_path(std::string(dataDir) + "/worktrees");
  const std::string p = base::clean_path(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = p.substr(slash + 1);
  if (parent != root || name.empty() || name == "." || name == "..") return false;

  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootfd < 0) {
    if (errno == ENOENT) return true;
    return std::unexpected(base::sys_error("open " + root, errno));
  }
  struct stat st;
  Result<bool> out = true;
  if (fstatat(rootfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) out = std::unexpected(base::sys_error("stat " + p, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    // A link (or anything but a folder) in its place is not ours to follow.
    out = false;
  } else if (auto r = removeAt(rootfd, name); !r) {
    out = std::unexpected(r.error());
  }
  ::close(rootfd);
  return out;
}

void dropWorktree(const Worktree& wt) {
  // The worktree goes first, since git does not delete a branch that is checked out in one.
  // Failures are ignored: this is a best-effort clean-up.
  std::ignore = gitRun(wt.Repo, true, {"worktree", "remove", "--force", wt.Path});
  std::ignore = gitRun(wt.Repo, true, {"branch", "-D", wt.Branch});
}

// Makes a worktree of the repository around folder and returns the same subfolder inside it. For
// /r/app/src git prints "/r/app" and "src/", so with id 7 the worktree is worktrees/app-7, the
// branch kiv/7 and the session's folder worktrees/app-7/src.
Result<Manager::NewWorktree> Manager::addWorktree(std::string_view folder, std::string_view id) {
  auto top = gitRun(folder, false, {"rev-parse", "--show-toplevel", "--show-prefix"});
  std::vector<std::string> pieces;
  if (top.ok()) {
    // At most three pieces: the top-level folder, the prefix and the rest.
    std::string_view rest = top.out;
    while (pieces.size() < 2) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;
      pieces.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    pieces.emplace_back(rest);
  }
  if (!top.ok() || pieces.size() < 2 || pieces[0].empty())
    return base::fail(ErrNotGitRepo, folder);

  NewWorktree nw;
  nw.wt.Repo = pieces[0];
  std::string base = std::filesystem::path(base::clean_path(pieces[0])).filename().string();
  nw.wt.Path = (std::filesystem::path(dataDir) / "worktrees" / (base + "-" + std::string(id))).string();
  nw.wt.Branch = "kiv/" + std::string(id);

  auto add = gitRun(nw.wt.Repo, true, {"worktree", "add", "-b", nw.wt.Branch, nw.wt.Path});
  if (!add.ok())
    return base::fail(ErrBadRequest,
                      base::with_output("git worktree add: " + add.err->message(), base::trim(add.out)));

  const std::string& prefix = pieces[1];
  nw.folder = prefix.empty() ? nw.wt.Path : base::clean_path(nw.wt.Path + "/" + prefix);
  // A new worktree lacks every folder in which git tracks no file.
  if (auto st = makeDirs(nw.folder, 0755); !st) {
    // The start fails here, before it could undo the worktree itself.
    dropWorktree(nw.wt);
    return std::unexpected(st.error());
  }
  return nw;
}

// The first link wins: the result is false, with nothing changed, when the session has no issue or
// its issue already has a pull request.
Result<bool> Manager::LinkIssue(std::string_view id, std::string_view url, bool remote) {
  auto s = Get(id);
  if (!s) return std::unexpected(s.error());
  Info copy;
  {
    std::lock_guard lk((*s)->mu);
    Info& info = (*s)->info;
    // Removed after Get found it: it is gone.
    if ((*s)->removed) return std::unexpected(base::make_error(ErrSessionNotFound));
    if (!info.Issue || !info.Issue->PRURL.empty()) return false;
    // The event is stored before the memory changes, so a failed append leaves the issue unlinked
    // and the call can be repeated.
    if (auto st = (*s)->appendLocked(eventlog::issue_linked(remote, url)); !st)
      return std::unexpected(st.error());
    Issue linked = *info.Issue;
    linked.PRURL = std::string(url);
    info.Issue = std::move(linked);
    copy = info;
  }
  // Called with a copy after the session's lock is released, so the callback can take that lock
  // itself.
  if (OnChange) OnChange(copy);
  return true;
}

}  // namespace kiv::session
