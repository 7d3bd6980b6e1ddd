#include "vault/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/log.h"
#include "vault/links.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

constexpr const char* kSchema =
    "DROP TABLE IF EXISTS notes; DROP TABLE IF EXISTS notes_fts; DROP TABLE IF EXISTS tags;"
    "DROP TABLE IF EXISTS links; DROP TABLE IF EXISTS embeds; DROP TABLE IF EXISTS ocr_fts;"
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, etag TEXT NOT NULL,"
    "tags TEXT NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL, mtime INTEGER NOT NULL, size INTEGER "
    "NOT NULL);"
    "CREATE VIRTUAL TABLE notes_fts USING fts5(title, tags, body, tokenize = 'unicode61 remove_diacritics 2');"
    "CREATE TABLE tags(path TEXT NOT NULL, tag TEXT NOT NULL, PRIMARY KEY(path, tag));"
    "CREATE INDEX tags_tag ON tags(tag);"
    "CREATE TABLE links(path TEXT NOT NULL, pos INTEGER NOT NULL, key TEXT NOT NULL, snippet TEXT NOT NULL, "
    "PRIMARY KEY(path, pos));"
    "CREATE INDEX links_key ON links(key);"
    "CREATE TABLE embeds(path TEXT NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, "
    "PRIMARY KEY(path, pos));"
    "CREATE INDEX embeds_name ON embeds(name);"
    "CREATE VIRTUAL TABLE ocr_fts USING fts5(path UNINDEXED, name UNINDEXED, text, tokenize = 'unicode61 "
    "remove_diacritics 2');";

// A note's rows in the plain tables; its full-text rows are removed beside them.
constexpr const char* kUnindexRows[] = {
    "DELETE FROM notes WHERE path = ?",
    "DELETE FROM tags WHERE path = ?",
    "DELETE FROM links WHERE path = ?",
    "DELETE FROM embeds WHERE path = ?",
};

base::Status run(base::Lease& l, std::string_view sql, const std::function<void(base::Stmt&)>& bind) {
  auto st = l.prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(**st);
  return (*st)->run();
}

// A full-text write, run now or held for the end of the scan's batch; one
// that would hold more than the limit is refused.
base::Status ftsWrite(base::Lease& l, heldFts* held, bool addition, const char* sql,
                      std::function<void(base::Stmt&)> bind, size_t bytes = 0) {
  if (!held) return run(l, sql, bind);
  if (bytes > held->limit - held->bytes) {
    held->over = true;
    return base::fail_plain(fmt::format("{} more bytes of full-text rows would pass the {} a batch holds", bytes,
                                        held->limit));
  }
  (addition ? held->additions : held->removals).push_back(heldFts::write{sql, std::move(bind), bytes});
  held->bytes += bytes;
  held->peak = std::max(held->peak, held->bytes);
  return {};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> splitTags(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (size_t pos = 0;;) {
    size_t b = s.find(' ', pos);
    out.emplace_back(s.substr(pos, b == std::string_view::npos ? std::string_view::npos : b - pos));
    if (b == std::string_view::npos) break;
    pos = b + 1;
  }
  return out;
}

namespace {

// The schema at the current version (see index.h).
base::Status ensureSchema(base::Db& db) {
  auto l = db.lease();
  auto st = l.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(st.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  int version = *row ? static_cast<int>((*st)->col_int(0)) : 0;
  (*st)->reset();
  if (version == kSchemaVersion) return {};
  // The version is set last, so a script that fails part-way runs again
  // at the next start.
  std::string script = std::string(kSchema) + "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  return l.exec(script);
}

// Moves a damaged index (and its write-ahead files) aside as
// "<path>.broken-<unix time>", for a look later; the index is derived data.
base::Status moveAside(const std::string& path, const base::Error& why) {
  std::string broken = path + ".broken-" + std::to_string(::time(nullptr));
  if (::rename(path.c_str(), broken.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::path_error("rename", path + " " + broken, errno));
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path + suffix;
    if (::rename(from.c_str(), (broken + suffix).c_str()) != 0 && errno != ENOENT) ::unlink(from.c_str());
  }
  base::logf("vault: index {} is damaged ({}); moved aside as {}, building a fresh one", path, why, broken);
  return {};
}

// A new index takes pages of 16 KiB rather than SQLite's 4: the full-text
// index of a large vault is written in long runs, and a first index wrote a
// third fewer pages to the write-ahead log, and copied fewer back, with
// them. An existing index keeps the size it has.
constexpr int kIndexPageSize = 16384;

// Settings of the index's connection, besides those every database gets.
// The scan writes a note at a time under a savepoint of its own, and SQLite
// keeps what it needs to roll one back in a temporary file unless told to
// keep it in memory (it is at most the pages one note touches). A page cache
// of 8 MiB instead of 2 keeps most of the full-text index's pages at hand
// while a large vault is first indexed, sparing many of its writes and
// most of its re-reads.
base::Status tune(base::Db& db) {
  auto l = db.lease();
  return l.exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -8192;");
}

base::Result<std::unique_ptr<base::Db>> openIndexOnce(const std::string& path) {
  auto db = base::Db::open(path, kIndexPageSize);
  if (!db) return std::unexpected(db.error());
  if (auto st = ensureSchema(**db); !st) return std::unexpected(st.error().wrap("open " + path));
  if (auto st = tune(**db); !st) return std::unexpected(st.error().wrap("open " + path));
  return std::move(*db);
}

}  // namespace

base::Result<std::unique_ptr<base::Db>> openIndex(const std::string& path) {
  auto db = openIndexOnce(path);
  if (db || !db.error().is(base::ErrDbCorrupt)) return db;
  if (auto st = moveAside(path, db.error()); !st) return std::unexpected(st.error());
  return openIndexOnce(path);
}

base::Status Vault::replaceIndex(const base::Error& why) {
  listed = false;
  std::string path = db->path();
  auto st = db->reopen([&] { return moveAside(path, why); });
  if (!st) return st;
  if (auto made = ensureSchema(*db); !made) return made;
  return tune(*db);
}

base::Status Vault::inTx(const std::function<base::Status(base::Tx&)>& fn) {
  auto l = db->lease();
  auto tx = base::Tx::begin(l);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = fn(*tx); !r) {
    tx->rollback();
    return r;
  }
  return tx->commit();
}

base::Status heldFts::apply(base::Lease& l) {
  for (auto* list : {&removals, &additions})
    for (auto& w : *list)
      if (auto r = run(l, w.sql, w.bind); !r) return r;
  removals.clear();
  additions.clear();
  bytes = 0;
  return {};
}

void heldFts::dropTo(std::pair<size_t, size_t> m) {
  for (auto [list, keep] : {std::pair{&removals, m.first}, std::pair{&additions, m.second}})
    while (list->size() > keep) {
      bytes -= list->back().bytes;
      list->pop_back();
    }
}

base::Status Vault::unindex(base::Tx& tx, std::string_view path, heldFts* held) {
  auto& l = tx.lease();
  // The id of its full-text row, read before the notes row goes.
  auto q = l.prepare("SELECT id FROM notes WHERE path = ?");
  if (!q) return std::unexpected(q.error());
  (*q)->bind(1, path);
  auto found = (*q)->step();
  if (!found) return std::unexpected(found.error());
  std::optional<int64_t> id;
  if (*found) id = (*q)->col_int(0);
  (*q)->reset();
  for (const char* sql : kUnindexRows)
    if (auto r = run(l, sql, [&](base::Stmt& s) { s.bind(1, path); }); !r) return r;
  // A note without a row has no full-text rows either: they are written and
  // removed with it. (Removing its OCR rows would read the whole table.)
  if (!id) return {};
  if (auto r = ftsWrite(l, held, false, "DELETE FROM notes_fts WHERE rowid = ?",
                        [id = *id](base::Stmt& s) { s.bind(1, id); });
      !r)
    return r;
  return ftsWrite(l, held, false, "DELETE FROM ocr_fts WHERE path = ?",
                  [p = std::string(path)](base::Stmt& s) { s.bind(1, p); });
}

base::Status Vault::indexFile(base::Tx& tx, std::string_view path, indexed* out, heldFts* held) {
  if (out) *out = indexed{};
  if (auto r = unindex(tx, path, held); !r) return r;

  // Content, size and times all come from one open file, so an outside write
  // between the read and the status cannot leave a row that the scan would
  // then take as current.
  struct stat st;
  auto fd = root->open_regular(path, true, &st);
  if (!fd) {
    // Gone, or not a note file (a folder or a fifo): nothing to index.
    if (fd.error().is(base::ErrNotExist) || fd.error().is(base::ErrNotRegular)) {
      if (out) out->gone = true;
      return {};
    }
    return std::unexpected(fd.error());
  }
  // A file over the cap (a sparse terabyte, a log someone dropped here) is
  // left out of the index instead of being read whole on every pass.
  auto over = [&](const base::Error& why) -> base::Status {
    std::string key(path);
    auto seen = std::make_pair(base::mtime_ns(st), static_cast<int64_t>(st.st_size));
    auto it = oversized.find(key);
    if (it == oversized.end() || it->second != seen) base::logf("vault: index {}: {}", path, why);
    oversized[key] = seen;
    return {};
  };
  if (st.st_size > static_cast<off_t>(kMaxNoteBytes)) return over(tooLarge(path, st.st_size));
  auto content = base::read_fd(fd->get(), path, kMaxNoteBytes, static_cast<size_t>(st.st_size));
  if (!content) {
    if (content.error().is(base::ErrFileTooLarge)) return over(tooLarge(path, st.st_size));
    return std::unexpected(content.error());
  }
  oversized.erase(std::string(path));
  int64_t birth = base::birthTime(fd->get(), st);
  fd->reset();

  parsedNote p = parse(*content);
  std::string tags = join(p.tags, " ");
  std::string title = titleOf(path);
  std::string digest = etag(*content);

  auto& l = tx.lease();
  // The id comes from the connection, not from RETURNING: a statement with
  // RETURNING opens a savepoint of its own, and FTS5 writes what it holds in
  // memory to disk at every savepoint.
  if (auto r = run(l, "INSERT INTO notes(path, title, etag, tags, created, updated, mtime, size) VALUES(?,?,?,?,?,?,?,?)",
                   [&](base::Stmt& s) {
                     s.bind(1, path)
                         .bind(2, title)
                         .bind(3, digest)
                         .bind(4, tags)
                         .bind(5, birth / 1000000)
                         .bind(6, base::mtime_ns(st) / 1000000)
                         .bind(7, base::mtime_ns(st))
                         .bind(8, static_cast<int64_t>(st.st_size));
                   });
      !r)
    return r;
  int64_t id = l.last_insert_rowid();

  size_t bodyBytes = p.body.size();
  if (auto r = ftsWrite(
          l, held, true, "INSERT INTO notes_fts(rowid, title, tags, body) VALUES(?,?,?,?)",
          [id, title, tags, body = std::move(p.body)](base::Stmt& s) { s.bind(1, id).bind(2, title).bind(3, tags).bind(4, body); },
          bodyBytes);
      !r)
    return r;
  for (auto& tag : p.tags)
    if (auto r = run(l, "INSERT INTO tags(path, tag) VALUES(?,?)", [&](base::Stmt& s) { s.bind(1, path).bind(2, tag); });
        !r)
      return r;
  for (auto& link : p.links)
    if (auto r = run(l, "INSERT INTO links(path, pos, key, snippet) VALUES(?,?,?,?)",
                     [&](base::Stmt& s) {
                       s.bind(1, path)
                           .bind(2, static_cast<int64_t>(link.start))
                           .bind(3, linkKey(link.target))
                           .bind(4, link.snippet);
                     });
        !r)
      return r;
  for (size_t i = 0; i < p.embeds.size(); ++i) {
    const std::string& name = p.embeds[i];
    std::string_view kind = kindOf(name);
    if (auto r = run(l, "INSERT INTO embeds(path, pos, name, kind) VALUES(?,?,?,?)",
                     [&](base::Stmt& s) {
                       s.bind(1, path).bind(2, static_cast<int64_t>(i)).bind(3, name).bind(4, kind);
                     });
        !r)
      return r;
    if (kind == "other") continue;
    // Looked up by base name, whatever folder the link named. A name the
    // handle refuses (one holding a NUL) is an unreadable sidecar: skipped.
    std::string file = std::string(kAttachDir) + "/" + name;
    auto text = root->read_file(file + std::string(kSidecarSuffix), kMaxNoteBytes);
    if (text) {
      size_t textBytes = text->size();
      if (auto r = ftsWrite(
              l, held, true, "INSERT INTO ocr_fts(path, name, text) VALUES(?,?,?)",
              [p = std::string(path), name, t = std::move(*text)](base::Stmt& s) { s.bind(1, p).bind(2, name).bind(3, t); },
              textBytes);
          !r)
        return r;
    } else if (text.error().is(base::ErrNotExist) && root->stat(file)) {
      enqueue(name);
    }
  }
  if (out) out->etag = std::move(digest);
  return {};
}

base::Result<ReindexCounts> Vault::Reindex() {
  std::lock_guard lk(mu);
  auto r = reindexLocked();
  if (r || !r.error().is(base::ErrDbCorrupt)) return r;
  if (auto st = replaceIndex(r.error()); !st) return std::unexpected(st.error());
  return reindexLocked();
}

base::Result<ReindexCounts> Vault::reindexLocked() {
  ReindexCounts counts;
  std::optional<base::Error> walkErr, indexErr;
  auto r = inTx([&](base::Tx& tx) -> base::Status {
    if (auto e = tx.lease().exec(
            "DELETE FROM notes; DELETE FROM notes_fts; DELETE FROM tags; DELETE FROM links;"
            "DELETE FROM embeds; DELETE FROM ocr_fts;");
        !e)
      return e;
    auto w = walk([&](const std::string& path, const struct stat&) {
      if (indexErr) return;
      ++counts.notes;
      if (auto e = indexFile(tx, path); !e) indexErr = e.error();
    });
    if (!w) walkErr = w.error();
    if (walkErr && indexErr) return base::fail_plain(walkErr->message() + "\n" + indexErr->message());
    if (walkErr) return std::unexpected(*walkErr);
    if (indexErr) return std::unexpected(*indexErr);
    return {};
  });
  counts.attachments = static_cast<int>(attachments().size());
  if (!r) return std::unexpected(r.error());
  return counts;
}

}  // namespace kiv::vault
