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
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "files/detail.h"

namespace kiv::files {
namespace {

// What each path is, a final link not followed; gone when it is not there.
enum class Kind : unsigned char { Gone, File, Dir };

Kind kind_of(unsigned char d_type) { return d_type == DT_DIR ? Kind::Dir : Kind::File; }

Kind stat_kind(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Gone;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::File;
}

// The kinds of paths (relative, without "." or ".." parts), found by reading
// each folder that holds some of them once rather than looking each up. A
// folder is read until all its paths are found, and through at most a few
// times as many entries as it has paths: a huge folder with few listed
// files has those looked up one by one instead.
std::vector<Kind> kinds(const base::Confined& dir, const std::vector<std::string_view>& paths) {
  std::vector<Kind> out(paths.size(), Kind::Gone);
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, size_t>> by_folder;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view p = paths[i];
    size_t slash = p.rfind('/');
    std::string_view leaf = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") continue;
    by_folder[slash == std::string_view::npos ? "." : p.substr(0, slash)].emplace(leaf, i);
  }
  alignas(struct dirent64) char buf[32768];
  for (auto& [folder, wanted] : by_folder) {
    auto fd = dir.open_dir(folder);
    if (!fd) continue;  // its paths are gone
    size_t budget = 4 * wanted.size() + 256, found = 0;
    bool whole = false;
    while (found < wanted.size() && budget > 0) {
      ssize_t n = ::getdents64(fd->get(), buf, sizeof buf);
      if (n <= 0) {
        whole = n == 0;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + at);
        at += d->d_reclen;
        if (budget > 0) --budget;
        auto it = wanted.find(d->d_name);
        if (it == wanted.end() || out[it->second] != Kind::Gone) continue;
        out[it->second] = d->d_type == DT_UNKNOWN ? stat_kind(fd->get(), d->d_name) : kind_of(d->d_type);
        ++found;
      }
    }
    if (whole || found == wanted.size()) continue;
    // Read in part: the rest one by one.
    for (auto& [leaf, i] : wanted)
      if (out[i] == Kind::Gone) out[i] = stat_kind(fd->get(), std::string(leaf).c_str());
  }
  return out;
}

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
  std::vector<std::string_view> kept(first.kept().begin(), first.kept().end());
  auto kind = kinds(dir, kept);
  t.Entries.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kind[i] == Kind::Gone) continue;  // a tracked file deleted from the working tree
    t.Entries.push_back(Entry{std::string(kept[i]), kind[i] == Kind::Dir});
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
