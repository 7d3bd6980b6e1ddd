// The tree of a folder: git's view of it where there is one, so that ignored
// build output stays out, else a walk of the folder itself.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "base/path.h"
#include "files/detail.h"

namespace kiv::files {
namespace {

// Tracked and untracked paths with every parent folder, sorted; nullopt when
// git cannot list the folder.
std::optional<Tree> from_git(const std::string& real, const base::Confined& dir, std::chrono::milliseconds limit) {
  auto out = detail::git(real, {"ls-files", "-co", "--exclude-standard", "-z"}, limit);
  if (!out) return std::nullopt;
  std::unordered_set<std::string> seen;
  std::vector<std::string> paths;
  for (std::string p : detail::splitZ(*out)) {
    if (!p.empty() && p.back() == '/') p.pop_back();
    while (!p.empty() && p != "." && seen.insert(p).second) {
      paths.push_back(p);
      size_t slash = p.rfind('/');
      p = slash == std::string::npos ? "." : p.substr(0, slash);
    }
  }
  std::sort(paths.begin(), paths.end());
  Tree t;
  if (paths.size() > kMaxEntries) {
    t.Truncated = true;
    paths.resize(kMaxEntries);
  }
  for (auto& p : paths) {
    auto st = dir.lstat(p);
    if (!st) continue;  // a tracked file deleted from the working tree
    t.Entries.push_back(Entry{std::move(p), S_ISDIR(st->st_mode)});
  }
  return t;
}

// Depth first, names in byte order, a folder before its contents; hidden
// folders and node_modules are neither listed nor entered.
void walk(const base::Confined& dir, const std::string& rel, Tree& t) {
  auto entries = dir.read_dir(rel.empty() ? "." : rel);
  if (!entries) return;  // listed by its parent, its contents unreadable
  for (auto& e : *entries) {
    if (t.Truncated) return;
    bool is_dir = e.type == DT_DIR;
    if (is_dir && (e.name.front() == '.' || e.name == "node_modules")) continue;
    if (t.Entries.size() >= kMaxEntries) {
      t.Truncated = true;
      return;
    }
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    t.Entries.push_back(Entry{path, is_dir});
    if (is_dir) walk(dir, path, t);
  }
}

}  // namespace

namespace detail {

base::Result<Tree> listTree(const std::string& path, const Roots& roots, std::chrono::milliseconds git_limit) {
  auto real = Dir(path, roots);
  if (!real) return base::fail(real.error());
  auto dir = base::Confined::open(*real);
  if (!dir) return base::fail(dir.error());
  Tree t;
  if (auto g = from_git(*real, **dir, git_limit)) {
    t = std::move(*g);
  } else {
    walk(**dir, "", t);
  }
  t.Root = base::clean_path(path);
  return t;
}

}  // namespace detail

base::Result<Tree> ListTree(const std::string& path, const Roots& roots) {
  return detail::listTree(path, roots, kTreeGitLimit);
}

}  // namespace kiv::files
