// The scanner: the only way changes made outside the daemon (editors, git,
// the file browser) reach the index. A pass compares every note's
// modification time and size with its row and re-indexes what differs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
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
      base::logf("vault: git init: {}", r.error());
    } else if (!r->ok()) {
      base::logf("vault: git init: {}",
                 base::with_output(r->timed_out ? "killed after 30 s" : base::exit_text(*r), r->out));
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

base::Result<std::vector<std::pair<std::string, Vault::rowOf>>> Vault::indexedRows() {
  std::vector<std::pair<std::string, rowOf>> rows;
  auto l = db->lease();
  auto q = l.prepare("SELECT path, mtime, size FROM notes");
  if (!q) return std::unexpected(q.error());
  auto read = (*q)->each([&] { rows.emplace_back((*q)->col_text(0), rowOf{(*q)->col_int(1), (*q)->col_int(2)}); });
  if (!read) return std::unexpected(read.error());
  return rows;
}

base::Result<std::vector<Vault::scanItem>> Vault::listChanges() {
  std::vector<scanItem> work;
  auto indexed = indexedRows();
  if (!indexed) return std::unexpected(indexed.error());
  std::unordered_map<std::string, rowOf> rowsByPath(std::make_move_iterator(indexed->begin()),
                                                    std::make_move_iterator(indexed->end()));

  std::set<std::string> seen;
  auto w = walk([&](const std::string& path, const struct stat& s) {
    seen.insert(path);
    auto it = rowsByPath.find(path);
    std::optional<rowOf> row;
    if (it != rowsByPath.end()) {
      row = it->second;
      rowsByPath.erase(it);
    }
    if (!upToDate(path, row, s)) work.push_back(scanItem{path, false, row});
  });
  if (!w) return std::unexpected(w.error());
  std::erase_if(oversized, [&](const auto& kv) { return !seen.contains(kv.first); });

  size_t changed = work.size();
  for (auto& [path, row] : rowsByPath) work.push_back(scanItem{path, true, row});
  std::sort(work.begin() + static_cast<ptrdiff_t>(changed), work.end(),
            [](const scanItem& a, const scanItem& b) { return a.path < b.path; });
  return work;
}

base::Status Vault::Scan() {
  heldPeak = 0;
  {
    std::lock_guard lk(mu);
    auto work = listChanges();
    if (!work) return std::unexpected(work.error());
    unscanned = std::move(*work);
    unscannedAt = 0;
    listed = true;
  }

  // The lock is let go between batches, so that a save, a move or a delete
  // waits for one batch, not for the whole first index of a large vault.
  // Only this pass changes `unscanned`, and only under the lock: it reads
  // it here without.
  size_t batch = std::max<size_t>(scanBatch, 1);
  for (size_t at = 0; at < unscanned.size(); at += batch) {
    if (at > 0 && betweenBatches) betweenBatches(stop.get_token());
    // A shutdown does not wait for the rest: every batch is committed on
    // its own, and the next start finds what is left.
    if (stop.stop_requested()) return {};
    std::lock_guard lk(mu);
    size_t n = std::min(batch, unscanned.size() - at);
    if (auto r = scanBatchOf(std::span(unscanned).subspan(at, n)); !r) return r;
    unscannedAt = at + n;
  }
  return {};
}

bool Vault::upToDate(const std::string& path, const std::optional<rowOf>& row, const struct stat& s) {
  if (row) return row->mtime == base::mtime_ns(s) && row->size == s.st_size;
  // A file over the size cap has no row; it is read again only once it changes.
  auto big = oversized.find(path);
  return big != oversized.end() && big->second == std::make_pair(base::mtime_ns(s), int64_t{s.st_size});
}

base::Result<bool> Vault::stillDue(base::Lease& l, const scanItem& item) {
  auto q = l.prepare("SELECT mtime, size FROM notes WHERE path = ?");
  if (!q) return std::unexpected(q.error());
  (*q)->bind(1, item.path);
  auto found = (*q)->step();
  if (!found) return std::unexpected(found.error());
  std::optional<rowOf> row;
  if (*found) row = rowOf{(*q)->col_int(0), (*q)->col_int(1)};
  (*q)->reset();
  return stillDue(item, row);
}

bool Vault::stillDue(const scanItem& item, const std::optional<rowOf>& row) {
  // A row other than the pass read: a note operation of the vault (a save,
  // move, delete, trash or restore rewrites or removes the rows of the notes
  // it touches) came between and left the note as it then was on disk. A
  // changed note's file is otherwise read anew by indexFile.
  if (row != item.row) return false;
  if (!item.vanished) return true;
  // Back since the walk (a restore gives the very file back, and so the
  // same row), or a file that cannot be looked at now: not this pass's to
  // remove. What the walk would take for a note: a regular file reached
  // through real folders (a link named like a note may lead to one).
  auto disk = root->stat(item.path);
  if (disk) return !S_ISREG(disk->st_mode) || !noLinkedFolders(*root, item.path);
  return absent(disk.error());
}

namespace {

// A savepoint per note, so that a note that fails takes back only its own
// rows (and its old ones return) while the rest of its batch stands.
base::Status savepoint(base::Lease& l, std::string_view sql) {
  auto st = l.prepare(sql);
  if (!st) return std::unexpected(st.error());
  return (*st)->run();
}

// Whether the batch's transaction is gone: SQLite rolls back the whole
// transaction by itself after some errors (a full disk, an I/O error), and
// every statement after that would commit on its own.
bool txLost(base::Lease& l) { return sqlite3_get_autocommit(l.handle()) != 0; }

int refuse(void* veto) { return (*static_cast<std::function<bool()>*>(veto))() ? 1 : 0; }

}  // namespace

base::Status Vault::scanBatchOf(std::span<const scanItem> items) {
  bool heldFailed = false;
  auto r = scanBatchOnce(items, &heldFailed);
  if (!heldFailed) return r;
  // The held full-text writes cannot tell which note a failure is about:
  // the batch is done again with each note's full-text rows under its own
  // savepoint, so that only the note at fault is left out.
  base::logf("vault: scan: {}; its batch is done again note by note", r.error());
  return scanBatchOnce(items, nullptr);
}

base::Status Vault::scanBatchOnce(std::span<const scanItem> items, bool* heldFailed) {
  std::vector<NoteEvent> events;
  std::optional<base::Error> stopped;
  heldFts heldWrites;
  heldFts* held = heldFailed ? &heldWrites : nullptr;
  {
    auto l = db->lease();
    auto tx = base::Tx::begin(l);
    if (!tx) return std::unexpected(tx.error());
    auto applyHeld = [&]() -> base::Status {
      if (!held) return {};
      if (auto a = heldWrites.apply(l); !a) {
        *heldFailed = true;
        return base::fail(a.error().wrap("full-text rows of the batch"));
      }
      return {};
    };
    heldWrites.limit = heldFtsBytes;
    // One note under a savepoint of its own: a failure takes back only its
    // rows (its old ones return) and the writes it held. The note's own
    // failure is the inner result; the outer one ends the batch.
    auto oneNote = [&](const scanItem& item, heldFts* h, indexed& out) -> base::Result<base::Status> {
      if (auto r = savepoint(l, "SAVEPOINT note"); !r) return std::unexpected(r.error());
      auto heldBefore = heldWrites.mark();
      auto r = item.vanished ? unindex(*tx, item.path, h) : indexFile(*tx, item.path, &out, h);
      if (txLost(l)) {
        base::Error why = r ? base::Error("sqlite: the transaction was rolled back") : r.error();
        return std::unexpected(why.wrap(fmt::format("index {}: its batch was rolled back", item.path)));
      }
      if (!r) {
        if (auto back = savepoint(l, "ROLLBACK TO note"); !back) return std::unexpected(back.error());
        heldWrites.dropTo(heldBefore);
      }
      if (auto rel = savepoint(l, "RELEASE note"); !rel) return std::unexpected(rel.error());
      return r;
    };
    for (auto& item : items) {
      auto due = stillDue(l, item);
      if (!due) return std::unexpected(due.error());
      if (!*due) continue;

      indexed out;
      auto r = oneNote(item, held, out);
      if (!r) return std::unexpected(r.error());
      if (!*r && heldWrites.over) {
        // The note's text would pass what a batch may hold (one note can
        // embed many large recognised texts). What the batch holds is
        // written first, outside every note's savepoint, since rolling a
        // note back must not take other notes' rows with it; then the note
        // is indexed again, its full-text rows written at once.
        heldWrites.over = false;
        if (auto a = applyHeld(); !a) return a;
        r = oneNote(item, nullptr, out);
        if (!r) return std::unexpected(r.error());
      }
      if (!*r) {
        // A note that cannot be removed from the index ends the pass; the
        // notes not yet handled stay until a later one.
        if (item.vanished) {
          stopped = r->error();
          break;
        }
        base::logf("vault: index {}: {}", item.path, r->error());
        continue;
      }
      if (item.vanished) events.push_back(NoteEvent{item.path, "", "deleted", ""});
      else if (!out.etag.empty()) events.push_back(NoteEvent{item.path, std::move(out.etag), "saved", ""});
      // Its file went after the walk saw it change: the row it had is gone
      // too. A file that never had a row, or one over the size cap (the file
      // stays), was only left out: no event.
      else if (out.gone && item.row) events.push_back(NoteEvent{item.path, "", "deleted", ""});
    }
    if (auto a = applyHeld(); !a) return a;
    heldPeak = std::max(heldPeak, heldWrites.peak);
    if (vetoCommit) sqlite3_commit_hook(l.handle(), refuse, &vetoCommit);
    auto committed = tx->commit();
    if (vetoCommit) sqlite3_commit_hook(l.handle(), nullptr, nullptr);
    // Lost whole: none of its notes counts, and the next pass finds them all
    // still to do.
    if (!committed) return base::fail(committed.error().wrap(fmt::format("commit of {} notes", events.size())));
  }
  for (auto& e : events) OnNote(e);
  if (stopped) return base::fail(*stopped);
  return {};
}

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
