// The tree of a folder: git's view of it where there is one, so that ignored
// build output stays out, else a walk of the folder itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/path.h"
#include "files/detail.h"

namespace kiv::files {
namespace {

// Looks up paths (relative, without "." or ".." parts) that come mostly
// grouped by folder: each folder is opened once for a run of its entries.
class Looker {
 public:
  explicit Looker(const base::Confined& dir) : dir_(dir) {}
  // The entry itself, a final link not followed; nullopt when it is gone.
  std::optional<struct stat> lstat(std::string_view p) {
    size_t slash = p.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? "." : p.substr(0, slash);
    std::string leaf(slash == std::string_view::npos ? p : p.substr(slash + 1));
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    if (!open_ || parent != parent_) {
      auto fd = dir_.open_dir(parent);
      parent_ = parent;
      open_ = true;
      fd_ = fd ? std::move(*fd) : base::Fd();
    }
    struct stat st;
    if (!fd_ || ::fstatat(fd_.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }

 private:
  const base::Confined& dir_;
  bool open_ = false;
  std::string_view parent_;
  base::Fd fd_;  // of parent_; empty when it could not be opened
};

// Tracked and untracked paths with every parent folder, sorted; nullopt when
// git cannot list the folder.
std::optional<Tree> from_git(const std::string& real, const base::Confined& dir, std::chrono::milliseconds limit) {
  auto out = detail::git(real, {"ls-files", "-co", "--exclude-standard", "-z"}, limit);
  if (!out) return std::nullopt;
  // Views into git's output: a parent folder is a prefix of its child.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> paths;
  // Listed paths and their folders: no rehashing on the way.
  size_t listed = static_cast<size_t>(std::count(out->begin(), out->end(), '\0')) + 1;
  seen.reserve(listed + listed / 8);
  paths.reserve(listed + listed / 8);
  std::string_view rest(*out);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view p = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    while (!p.empty() && p != "." && seen.insert(p).second) {
      paths.push_back(p);
      size_t slash = p.rfind('/');
      p = slash == std::string_view::npos ? std::string_view(".") : p.substr(0, slash);
    }
  }
  Tree t;
  if (paths.size() > kMaxEntries) {
    t.Truncated = true;
    std::nth_element(paths.begin(), paths.begin() + kMaxEntries, paths.end());
    paths.resize(kMaxEntries);
  }
  std::sort(paths.begin(), paths.end());
  t.Entries.reserve(paths.size());
  Looker look(dir);
  for (std::string_view p : paths) {
    auto st = look.lstat(p);
    if (!st) continue;  // a tracked file deleted from the working tree
    t.Entries.push_back(Entry{std::string(p), S_ISDIR(st->st_mode)});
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
