// Moving a note and rewriting the wiki links that pointed at it, so that a
// rename never silently breaks a link. A rewritten link keeps the short form
// (the bare title) whenever the new title leads to the moved note alone.
#include <stdio.h>  // RENAME_NOREPLACE

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/confined.h"
#include "base/quote.h"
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

}  // namespace

base::Result<vault::Note> Vault::Move(std::string_view from, std::string_view to) {
  if (auto ok = checkPath(from, true); !ok) return base::fail(ok.error());
  if (auto ok = checkPath(to, true); !ok) return base::fail(ok.error());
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

  auto oldR = resolver();
  if (!oldR) return base::fail(oldR.error());
  auto backlinks = linkers(from, *oldR);
  if (!backlinks) return base::fail(backlinks.error());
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

  auto newR = resolver();
  if (!newR) return base::fail(newR.error());

  for (const Backlink& b : *backlinks) {
    // A note that links to itself now lives at to.
    std::string source = b.Path == from ? std::string(to) : b.Path;
    if (auto ok = rewriteLinks(source, from, to, *oldR, *newR); !ok)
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
