// The notes vault: a folder of markdown files (the truth) beside an SQLite
// index of it (derived data). Every file access goes through one confined
// handle on the notes folder, so no path or symbolic link leads outside it.
//
// Locks, in the order they are taken:
//   1. `mu`     every change of the notes and the index (saves, deletes,
//               moves, trash, a batch of the scan, a rebuild, re-indexing
//               after OCR). Taken in the order it was asked for.
//   2. the database connection's lease (a statement or a transaction).
//   3. `q.mu`   the OCR queue (indexing a note queues its attachments);
//               nothing is taken under it.
// Readers (Note, listings, search) take no vault lock; they rely on the one
// database connection. OnNote is called with `mu` held and must only queue.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/confined.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "vault/attach.h"
#include "vault/ocr.h"
#include "vault/paths.h"

namespace kiv::base {
class ByteSource;
}

namespace kiv::vault {

struct parsedNote;

// A change of one note, for the API's broadcast.
struct NoteEvent {
  std::string Path;
  std::string Etag;    // empty for "deleted"
  std::string Change;  // "saved", "deleted" or "moved"
  std::string From;    // the former path for "moved"
};

// --- records of links, search, move, trash ---
// A note that links to another (JSON keys path, title, snippet).
struct Backlink {
  std::string Path;
  std::string Title;
  std::string Snippet;
};
void to_json(base::ordered_json& j, const Backlink& b);

// A title suggestion (keys title, path).
struct Title {
  std::string Title;
  std::string Path;
};
void to_json(base::ordered_json& j, const Title& t);

// Keys path, title, tags.
struct GraphNode {
  std::string Path;
  std::string Title;
  std::vector<std::string> Tags;
};
void to_json(base::ordered_json& j, const GraphNode& n);

// A resolved link between two different notes (keys from, to).
struct Edge {
  std::string From;
  std::string To;
  auto operator<=>(const Edge&) const = default;
};
void to_json(base::ordered_json& j, const Edge& e);

struct Graph {
  std::vector<GraphNode> Nodes;  // by path
  std::vector<Edge> Edges;       // by from, then to; no duplicates
};

// Keys tag, count.
struct TagCount {
  std::string Tag;
  int64_t Count = 0;
};
void to_json(base::ordered_json& j, const TagCount& t);

struct NoteMeta;
// What List gives: the notes below a folder at any depth, by path, and the
// folders below it that hold notes, sorted.
struct Listing {
  std::vector<NoteMeta> Notes;
  std::vector<std::string> Folders;
};

// One search result (keys path, title, tags, where, snippet, attachment only
// when not empty, updated_at). The snippet marks each matched word with
// U+0001 before it and U+0002 after it.
struct Hit {
  std::string Path;
  std::string Title;
  std::vector<std::string> Tags;
  std::string Where;  // "title", "tag", "body" or "ocr"
  std::string Snippet;
  std::string Attachment;  // the "ocr" pass's attachment name
  int64_t UpdatedAt = 0;   // Unix ms
};
void to_json(base::ordered_json& j, const Hit& h);

// A trashed note (keys path, title, updated_at, size); Path is inside
// ".trash", which is the path Restore and Purge take.
struct TrashItem {
  std::string Path;
  std::string Title;
  int64_t UpdatedAt = 0;  // Unix ms of the note's last change
  int64_t Size = 0;
};
void to_json(base::ordered_json& j, const TrashItem& t);

struct resolver;
// --- end ---

// A note's metadata; `Snippet` is filled by listings only.
struct NoteMeta {
  std::string Path;
  std::string Title;
  std::string Etag;
  std::vector<std::string> Tags;
  int64_t CreatedAt = 0;  // Unix ms
  int64_t UpdatedAt = 0;  // Unix ms
  std::vector<Attachment> Attachments;
  std::string Snippet;
};
// Keys path, title, etag, tags, created_at, updated_at, attachments, and
// snippet only when it is not empty.
void to_json(base::ordered_json& j, const NoteMeta& m);

// An outgoing wiki link, one per distinct target text.
struct Link {
  std::string Target;
  std::string Path;  // empty when it resolves to no note
  bool Resolved = false;
};
void to_json(base::ordered_json& j, const Link& l);

struct Note : NoteMeta {
  std::string Content;
  std::vector<Link> Links;
  std::vector<Backlink> Backlinks;
};
// The metadata keys first, then content, links, backlinks.
void to_json(base::ordered_json& j, const Note& n);

// Most notes a Save accepts, and the most the vault reads of a note file.
inline constexpr size_t kMaxNoteBytes = 10485760;
// ErrTooLarge for a note file of `size` bytes, over kMaxNoteBytes.
base::Error tooLarge(std::string_view path, int64_t size);

// The most notes one batch of the scan holds: a batch's "note" broadcasts
// then fill at most half of a WebSocket client's queue of 256 messages.
inline constexpr size_t kScanBatch = 128;
// The most text a batch holds back for its full-text writes (a batch of 128
// ordinary notes holds about half a MiB).
inline constexpr size_t kHeldFtsBytes = 16 << 20;

// Full-text writes that a scan batch holds back until its notes' savepoints
// are released. FTS5 writes what it holds in memory to disk at every
// savepoint, and every statement that may need undoing on its own (a delete
// from a full-text table among them) opens one: written note by note, the
// full-text rows of a first index made a segment per note, and merging
// those took most of its time. Held, the batch's removals run first and its
// additions after them, and the additions go to disk once, at the commit.
struct heldFts {
  struct write {
    const char* sql;
    std::function<void(base::Stmt&)> bind;
    size_t bytes;  // of text it holds
  };
  std::vector<write> removals, additions;
  size_t bytes = 0;
  size_t peak = 0;  // the most bytes held at once
  // The most bytes it may hold. A write that would pass it is refused and
  // sets `over`: its note is then indexed again without holding.
  size_t limit = SIZE_MAX;
  bool over = false;

  // How many writes are held: where a note's own begin.
  std::pair<size_t, size_t> mark() const { return {removals.size(), additions.size()}; }
  // Forgets the writes made since the mark (those of a note rolled back).
  void dropTo(std::pair<size_t, size_t> m);
  // Runs every held write, removals first, and forgets them. Removals
  // name rows that were there before the batch, additions rows that it
  // made, and a rowid freed by a removal may be given again to an addition.
  base::Status apply(base::Lease& l);
};

// A mutex that is granted in the order it was asked for. The scanner lets
// the vault's lock go between batches and asks for it again at once: a
// plain mutex most often goes straight back to the thread that just let it
// go, and a save would wait behind the whole scan after all.
class fairMutex {
 public:
  void lock() {
    std::unique_lock lk(m);
    uint64_t ticket = next++;
    turn.wait(lk, [&] { return serving == ticket; });
  }
  void unlock() {
    std::lock_guard lk(m);
    ++serving;
    turn.notify_all();
  }
  // Threads waiting for the lock (besides its holder), for tests.
  uint64_t waiting() {
    std::lock_guard lk(m);
    return next - serving - (next > serving ? 1 : 0);
  }
  // Calls of lock so far, for tests: one begun is in line from here on.
  uint64_t asked() {
    std::lock_guard lk(m);
    return next;
  }

 private:
  std::mutex m;
  std::condition_variable turn;
  uint64_t next = 0;     // m: the ticket the next caller of lock draws
  uint64_t serving = 0;  // m: the ticket that holds the lock, or may take it
};

struct ReindexCounts {
  int notes = 0;
  int attachments = 0;
};

class Vault {
 public:
  // Creates the notes folder (0755) when missing and opens the index at
  // `index`. `ocr` may be null (the reindex command runs without an engine).
  static base::Result<std::unique_ptr<Vault>> Open(const std::string& dir, const std::string& index,
                                                   std::shared_ptr<OCR> ocr);
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Stops the background tasks (a pass under way ends after the batch it is
  // in: what it has not reached, the next start finds) and closes the handle
  // and the index. Called once.
  base::Status Close();

  // Makes the notes folder a git repository when it is none yet, queues the
  // stored images and PDFs for recognition and starts the scanner and the
  // OCR worker.
  void Start();
  // One pass of the scanner: indexes notes changed outside the daemon and
  // drops vanished ones, reporting each through OnNote. The notes are
  // handled in batches of at most scanBatch, one transaction and one hold
  // of the vault's lock each; a save, move or delete waits for at most one.
  // Close ends it between two batches.
  base::Status Scan();

  base::Result<vault::Note> Note(std::string_view path);
  // base: the etag the writer started from; empty when the note must be new.
  base::Result<vault::Note> Save(std::string_view path, std::string_view content, std::string_view base);
  // Moves the note into the trash.
  base::Status Delete(std::string_view path);

  // Rebuilds the whole index in one transaction; on any error the previous
  // index stays as it was.
  base::Result<ReindexCounts> Reindex();

  // Stores content (read to its end, at most kMaxAttachmentBytes) under
  // attachments/ by its SHA-256; name is the uploader's file name, used only
  // for its extension. Images and PDFs are queued for recognition. Takes no
  // vault lock: uploads run beside everything else.
  base::Result<Upload> SaveAttachment(std::string_view name, base::ByteSource& content);
  // A stored attachment (or its recognised text, "<name>.ocr.txt") opened
  // for reading; ErrInvalidPath for a name holding a path or beginning with
  // a point, ErrNotFound for a missing name or anything not a regular file.
  base::Result<base::Fd> OpenAttachment(std::string_view name);

  // Whether no attachment waits for recognition or is being recognised.
  bool OCRIdle();

  // The attachment's kind and recognition state.
  Attachment attachment(std::string_view name);
  // Stored attachments (no dot files, no sidecars), by name.
  std::vector<std::string> attachments();

  // --- links, search, move, trash (links.cpp, search.cpp, move.cpp, trash.cpp) ---
  // None of the reading operations takes `mu`; Move, Restore, DeleteForever,
  // Purge and EmptyTrash hold it from after their path checks to their return.

  // A resolver over every indexed note path (vault/links.h).
  base::Result<vault::resolver> resolver();
  // The notes whose links resolve to path, one per linking note (its first
  // link's snippet), by path; the note itself included when it links to itself.
  base::Result<std::vector<Backlink>> linkers(std::string_view path, const vault::resolver& r);
  // folder: empty for the whole vault.
  base::Result<Listing> List(std::string_view folder);
  // At most 20: the most recently modified for an empty query, else titles
  // containing it, those beginning with it first.
  base::Result<std::vector<vault::Title>> Titles(std::string_view query);
  base::Result<vault::Graph> Graph();
  base::Result<std::vector<TagCount>> Tags();

  // Passes title, tag, body, then the recognised text of embeds; each note
  // once. A limit of zero or less gives no hits.
  base::Result<std::vector<Hit>> Search(std::string_view query, int limit);

  // Renames a note (another folder, name or only letter case) and rewrites
  // the wiki links that resolved to it, in the notes a pass under way has
  // not indexed yet too.
  base::Result<vault::Note> Move(std::string_view from, std::string_view to);
  base::Status rewriteLinks(std::string_view source, std::string_view from, std::string_view to,
                            const vault::resolver& oldR, const vault::resolver& newR);

  // Trashed notes, newest change first.
  std::vector<TrashItem> Trash();
  // Puts a trashed note back; gives the path it now has (a clash name when
  // a note already lives at its old path).
  base::Result<std::string> Restore(std::string_view path);
  base::Status DeleteForever(std::string_view path);
  base::Status Purge(std::string_view path);
  base::Status EmptyTrash();
  // Removes the emptied folders from folder up to (not including) .trash.
  void pruneTrash(std::string_view folder);
  // --- end ---

  // Set once by the API before Start; never changed afterwards.
  std::function<void(const NoteEvent&)> OnNote = [](const NoteEvent&) {};
  std::function<void(const OCREvent&)> OnOCR = [](const OCREvent&) {};

  // Test seams of the scan, not settings; set before the first pass. The
  // most notes a batch holds; a call between two batches, with no lock
  // held, given the token by which Close stops the background tasks; a
  // veto on a batch's commit, which SQLite then refuses and rolls back as it
  // does a commit that fails on a full disk; the most text a batch holds
  // for its full-text writes, and the most it held at once in the last pass.
  size_t scanBatch = kScanBatch;
  std::function<void(std::stop_token)> betweenBatches;
  std::function<bool()> vetoCommit;
  size_t heldFtsBytes = kHeldFtsBytes;
  size_t heldPeak = 0;
  // Calls for the vault's lock so far, for tests.
  uint64_t lockAsked() { return mu.asked(); }

  const std::string Dir;

 private:
  Vault(std::string dir, std::unique_ptr<base::Confined> root, std::unique_ptr<base::Db> db,
        std::shared_ptr<OCR> ocr);

  using visitFn = std::function<void(const std::string& path, const struct stat& st)>;
  // Calls visit for every note file, depth first, each folder's entries in
  // byte order of their names.
  base::Status walk(const visitFn& visit);

  // The index's view of a note: its file's modification time (ns) and size.
  struct rowOf {
    int64_t mtime = 0;
    int64_t size = 0;
    bool operator==(const rowOf&) const = default;
  };
  // A note the pass found changed (or new), or indexed but no longer there,
  // with its row as the pass read it (none for a new note).
  struct scanItem {
    std::string path;
    bool vanished = false;
    std::optional<rowOf> row;
  };
  // What a pass has to do, listed from the index and a walk. mu held.
  base::Result<std::vector<scanItem>> listChanges();
  // Whether the index holds the note as its file now is. mu held.
  bool upToDate(const std::string& path, const std::optional<rowOf>& row, const struct stat& s);
  // Whether a path the pass listed before it let the lock go still needs
  // its work, looked at again under the lock. mu held.
  base::Result<bool> stillDue(base::Lease& l, const scanItem& item);
  // The same, given the note's row now.
  bool stillDue(const scanItem& item, const std::optional<rowOf>& row);
  // One batch of a pass, mu held. A note that fails is rolled back alone;
  // a batch whose transaction is lost reports none of its notes.
  base::Status scanBatchOf(std::span<const scanItem> items);
  // One try at a batch. With heldFailed, the full-text writes are held to
  // its end, and *heldFailed says whether running them is what failed.
  base::Status scanBatchOnce(std::span<const scanItem> items, bool* heldFailed);

  // The notes the index is behind on: those a pass listed and has not
  // reached yet (while it lets the lock go between batches), or, before any
  // pass of a started vault has listed them, whatever differs.
  struct unindexed {
    std::vector<scanItem> items;
    // What their files held, by path: the keys of the links each may hold
    // to the note being moved (none when its text cannot name it), or
    // nothing when it is no note the index would hold (gone, too large).
    std::map<std::string, std::optional<std::vector<std::string>>> read;
    // Settled under the lock: the paths whose rows, if any, no longer say
    // what is on disk; the paths of the index; and the notes among the
    // former, with their keys.
    std::set<std::string> stale;
    std::vector<std::string> indexed;
    std::vector<std::pair<std::string, std::vector<std::string>>> notes;
  };
  // Lists them and reads their files, holding mu only to list.
  base::Result<unindexed> readUnindexed(std::string_view linkedTo);
  // Narrows the list to what is still not indexed, as a pass may have gone
  // on meanwhile, and reads what was not read before. mu held.
  base::Status settleUnindexed(unindexed& u, std::string_view linkedTo);
  // The paths of the indexed notes.
  base::Result<std::vector<std::string>> indexedPaths();
  // The same, each with what its row says of its file, in the index's order.
  base::Result<std::vector<std::pair<std::string, rowOf>>> indexedRows();

  base::Result<ReindexCounts> reindexLocked();
  // Moves a damaged index file aside and starts an empty one in its place;
  // the next scan fills it. mu held.
  base::Status replaceIndex(const base::Error& why);

  // Runs fn in one transaction: rolled back on its error, else committed.
  base::Status inTx(const std::function<base::Status(base::Tx&)>& fn);
  // What indexFile did with a note.
  struct indexed {
    std::string etag;   // of the content indexed; empty when none was
    bool gone = false;  // no note file at the path: its rows, if any, went
  };
  // Makes the note's rows agree with its file (removing them when it is
  // gone, or when it is over the size cap: such a file is logged once and
  // remembered in `oversized` until its size or time changes). out, when
  // given, says what it did; held, when given, takes the full-text writes
  // instead of running them.
  base::Status indexFile(base::Tx& tx, std::string_view path, indexed* out = nullptr, heldFts* held = nullptr);
  base::Status unindex(base::Tx& tx, std::string_view path, heldFts* held = nullptr);

  NoteMeta meta(std::string_view path, std::string_view content, const struct stat& st, int64_t birth_ns,
                const parsedNote& parsed);

  // Queues an image or PDF for recognition unless queued or failed before.
  void enqueue(std::string_view name);

  void scanner(std::stop_token stop);

  // The OCR worker: recognises queued names one at a time until stopped.
  void ocrLoop(std::stop_token stop);
  struct OCROutcome {
    std::string Status;  // "done", "failed", or empty: nothing happened
    std::string Reason;
  };
  OCROutcome runOCR(std::stop_token stop, const std::string& name);

  std::unique_ptr<base::Confined> root;
  std::unique_ptr<base::Db> db;
  std::shared_ptr<OCR> ocr;
  fairMutex mu;
  // mu: note files over the size cap, by path: their modification time (ns)
  // and size when they were last looked at.
  std::map<std::string, std::pair<int64_t, int64_t>> oversized;
  // mu: names the scan cannot index (not UTF-8), logged once each.
  std::set<std::string> unaddressable;
  // mu: what the last pass listed, and how far it got: while it lets the
  // lock go between batches, the index lacks the notes from unscannedAt on
  // or holds them stale. Only Scan changes these two. listed: a pass
  // listed since the index was opened or last replaced.
  std::vector<scanItem> unscanned;
  size_t unscannedAt = 0;
  bool listed = false;
  queue q;
  std::stop_source stop;
  bool started = false;
  std::vector<std::jthread> wg;
  bool closed = false;
};

}  // namespace kiv::vault
