// The scanner: the only way changes made outside the daemon (editors, git,
// the file browser) reach the index. A pass compares every note's
// modification time and size with its row and re-indexes what differs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/process.h"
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

void Vault::Start() {
  // Only a missing .git is initialised; a folder or a file of that name, or
  // any other failure to look, leaves the notes folder as it is.
  if (auto g = root->lstat(".git"); !g && g.error().is(base::ErrNotExist)) {
    base::RunSpec spec;
    spec.argv = {"git", "-C", Dir, "init", "-q"};
    spec.env = base::environ_list();
    spec.merge_stderr = true;
    auto r = base::run(spec);
    if (!r) {
      base::logf("vault: git init: {}: {}", r.error(), "");
    } else if (!r->ok()) {
      base::logf("vault: git init: {}: {}", base::exit_text(*r), r->out);
    }
  }
  for (auto& name : attachments())
    if (kindOf(name) != "other") enqueue(name);
  started = true;
  wg.emplace_back([this, tok = stop.get_token()] { scanner(tok); });
  wg.emplace_back([this, tok = stop.get_token()] { ocrLoop(tok); });
}

void Vault::scanner(std::stop_token stop_token) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + kScanEvery;
  for (;;) {
    if (auto r = Scan(); !r) base::logf("vault: scan: {}", r.error());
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
  auto w = walk([&](const std::string& path, const struct stat& s) {
    auto it = indexed.find(path);
    if (it == indexed.end() || it->second.mtime != base::mtime_ns(s) || it->second.size != s.st_size)
      changed.push_back(path);
    if (it != indexed.end()) indexed.erase(it);
  });
  if (!w) return w;

  for (auto& path : changed) {
    if (auto r = inTx([&](base::Tx& tx) { return indexFile(tx, path); }); !r) {
      base::logf("vault: index {}: {}", path, r.error());
      continue;
    }
    // A file that vanished since the walk was unindexed above: no event.
    if (auto content = root->read_file(path)) OnNote(NoteEvent{path, etag(*content), "saved", ""});
  }

  for (auto& [path, _] : indexed) {
    if (auto r = inTx([&](base::Tx& tx) { return unindex(tx, path); }); !r) return r;
    OnNote(NoteEvent{path, "", "deleted", ""});
  }
  return {};
}

base::Status Vault::walk(const visitFn& visit) {
  auto top = root->open_dir(".");
  if (!top) return std::unexpected(top.error());

  // The top folder's own entries must be read: taken as empty, it would
  // drop every note from the index.
  auto topEntries = base::read_dir_fd(top->get(), ".");
  if (!topEntries) return std::unexpected(topEntries.error());

  std::function<void(int, const std::string&)> folder = [&](int dirfd, const std::string& prefix) {
    auto entries = prefix.empty() ? std::move(topEntries) : base::read_dir_fd(dirfd, prefix);
    if (!entries) return;  // an unreadable folder counts as empty
    for (auto& e : *entries) {
      if (e.name.front() == '.') continue;
      std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (e.type == DT_DIR) {
        // O_NOFOLLOW: a folder swapped for a link since the read is not entered.
        auto sub = root->open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub) folder(sub->get(), path);
        continue;
      }
      if (path.size() < 3 || path.compare(path.size() - 3, 3, ".md") != 0) continue;
      struct stat s;
      if (::fstatat(dirfd, e.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(s.st_mode)) {
        // A link named like a note is a note of its own when it leads to a
        // regular file inside the notes folder.
        auto target = root->stat(path);
        if (!target) continue;
        s = *target;
      }
      if (!S_ISREG(s.st_mode)) continue;
      visit(path, s);
    }
  };
  folder(top->get(), "");
  return {};
}

}  // namespace kiv::vault
