// The scanner: the only way changes made outside the daemon (editors, git,
// the file browser) reach the index. A pass compares every note's
// modification time and size with its row and re-indexes what differs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

constexpr auto kScanEvery = std::chrono::seconds(2);

struct st {
  int64_t mtime = 0;  // ns
  int64_t size = 0;
};

}  // namespace

namespace {

// Removes what saves and uploads cut short by a crash left behind (up to a
// whole note or attachment each), in every folder the vault writes to.
void removeTemps(int dirfd, const std::string& shown) {
  auto entries = base::read_dir_fd(dirfd, shown);
  if (!entries) return;
  for (auto& e : *entries) {
    if (e.type == DT_DIR) {
      if (e.name.front() == '.') continue;  // .git, .trash: not written through temporary files
      int sub = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      base::Fd owned(sub);
      removeTemps(owned.get(), shown == "." ? e.name : shown + "/" + e.name);
      continue;
    }
    if (e.type != DT_REG) continue;
    bool upload = shown == kAttachDir && isUploadTemp(e.name);
    if (!upload && !base::isAtomicTemp(e.name)) continue;
    if (::unlinkat(dirfd, e.name.c_str(), 0) == 0)
      base::logf("vault: removed {}, left by an interrupted {}", shown == "." ? e.name : shown + "/" + e.name,
                 upload ? "upload" : "save");
  }
}

// Only a missing .git is initialised; a folder or a file of that name, or
// any other failure to look, leaves the notes folder as it is.
void initGit(base::Confined& root, const std::string& dir) {
  if (auto g = root.lstat(".git"); !g && g.error().is(base::ErrNotExist)) {
    base::RunSpec spec;
    spec.argv = {"git", "-C", dir, "init", "-q"};
    spec.env = base::environ_list();
    spec.merge_stderr = true;
    // A git that hangs must not hold the daemon's start.
    spec.timeout = std::chrono::seconds(30);
    auto r = base::run(spec);
    if (!r) {
      base::logf("vault: git init: {}: {}", r.error(), "");
    } else if (!r->ok()) {
      base::logf("vault: git init: {}: {}", r->timed_out ? "killed after 30 s" : base::exit_text(*r), r->out);
    }
  }
}

}  // namespace

void Vault::Start() {
  // The data directory's lock is held: no other daemon is saving here.
  if (auto top = root->open_dir(".")) removeTemps(top->get(), ".");
  for (auto& name : attachments())
    if (kindOf(name) != "other") enqueue(name);
  started = true;
  // git init runs a program: the scanner's task does it first, so that the
  // daemon's start does not wait for it (nothing in the vault needs .git).
  wg.emplace_back([this, tok = stop.get_token()] {
    initGit(*root, Dir);
    scanner(tok);
  });
  wg.emplace_back([this, tok = stop.get_token()] { ocrLoop(tok); });
}

void Vault::scanner(std::stop_token stop_token) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + kScanEvery;
  for (;;) {
    // Nothing thrown may end the scanner, let alone the daemon.
    try {
      if (auto r = Scan(); !r) {
        base::logf("vault: scan: {}", r.error());
        if (r.error().is(base::ErrDbCorrupt)) {
          std::lock_guard lk(mu);
          if (auto st = replaceIndex(r.error()); !st) base::logf("vault: scan: {}", st.error());
        }
      }
    } catch (const std::exception& e) {
      base::logf("vault: scan: {}", e.what());
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      // A tick fell during the pass: it is held, so the next pass starts at
      // once; the ones after it were dropped.
      while (next <= now) next += kScanEvery;
      if (stop_token.stop_requested()) return;
      continue;
    }
    {
      std::unique_lock lk(m);
      cv.wait_until(lk, stop_token, next, [] { return false; });
    }
    if (stop_token.stop_requested()) return;
    next += kScanEvery;
  }
}

base::Status Vault::Scan() {
  std::lock_guard lk(mu);
  std::unordered_map<std::string, st> indexed;
  {
    auto l = db->lease();
    auto q = l.prepare("SELECT path, mtime, size FROM notes");
    if (!q) return std::unexpected(q.error());
    auto rows = (*q)->each([&] { indexed[(*q)->col_text(0)] = st{(*q)->col_int(1), (*q)->col_int(2)}; });
    if (!rows) return std::unexpected(rows.error());
  }

  std::vector<std::string> changed;
  std::set<std::string> seen;
  auto w = walk([&](const std::string& path, const struct stat& s) {
    seen.insert(path);
    auto it = indexed.find(path);
    auto big = oversized.find(path);
    bool sameBig = big != oversized.end() && big->second == std::make_pair(base::mtime_ns(s), int64_t{s.st_size});
    if (it == indexed.end() ? !sameBig : (it->second.mtime != base::mtime_ns(s) || it->second.size != s.st_size))
      changed.push_back(path);
    if (it != indexed.end()) indexed.erase(it);
  });
  if (!w) return w;
  std::erase_if(oversized, [&](const auto& kv) { return !seen.contains(kv.first); });

  for (auto& path : changed) {
    if (auto r = inTx([&](base::Tx& tx) { return indexFile(tx, path); }); !r) {
      base::logf("vault: index {}: {}", path, r.error());
      continue;
    }
    if (oversized.contains(path)) continue;
    // A file that vanished since the walk was unindexed above: no event.
    if (auto content = root->read_file(path, kMaxNoteBytes)) OnNote(NoteEvent{path, etag(*content), "saved", ""});
  }

  for (auto& [path, _] : indexed) {
    if (auto r = inTx([&](base::Tx& tx) { return unindex(tx, path); }); !r) return r;
    OnNote(NoteEvent{path, "", "deleted", ""});
  }
  return {};
}

namespace {

// Errors that say an entry is not there for the scan (no permission, gone
// or replaced in a race, a link where a folder was). Anything else (out of
// descriptors or memory, an I/O error) says nothing about the notes: the
// pass fails rather than report them deleted.
bool absent(const base::Error& e) {
  switch (e.sys_errno()) {
    case 0:  // no system call failed: an escape from the notes folder
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Status Vault::walk(const visitFn& visit) {
  auto top = root->open_dir(".");
  if (!top) return std::unexpected(top.error());

  // The top folder's own entries must be read: taken as empty, it would
  // drop every note from the index.
  auto topEntries = base::read_dir_fd(top->get(), ".");
  if (!topEntries) return std::unexpected(topEntries.error());

  std::optional<base::Error> failed;
  std::function<void(int, const std::string&)> folder = [&](int dirfd, const std::string& prefix) {
    auto entries = prefix.empty() ? std::move(topEntries) : base::read_dir_fd(dirfd, prefix);
    if (!entries) {
      if (!absent(entries.error())) failed = entries.error();
      return;  // an unreadable folder counts as empty
    }
    for (auto& e : *entries) {
      if (failed) return;
      if (e.name.front() == '.') continue;
      std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (!base::valid_utf8(e.name)) {
        // No client can name it: every reply would carry U+FFFD instead.
        if (unaddressable.insert(path).second)
          base::logf("vault: index {}: the name is not UTF-8; left out", base::quote(path));
        continue;
      }
      if (e.type == DT_DIR) {
        // O_NOFOLLOW: a folder swapped for a link since the read is not entered.
        auto sub = root->open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub) folder(sub->get(), path);
        else if (!absent(sub.error())) failed = sub.error();
        continue;
      }
      if (path.size() < 3 || path.compare(path.size() - 3, 3, ".md") != 0) continue;
      struct stat s;
      if (::fstatat(dirfd, e.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failed = base::path_error("stat", path, errno);
        continue;
      }
      if (S_ISLNK(s.st_mode)) {
        // A link named like a note is a note of its own when it leads to a
        // regular file inside the notes folder.
        auto target = root->stat(path);
        if (!target) {
          if (!absent(target.error())) failed = target.error();
          continue;
        }
        s = *target;
      }
      if (!S_ISREG(s.st_mode)) continue;
      visit(path, s);
    }
  };
  folder(top->get(), "");
  if (failed) return std::unexpected(*failed);
  return {};
}

}  // namespace kiv::vault
