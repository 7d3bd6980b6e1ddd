// What a session changed: the working tree against its base commit, with
// untracked files counted as added, in one patch of bounded size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "files/detail.h"

namespace kiv::files {
namespace {

// Untracked files above this size count as binary without being read.
constexpr int64_t kMaxUntracked = 16777216;
// The binary test looks this far into an untracked file.
constexpr size_t kBinaryProbe = 8000;

struct Counts {
  int64_t add = 0, del = 0;
  bool binary = false;
};

std::vector<std::string> split_tabs(const std::string& item, size_t max_parts) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (parts.size() + 1 < max_parts) {
    size_t j = item.find('\t', i);
    if (j == std::string::npos) break;
    parts.push_back(item.substr(i, j - i));
    i = j + 1;
  }
  parts.push_back(item.substr(i));
  return parts;
}

bool read_count(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// "--raw -z", the items from the start: ":srcmode dstmode srcid dstid
// STATUS" and the path, or for a rename (and a copy) the old and the new
// path. The changes in git's order; `end` is set to the first item after
// them, where "--numstat -z" begins.
std::vector<Change> raw(const std::vector<std::string>& items, size_t& end) {
  std::vector<Change> files;
  size_t i = 0;
  while (i + 1 < items.size() && items[i].starts_with(':')) {
    const std::string& meta = items[i];
    size_t sp = meta.rfind(' ');
    char kind = sp == std::string::npos || sp + 1 >= meta.size() ? ' ' : meta[sp + 1];
    Change c;
    if ((kind == 'R' || kind == 'C') && i + 2 < items.size()) {
      c.Status = kind == 'R' ? "renamed" : "modified";
      if (kind == 'R') c.OldPath = items[i + 1];
      c.Path = items[i + 2];
      i += 3;
    } else {
      c.Status = kind == 'A' ? "added" : kind == 'D' ? "deleted" : "modified";
      c.Path = items[i + 1];
      i += 2;
    }
    files.push_back(std::move(c));
  }
  end = i;
  return files;
}

// "--numstat -z", the items from `i` on: "a\td\tpath" or, for a rename,
// "a\td\t" then the old and the new path as items of their own. Git writes
// "-" for a binary file.
std::unordered_map<std::string, Counts> numstat(const std::vector<std::string>& items, size_t i) {
  std::unordered_map<std::string, Counts> table;
  for (; i < items.size(); ++i) {
    auto parts = split_tabs(items[i], 3);
    if (parts.size() < 3) break;
    std::string path = parts[2];
    if (path.empty() && i + 2 < items.size()) {
      path = items[i + 2];
      i += 2;
    }
    Counts c;
    if (!read_count(parts[0], c.add)) {
      c.add = 0;
      c.binary = true;
    }
    if (!read_count(parts[1], c.del)) {
      c.del = 0;
      c.binary = true;
    }
    table[path] = c;
  }
  return table;
}

// The changes of "--raw --numstat -z" with their line counts.
std::vector<Change> changes(const std::string& stats) {
  auto items = detail::splitZ(stats);
  size_t end = 0;
  auto files = raw(items, end);
  auto counts = numstat(items, end);
  for (auto& c : files) {
    if (auto it = counts.find(c.Path); it != counts.end()) {
      c.Additions = it->second.add;
      c.Deletions = it->second.del;
      c.Binary = it->second.binary;
    }
  }
  return files;
}

// The whole content of an untracked regular file, read through the top
// folder's handle without blocking; nullopt when it is no longer a regular
// file (swapped for a fifo since it was looked at) or cannot be read.
std::optional<std::string> read_untracked(const base::Confined& top, const std::string& path) {
  auto fd = top.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > kMaxUntracked) return std::nullopt;
  auto data = base::read_fd(fd->get(), path, static_cast<size_t>(st.st_size));
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

namespace detail {

NewFile newFile(const base::Confined& top, const std::string& path) {
  NewFile nf;
  if (path.empty() || path.back() == '/') return nf;
  auto st = top.lstat(path);
  if (!st) return nf;
  std::string content, mode;
  bool binary = false;
  if (S_ISLNK(st->st_mode)) {
    auto target = top.readlink(path);
    if (!target) return nf;
    content = std::move(*target);
    mode = "120000";
  } else if (S_ISREG(st->st_mode)) {
    mode = (st->st_mode & 0111) ? "100755" : "100644";
    if (st->st_size > kMaxUntracked) {
      binary = true;
    } else {
      auto data = read_untracked(top, path);
      if (!data) return nf;
      content = std::move(*data);
      binary = content.substr(0, kBinaryProbe).find('\0') != std::string::npos;
    }
  } else {
    return nf;
  }

  nf.patch = fmt::format("diff --git a/{0} b/{0}\nnew file mode {1}\n", path, mode);
  nf.change.Path = path;
  nf.change.Status = "added";
  nf.change.Binary = binary;
  nf.listed = true;
  if (binary) {
    nf.patch += fmt::format("Binary files /dev/null and b/{} differ\n", path);
    return nf;
  }
  if (content.empty()) return nf;
  int64_t lines = std::count(content.begin(), content.end(), '\n');
  bool final_lf = content.back() == '\n';
  if (!final_lf) ++lines;
  nf.patch += fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1", path);
  if (lines != 1) nf.patch += fmt::format(",{}", lines);
  nf.patch += " @@\n";
  size_t i = 0;
  while (i < content.size()) {
    size_t j = content.find('\n', i);
    size_t end = j == std::string::npos ? content.size() : j + 1;
    nf.patch += '+';
    nf.patch.append(content, i, end - i);
    i = end;
  }
  if (!final_lf) nf.patch += "\n\\ No newline at end of file\n";
  nf.change.Additions = lines;
  return nf;
}

}  // namespace detail

base::Result<Diff> GitDiff(const std::string& folder, const std::string& base) {
  return detail::gitDiff(folder, base, kDiffGitLimit);
}

base::Result<Diff> detail::gitDiff(const std::string& folder, const std::string& base,
                                   std::chrono::milliseconds limit) {
  auto top_out = detail::git(folder, {"rev-parse", "--show-toplevel"}, limit);
  if (!top_out && base::is(top_out.error(), detail::ErrGitKilled)) return base::fail(top_out.error());
  if (!top_out) return base::fail(ErrNotGitRepo, folder);
  std::string top(base::trim(*top_out));
  if (base.empty() || base.front() == '-') return base::fail(ErrBadRequest, "no base commit");
  auto id = detail::git(top, {"rev-parse", "--verify", "--quiet", base + "^{commit}"}, limit);
  if (!id && base::is(id.error(), detail::ErrGitKilled)) return base::fail(id.error());
  if (!id) return base::failf(ErrBadRequest, "{} is not a commit in {}", base::quote(base), top);

  Diff d;
  d.Root = top;
  d.Base = std::string(base::trim(*id));
  // The untracked files are listed meanwhile: a walk of the working tree
  // that needs none of the diff's results.
  auto list_untracked = [&top, limit] {
    return detail::git(top, {"ls-files", "-o", "--exclude-standard", "-z"}, limit);
  };
  std::future<base::Result<std::string>> untracked_run;
  try {
    untracked_run = std::async(std::launch::async, list_untracked);
  } catch (const std::system_error&) {
    untracked_run = std::async(std::launch::deferred, list_untracked);  // no thread to spare: after the diff
  }
  // One diff for the list, the line counts and the patch: each run of git
  // diff compares every file of the working tree anew, which on a large
  // repository costs more than all the rest.
  auto out = detail::gitCapped(top, kMaxPatch,
                               {"diff", "-M", "--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/",
                                "--dst-prefix=b/", "--raw", "--numstat", "-p", "-z", d.Base, "--"},
                               limit, true);
  auto untracked = untracked_run.get();
  if (!out) return base::fail(out.error());
  d.Files = changes(out->stats);
  d.Patch = std::move(out->text);
  d.Truncated = out->cut;

  if (!untracked) return base::fail(untracked.error());
  auto handle = base::Confined::open(top);
  if (!handle) return base::fail(handle.error());
  std::string added;
  for (const auto& p : detail::splitZ(*untracked)) {
    auto nf = detail::newFile(**handle, p);
    if (!nf.listed) continue;
    d.Files.push_back(std::move(nf.change));
    if (!d.Truncated && added.size() + d.Patch.size() + nf.patch.size() > kMaxPatch) d.Truncated = true;
    if (!d.Truncated) added += nf.patch;
  }
  d.Patch += added;

  std::sort(d.Files.begin(), d.Files.end(), [](const Change& a, const Change& b) { return a.Path < b.Path; });
  if (d.Files.size() > kMaxEntries) {
    d.Files.resize(kMaxEntries);
    d.Truncated = true;
  }
  return d;
}

}  // namespace kiv::files
