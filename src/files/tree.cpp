// The tree of a folder: git's view of it where there is one, so that ignored
// build output stays out, else a walk of the folder itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/path.h"
#include "files/detail.h"

namespace kiv::files {
namespace {

// Looks up paths (relative, without "." or ".." parts) that come mostly
// grouped by folder: each folder is opened once for a run of its entries,
// and the listed folder itself stays open, since sorted paths return to it
// after each of its sub-folders.
class Looker {
 public:
  explicit Looker(const base::Confined& dir) : dir_(dir) {}
  // The entry itself, a final link not followed; nullopt when it is gone.
  std::optional<struct stat> lstat(std::string_view p) {
    size_t slash = p.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? "." : p.substr(0, slash);
    std::string leaf(slash == std::string_view::npos ? p : p.substr(slash + 1));
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    int fd = parent == "." ? top() : folder(parent);
    struct stat st;
    if (fd < 0 || ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }

 private:
  int top() {
    if (!top_open_) {
      auto fd = dir_.open_dir(".");
      top_open_ = true;
      top_ = fd ? std::move(*fd) : base::Fd();
    }
    return top_ ? top_.get() : -1;
  }
  int folder(std::string_view parent) {
    if (!open_ || parent != parent_) {
      auto fd = dir_.open_dir(parent);
      parent_ = parent;
      open_ = true;
      fd_ = fd ? std::move(*fd) : base::Fd();
    }
    return fd_ ? fd_.get() : -1;
  }

  const base::Confined& dir_;
  bool top_open_ = false;
  base::Fd top_;  // of "."; empty when it could not be opened
  bool open_ = false;
  std::string_view parent_;
  base::Fd fd_;  // of parent_; empty when it could not be opened
};

// The first `limit` of the paths offered, in byte order, each once; and
// whether there were more. A path past the last kept one costs one
// comparison, so git's listing, sorted in runs, is mostly passed over.
class Smallest {
 public:
  explicit Smallest(size_t limit) : limit_(limit) {}
  void offer(std::string_view p) {
    if (kept_.size() >= limit_) {
      std::string_view last = *kept_.rbegin();
      if (p >= last) {
        if (p > last) more_ = true;
        return;
      }
    }
    if (!kept_.insert(p).second) return;
    if (kept_.size() > limit_) {
      kept_.erase(std::prev(kept_.end()));
      more_ = true;
    }
  }
  const std::set<std::string_view>& kept() const { return kept_; }
  bool more() const { return more_; }

 private:
  size_t limit_;
  std::set<std::string_view> kept_;
  bool more_ = false;
};

std::string_view parent_of(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : p.substr(0, slash);
}

// Tracked and untracked paths with every parent folder, sorted; nullopt when
// git cannot list the folder.
std::optional<Tree> from_git(const std::string& real, const base::Confined& dir, std::chrono::milliseconds limit) {
  auto out = detail::git(real, {"ls-files", "-co", "--exclude-standard", "-z"}, limit);
  if (!out) return std::nullopt;
  // Views into git's output: a parent folder is a prefix of its child.
  Smallest first(kMaxEntries);
  // The folders met so far: a folder's own parents were met with it.
  std::unordered_set<std::string_view> folders;
  // Git lists a folder's files one after another: only a new folder needs
  // the climb to its parents.
  std::optional<std::string_view> last_parent;
  std::string_view rest(*out);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view p = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == ".") continue;
    first.offer(p);
    std::string_view up = parent_of(p);
    if (last_parent == up) continue;
    last_parent = up;
    while (up != "." && folders.insert(up).second) {
      first.offer(up);
      up = parent_of(up);
    }
  }
  Tree t;
  t.Truncated = first.more();
  t.Entries.reserve(first.kept().size());
  Looker look(dir);
  for (std::string_view p : first.kept()) {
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
