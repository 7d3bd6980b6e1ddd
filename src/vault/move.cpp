// Moving a note and rewriting the wiki links that pointed at it, so that a
// rename never silently breaks a link. A rewritten link keeps the short form
// (the bare title) whenever the new title leads to the moved note alone.
#include <stdio.h>  // RENAME_NOREPLACE

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/confined.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "vault/links.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

// Equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  const int32_t na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca, cb;
    U8_NEXT(a.data(), i, na, ca);
    U8_NEXT(b.data(), j, nb, cb);
    if (ca < 0 || cb < 0) {
      if (ca != cb) return false;
      continue;
    }
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

// Why a link [[target]] could not lead to the note `to`, or empty when it
// can: wiki links end at "]]", split at "|" and "#", never span lines, lose
// blanks at their ends, and a target that looks like a file name with an
// attachment's extension is an embed rather than a link.
std::string unlinkable(std::string_view to) {
  for (std::string_view bad : {"[", "]", "|", "#", "\n", "\r"})
    if (to.find(bad) != std::string_view::npos)
      return fmt::format("a wiki link cannot hold {}", base::quote(bad));
  std::string_view longForm = to.substr(0, to.size() - 3);
  for (size_t i = 0; i <= longForm.size();) {
    size_t j = std::min(longForm.find('/', i), longForm.size());
    std::string_view element = longForm.substr(i, j - i);
    if (trimSpace(element) != element)
      return fmt::format("the name {} begins or ends with a blank, which a wiki link drops", base::quote(element));
    i = j + 1;
  }
  std::string shortForm = titleOf(to);
  if (isAttachment(longForm) || isAttachment(shortForm))
    return fmt::format("a wiki link to {} reads as an attachment embed", base::quote(shortForm));
  return {};
}

// Whether content may hold a wiki link that leads to a note titled
// lowerTitle (in lower case): every key that leads to a note ends with its
// title in lower case. Of all characters, only ASCII letters and the Kelvin
// sign lower-case to ASCII letters in a key, so for a title of ASCII a look
// for it in any letter case tells; any other title takes the parse.
bool mayName(std::string_view content, std::string_view lowerTitle) {
  if (lowerTitle.empty() || std::any_of(lowerTitle.begin(), lowerTitle.end(), [](char c) { return c & 0x80; }))
    return true;
  if (content.find("\u212A") != std::string_view::npos) return true;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(content.begin(), content.end(), lowerTitle.begin(), lowerTitle.end(),
                     [&](char a, char b) { return fold(a) == b; }) != content.end();
}

// What a note's file may hold of links to a note titled lowerTitle (in
// lower case): the keys of its links, none when its text cannot name it;
// nothing when it is no note the index would hold (gone, too large).
std::optional<std::vector<std::string>> linkKeysIn(const base::Confined& root, const std::string& path,
                                                   std::string_view lowerTitle) {
  auto content = root.read_file(path, kMaxNoteBytes);
  if (!content) return std::nullopt;
  std::vector<std::string> keys;
  if (mayName(*content, lowerTitle))
    for (auto& link : parse(*content).links) keys.push_back(linkKey(link.target));
  return keys;
}

}  // namespace

base::Result<Vault::unindexed> Vault::readUnindexed(std::string_view linkedTo) {
  unindexed u;
  {
    std::lock_guard lk(mu);
    if (listed) {
      u.items.assign(unscanned.begin() + static_cast<ptrdiff_t>(unscannedAt), unscanned.end());
    } else if (started) {
      // The scanner has not listed yet (it has just started, or the index
      // was replaced): nothing says what the index lacks but a listing.
      auto work = listChanges();
      if (!work) return base::fail(work.error());
      u.items = std::move(*work);
    }
  }
  std::string title = base::lower(titleOf(linkedTo));
  std::vector<const std::string*> paths;
  for (auto& item : u.items)
    if (!item.vanished) paths.push_back(&item.path);
  std::vector<std::optional<std::vector<std::string>>> keys(paths.size());
  auto readEvery = [&](size_t first, size_t step) {
    for (size_t i = first; i < paths.size(); i += step) keys[i] = linkKeysIn(*root, *paths[i], title);
  };
  // Most of the time goes to opening the files: for the many of a first
  // index, a few threads open them side by side.
  size_t threads = paths.size() < 256 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (threads == 1) {
    readEvery(0, 1);
  } else {
    std::vector<std::jthread> readers;
    for (size_t t = 0; t < threads; ++t) readers.emplace_back(readEvery, t, threads);
  }
  for (size_t i = 0; i < paths.size(); ++i) u.read.emplace(*paths[i], std::move(keys[i]));
  return u;
}

base::Status Vault::settleUnindexed(unindexed& u, std::string_view linkedTo) {
  if (listed) u.items.assign(unscanned.begin() + static_cast<ptrdiff_t>(unscannedAt), unscanned.end());
  auto indexed = indexedRows();
  if (!indexed) return base::fail(indexed.error());
  std::unordered_map<std::string, rowOf> rows;
  for (auto& [path, row] : *indexed) {
    rows.emplace(path, row);
    u.indexed.push_back(std::move(path));
  }
  std::string title = base::lower(titleOf(linkedTo));
  for (auto& item : u.items) {
    auto row = rows.find(item.path);
    if (!stillDue(item, row == rows.end() ? std::nullopt : std::optional(row->second))) continue;
    u.stale.insert(item.path);
    if (item.vanished) continue;
    // A file another program changed after it was read is as good as one
    // it changes right after the move.
    auto read = u.read.find(item.path);
    auto keys = read != u.read.end() ? std::move(read->second) : linkKeysIn(*root, item.path, title);
    if (keys) u.notes.emplace_back(item.path, std::move(*keys));
  }
  return {};
}

base::Result<vault::Note> Vault::Move(std::string_view from, std::string_view to) {
  if (auto ok = checkPath(from, true); !ok) return base::fail(ok.error());
  if (auto ok = checkPath(to, true); !ok) return base::fail(ok.error());
  // A pass that lets the lock go between batches may not have reached every
  // note yet. Those are read first, without the lock (on a large vault that
  // takes a while, and saves must not wait for it), and every link is
  // resolved among all the notes the pass will leave, as the index will
  // resolve it then.
  auto behind = readUnindexed(from);
  if (!behind) return base::fail(behind.error());
  std::lock_guard lock(mu);
  if (auto ok = noLinkedFolders(*root, from); !ok) return base::fail(ok.error());
  if (auto ok = noLinkedFolders(*root, to); !ok) return base::fail(ok.error());

  auto fromSt = root->stat(from);
  if (!fromSt) return base::fail(fsErr(fromSt.error()));
  // Only a change of letter case may find its target taken: on a file system
  // that ignores case, to is then the very same file.
  bool sameFile = false;
  if (auto toSt = root->stat(to); toSt) {
    sameFile = equalFold(from, to) && toSt->st_dev == fromSt->st_dev && toSt->st_ino == fromSt->st_ino;
    if (!sameFile) return base::failf(ErrConflict, "{} already exists", to);
  }
  if (from == to) return base::fail(ErrInvalidPath, "from and to are the same");

  if (auto ok = settleUnindexed(*behind, from); !ok) return base::fail(ok.error());
  // A resolver over the paths of the index as the notes not indexed yet
  // will change them, without `gone`.
  auto withUnindexed = [&](std::vector<std::string> paths, std::string_view gone) {
    std::erase_if(paths, [&](const std::string& p) { return p == gone || behind->stale.contains(p); });
    for (auto& [p, keys] : behind->notes)
      if (p != gone) paths.push_back(p);
    return newResolver(paths);
  };
  auto oldR = withUnindexed(std::move(behind->indexed), "");
  auto backlinks = linkers(from, oldR);
  if (!backlinks) return base::fail(backlinks.error());
  std::erase_if(*backlinks, [&](const Backlink& b) { return behind->stale.contains(b.Path); });
  for (auto& [path, keys] : behind->notes)
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return oldR.resolve(k) == from; }))
      backlinks->push_back(Backlink{path, titleOf(path), ""});
  std::sort(backlinks->begin(), backlinks->end(), [](const Backlink& a, const Backlink& b) { return a.Path < b.Path; });
  // The links to it are rewritten to the new name: refuse, before anything
  // changes, a name that would leave them pointing nowhere.
  if (!backlinks->empty())
    if (std::string why = unlinkable(to); !why.empty())
      return base::failf(ErrInvalidPath, "{}: links to the note cannot be rewritten: {}", quote(to), why);

  if (to.find('/') != std::string_view::npos)
    if (auto ok = root->mkdir_all(parentOf(to), 0755); !ok) return base::fail(fsErr(ok.error()));
  // The target must not exist (another writer may have put a file there
  // since the check above), except for the case-only rename of one file.
  if (auto ok = root->rename(from, to, sameFile ? 0 : RENAME_NOREPLACE); !ok) {
    if (!sameFile && base::is(ok.error(), base::ErrExist)) return base::failf(ErrConflict, "{} already exists", to);
    return base::fail(fsErr(ok.error()));
  }
  (void)syncDir(*root, parentOf(from));
  (void)syncDir(*root, parentOf(to));

  auto moved = inTx([&](base::Tx& tx) -> base::Status {
    if (auto ok = unindex(tx, from); !ok) return ok;
    return indexFile(tx, to);
  });
  if (!moved) return base::fail(moved.error());

  auto indexed = indexedPaths();
  if (!indexed) return base::fail(indexed.error());
  // The note's new row is current, whatever a pass listed at its path.
  behind->stale.erase(std::string(to));
  auto newR = withUnindexed(std::move(*indexed), from);

  for (const Backlink& b : *backlinks) {
    // A note that links to itself now lives at to.
    std::string source = b.Path == from ? std::string(to) : b.Path;
    if (auto ok = rewriteLinks(source, from, to, oldR, newR); !ok)
      return base::fail(ok.error().wrap(fmt::format("moved, but rewriting links in {} failed", source)));
  }

  auto note = Note(to);
  if (!note) return note;
  OnNote(NoteEvent{std::string(to), note->Etag, "moved", std::string(from)});
  return note;
}

base::Status Vault::rewriteLinks(std::string_view source, std::string_view from, std::string_view to,
                                 const vault::resolver& oldR, const vault::resolver& newR) {
  auto content = root->read_file(source, kMaxNoteBytes);
  if (!content) return base::fail(content.error());
  std::string_view longForm = to.substr(0, to.size() - 3);  // to is a note path: it ends in ".md"
  std::string shortForm = titleOf(to);
  bool shortLeadsHere = newR.resolve(linkKey(shortForm)) == to;

  parsedNote parsed = parse(*content);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (const wikilink& l : parsed.links) {
    if (oldR.resolve(linkKey(l.target)) != from) continue;
    std::string_view target = l.target.find('/') != std::string::npos ? longForm
                              : shortLeadsHere                         ? std::string_view(shortForm)
                                                                       : longForm;
    out.append(*content, copied, l.start - copied);
    out += "[[";
    out += target;
    out += l.heading;
    out += l.alias;
    out += "]]";
    copied = l.end;
    changed = true;
  }
  if (!changed) return {};
  out.append(*content, copied);

  if (auto ok = WriteAtomic(*root, source, out); !ok) return ok;
  if (auto ok = inTx([&](base::Tx& tx) { return indexFile(tx, source); }); !ok) return ok;
  OnNote(NoteEvent{std::string(source), etag(out), "saved", ""});
  return {};
}

}  // namespace kiv::vault
