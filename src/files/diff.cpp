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
// Files whose line counts the patch leaves open are named to git's numstat
// up to this many, and this many bytes of names; past that, it counts all.
constexpr size_t kMaxPathspecs = 200;
constexpr size_t kMaxPathspecBytes = 64 * 1024;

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
// path. The changes in git's order.
std::vector<Change> raw(const std::vector<std::string>& items) {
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
  return files;
}

// "--numstat -z": "a\td\tpath" or, for a rename, "a\td\t" then the old
// and the new path as items of their own. Git writes "-" for a binary file.
std::unordered_map<std::string, Counts> numstat(const std::vector<std::string>& items) {
  std::unordered_map<std::string, Counts> table;
  for (size_t i = 0; i < items.size(); ++i) {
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

// A path in a patch header as git writes it with core.quotePath off: in
// double quotes with C escapes when it holds a control character, a quote
// or a backslash; bytes from 0x80 up stay as they are.
void append_quoted(std::string& out, std::string_view prefix, std::string_view path) {
  auto special = [](unsigned char b) { return b < 0x20 || b == '"' || b == '\\' || b == 0x7f; };
  if (std::none_of(path.begin(), path.end(), special)) {
    out.append(prefix).append(path);
    return;
  }
  out += '"';
  out.append(prefix);
  for (unsigned char b : path) {
    if (!special(b)) {
      out += static_cast<char>(b);
      continue;
    }
    out += '\\';
    switch (b) {
      case '\a': out += 'a'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\v': out += 'v'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: out += fmt::format("{:03o}", b);
    }
  }
  out += '"';
}

std::string patch_header(const Change& c) {
  std::string h = "diff --git ";
  append_quoted(h, "a/", c.OldPath.empty() ? c.Path : c.OldPath);
  h += ' ';
  append_quoted(h, "b/", c.Path);
  return h;
}

// One file's part of the patch: its "diff --git" line and what follows up
// to the next one.
struct Section {
  std::string_view header, body;
};

std::vector<Section> sections(std::string_view patch) {
  constexpr std::string_view kStart = "diff --git ";
  std::vector<Section> out;
  size_t at = patch.starts_with(kStart) ? 0 : std::string_view::npos;
  while (at != std::string_view::npos) {
    size_t eol = patch.find('\n', at);
    size_t next = eol == std::string_view::npos ? eol : patch.find("\ndiff --git ", eol);
    Section s;
    s.header = patch.substr(at, (eol == std::string_view::npos ? patch.size() : eol) - at);
    size_t body = eol == std::string_view::npos ? patch.size() : eol + 1;
    s.body = patch.substr(body, (next == std::string_view::npos ? patch.size() : next + 1) - body);
    out.push_back(s);
    at = next == std::string_view::npos ? next : next + 1;
  }
  return out;
}

// The counts of one section, as numstat gives them, when the section shows
// them: its hunks' added and removed lines, or git's binary marker. A
// section with neither (a mode change, a pure rename, an empty file) leaves
// open whether git counts the file as binary.
std::optional<Counts> section_counts(std::string_view body) {
  Counts c;
  bool hunks = false;
  while (!body.empty()) {
    size_t eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 1);
    if (hunks) {
      if (line.starts_with('+')) ++c.add;
      else if (line.starts_with('-')) ++c.del;
    } else if (line.starts_with("@@ ")) {
      hunks = true;
    } else if (line.starts_with("Binary files ") && line.ends_with(" differ")) {
      c.binary = true;
      return c;
    }
  }
  if (!hunks) return std::nullopt;
  return c;
}

}  // namespace

namespace detail {

std::vector<size_t> countFromPatch(std::vector<Change>& files, std::string_view patch, bool cut) {
  std::vector<size_t> open;
  auto secs = sections(patch);
  size_t s = 0;
  bool lost = false;
  for (size_t i = 0; i < files.size(); ++i) {
    Change& c = files[i];
    std::string header = lost || s >= secs.size() ? std::string() : patch_header(c);
    if (header.empty() || secs[s].header != header) {
      // Past the cut, or git wrote something other than one section per
      // change in the list's order: from here on git counts.
      lost = lost || s < secs.size();
      open.push_back(i);
      continue;
    }
    // A change between a file and a link comes as a deletion and a
    // creation under one header; numstat compares the two contents.
    size_t n = 1;
    while (s + n < secs.size() && secs[s + n].header == header) ++n;
    std::optional<Counts> counts;
    if (n == 1 && !(cut && s + 1 == secs.size())) counts = section_counts(secs[s].body);
    s += n;
    if (!counts) {
      open.push_back(i);
      continue;
    }
    c.Additions = counts->add;
    c.Deletions = counts->del;
    c.Binary = counts->binary;
  }
  return open;
}

std::optional<std::string> readUntracked(const base::Confined& top, const std::string& path) {
  struct stat st;
  // Looked at before it is opened: a fifo is neither opened nor read.
  auto fd = top.open_regular(path, false, &st);
  if (!fd || st.st_size > kMaxUntracked) return std::nullopt;
  auto data = base::read_fd(fd->get(), path, static_cast<size_t>(st.st_size));
  if (!data) return std::nullopt;
  return std::move(*data);
}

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
      auto data = readUntracked(top, path);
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

namespace {

// The repository's top folder and the base's full commit id. One git run
// answers both when all is well; when it fails, two runs tell a folder
// outside any repository from a base that names no commit.
base::Result<std::pair<std::string, std::string>> locate(const std::string& folder, const std::string& base,
                                                         std::chrono::milliseconds limit) {
  bool usable = !base.empty() && base.front() != '-';
  if (usable) {
    auto both = detail::git(folder, {"rev-parse", "--show-toplevel", "--verify", "--quiet", base + "^{commit}"}, limit);
    if (!both && base::is(both.error(), detail::ErrGitKilled)) return base::fail(both.error());
    // The id is the last line; the top folder's name may hold a line feed.
    std::string_view out = both ? base::trim(*both) : std::string_view();
    if (size_t nl = out.rfind('\n'); both && nl != std::string_view::npos)
      return std::pair{std::string(base::trim(out.substr(0, nl))), std::string(out.substr(nl + 1))};
  }
  auto top_out = detail::git(folder, {"rev-parse", "--show-toplevel"}, limit);
  if (!top_out && base::is(top_out.error(), detail::ErrGitKilled)) return base::fail(top_out.error());
  if (!top_out) return base::fail(ErrNotGitRepo, folder);
  std::string top(base::trim(*top_out));
  if (!usable) return base::fail(ErrBadRequest, "no base commit");
  auto id = detail::git(top, {"rev-parse", "--verify", "--quiet", base + "^{commit}"}, limit);
  if (!id && base::is(id.error(), detail::ErrGitKilled)) return base::fail(id.error());
  if (!id) return base::failf(ErrBadRequest, "{} is not a commit in {}", base::quote(base), top);
  return std::pair{std::move(top), std::string(base::trim(*id))};
}

}  // namespace

base::Result<Diff> GitDiff(const std::string& folder, const std::string& base) {
  return detail::gitDiff(folder, base, kDiffGitLimit);
}

base::Result<Diff> detail::gitDiff(const std::string& folder, const std::string& base,
                                   std::chrono::milliseconds limit) {
  auto where = locate(folder, base, limit);
  if (!where) return base::fail(where.error());
  const std::string& top = where->first;

  Diff d;
  d.Root = top;
  d.Base = where->second;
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
  // One diff for the list and the patch, and the line counts read from the
  // patch: each comparison of a file costs git as much as the whole patch
  // of it, and a numstat beside the patch would compare every file twice.
  const std::vector<std::string> diff = {"diff",           "-M", "--no-color", "--no-ext-diff", "--no-textconv",
                                         "--src-prefix=a/", "--dst-prefix=b/"};
  std::vector<std::string> args = diff;
  args.insert(args.end(), {"--raw", "-p", "-z", d.Base, "--"});
  auto out = detail::gitCapped(top, kMaxPatch, args, limit, true);
  if (!out) return base::fail(out.error());
  d.Files = raw(detail::splitZ(out->stats));
  d.Patch = std::move(out->text);
  d.Truncated = out->cut;
  // What the patch leaves open, git's numstat answers: for those files
  // alone when they are few, else for all.
  if (auto open = detail::countFromPatch(d.Files, d.Patch, d.Truncated); !open.empty()) {
    std::vector<std::string> names;
    size_t bytes = 0;
    for (size_t i = 0; i < open.size() && open.size() <= kMaxPathspecs && bytes <= kMaxPathspecBytes; ++i) {
      for (const std::string* p : {&d.Files[open[i]].Path, &d.Files[open[i]].OldPath}) {
        if (p->empty()) continue;
        names.push_back(":(literal)" + *p);
        bytes += names.back().size();
      }
    }
    args = diff;
    args.insert(args.end(), {"--numstat", "-z", d.Base, "--"});
    if (open.size() <= kMaxPathspecs && bytes <= kMaxPathspecBytes) args.insert(args.end(), names.begin(), names.end());
    auto counted = detail::git(top, args, limit);
    if (!counted) return base::fail(counted.error());
    auto table = numstat(detail::splitZ(*counted));
    for (size_t i : open) {
      Change& c = d.Files[i];
      auto it = table.find(c.Path);
      Counts n = it == table.end() ? Counts{} : it->second;
      c.Additions = n.add;
      c.Deletions = n.del;
      c.Binary = n.binary;
    }
  }
  auto untracked = untracked_run.get();

  if (!untracked) return base::fail(untracked.error());
  auto handle = base::Confined::open(top);
  if (!handle) return base::fail(handle.error());
  const size_t tracked = d.Files.size();
  std::string added;
  for (const auto& p : detail::splitZ(*untracked)) {
    auto nf = detail::newFile(**handle, p);
    if (!nf.listed) continue;
    d.Files.push_back(std::move(nf.change));
    if (!d.Truncated && added.size() + d.Patch.size() + nf.patch.size() > kMaxPatch) d.Truncated = true;
    if (!d.Truncated) added += nf.patch;
  }
  d.Patch += added;

  // Git lists in path order as a rule (an order file may change it), and
  // so does the untracked listing: most often nothing needs sorting.
  auto by_path = [](const Change& a, const Change& b) { return a.Path < b.Path; };
  auto mid = d.Files.begin() + static_cast<std::ptrdiff_t>(tracked);
  if (!std::is_sorted(d.Files.begin(), mid, by_path)) std::sort(d.Files.begin(), mid, by_path);
  if (!std::is_sorted(mid, d.Files.end(), by_path)) std::sort(mid, d.Files.end(), by_path);
  std::inplace_merge(d.Files.begin(), mid, d.Files.end(), by_path);
  if (d.Files.size() > kMaxEntries) {
    d.Files.resize(kMaxEntries);
    d.Truncated = true;
  }
  return d;
}

}  // namespace kiv::files
