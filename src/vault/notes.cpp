// Reading, saving and deleting one note.
#include <fcntl.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/file.h"
#include "vault/links.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

// birth_ns is in nanoseconds; meta turns it into the milliseconds that NoteMeta carries.
struct fileRead {
  std::string content;
  struct stat st;
  int64_t birth_ns = 0;
};

// Content, status and creation time from one open file.
base::Result<fileRead> readNote(const base::Confined& root, std::string_view path) {
  fileRead r;
  auto fd = root.open_regular(path, true, &r.st);
  if (!fd) return std::unexpected(fd.error());
  // Refuses a large file before reading any of it. read_fd gets the same limit, as the file may
  // grow after it was opened.
  if (r.st.st_size > static_cast<off_t>(kMaxNoteBytes)) return base::fail(tooLarge(path, r.st.st_size));
  auto content =
      base::read_fd(fd->get(), path, kMaxNoteBytes, r.st.st_size > 0 ? static_cast<size_t>(r.st.st_size) : 0);
  if (!content) return std::unexpected(content.error());
  r.content = std::move(*content);
  r.birth_ns = base::birthTime(fd->get(), r.st);
  return r;
}

}  // namespace

base::Error tooLarge(std::string_view path, int64_t size) {
  return base::make_error(ErrTooLarge, fmt::format("{} holds {} bytes; a note is at most {} bytes", path, size,
                                                   kMaxNoteBytes));
}

NoteMeta Vault::meta(std::string_view path, std::string_view content, const struct stat& st, int64_t birth_ns,
                     const parsedNote& parsed) {
  NoteMeta m;
  m.Path = std::string(path);
  m.Title = titleOf(path);
  // Derived from the content alone, so the same text gives the same etag whenever it was written.
  // Save relies on this to detect changes.
  m.Etag = etag(content);
  m.Tags = parsed.tags;
  m.CreatedAt = birth_ns / 1000000;
  m.UpdatedAt = base::mtime_ns(st) / 1000000;
  for (auto& name : parsed.embeds) m.Attachments.push_back(attachment(name));
  return m;
}

// Content, tags and outgoing targets come from the file as it is now; where links lead and who
// links here come from the index. It does not lock mu, because Save and Move call it while holding
// that lock.
base::Result<vault::Note> Vault::Note(std::string_view path) {
  if (auto r = checkPath(path, true); !r) return std::unexpected(r.error());
  auto file = readNote(*root, path);
  if (!file) return std::unexpected(fsErr(file.error()));
  parsedNote parsed = parse(file->content);
  auto res = resolver();
  if (!res) return std::unexpected(res.error());

  vault::Note n;
  // Needs the content, so it must run before the next line moves it out.
  static_cast<NoteMeta&>(n) = meta(path, file->content, file->st, file->birth_ns, parsed);
  n.Content = std::move(file->content);
  std::set<std::string_view> seen;
  for (auto& link : parsed.links) {
    // Duplicates are judged by the target as written: "Plan" and "plan" give two entries, even if
    // both lead to one note.
    if (!seen.insert(link.target).second) continue;
    std::string to = res->resolve(linkKey(link.target));
    // A link that resolves to nothing is still listed, with an empty path and false.
    n.Links.push_back(Link{link.target, to, !to.empty()});
  }
  auto back = linkers(path, *res);
  if (!back) return std::unexpected(back.error());
  for (auto& b : *back)
    if (b.Path != path) n.Backlinks.push_back(std::move(b));
  return n;
}

// base is the etag of the version the caller edited, or empty to create a note. Creating over an
// existing file, or saving over a changed or deleted one, is a conflict.
base::Result<vault::Note> Vault::Save(std::string_view path, std::string_view content, std::string_view base) {
  if (auto r = checkPath(path, true); !r) return std::unexpected(r.error());
  if (content.size() > kMaxNoteBytes)
    return base::failf(ErrTooLarge, "a note is at most {} bytes", kMaxNoteBytes);

  // Held from reading the current text to the write, so no other holder of mu can change the note
  // between the etag check and the save.
  std::lock_guard lk(mu);
  if (auto r = noLinkedFolders(*root, path); !r) return std::unexpected(r.error());
  auto current = root->read_file(path, kMaxNoteBytes);
  bool isNew = false;
  if (!current) {
    // Only a missing file counts as a new note; any other read error ends the save.
    if (!current.error().is(base::ErrNotExist)) return std::unexpected(fsErr(current.error()));
    if (!base.empty()) return base::failf(ErrConflict, "{} was deleted", path);
    isNew = true;
  } else if (base.empty()) {
    return base::failf(ErrConflict, "{} already exists", path);
  } else if (base != etag(*current)) {
    return base::failf(ErrConflict, "{} changed since base_etag", path);
  }

  // Saving identical text writes nothing and sends no event. Otherwise the order is file, index,
  // event, and an error at one step stops the later ones.
  if (isNew || content != *current) {
    if (auto r = WriteAtomic(*root, path, content); !r) return std::unexpected(fsErr(r.error()));
    if (auto r = inTx([&](base::Tx& tx) { return indexFile(tx, path); }); !r) return std::unexpected(r.error());
    OnNote(NoteEvent{std::string(path), etag(content), "saved", ""});
  }
  return Note(path);
}

base::Status Vault::Delete(std::string_view path) {
  if (auto r = checkPath(path, true); !r) return r;
  std::lock_guard lk(mu);
  if (auto r = noLinkedFolders(*root, path); !r) return r;
  // Checked before the trash folders are made, so deleting a missing note leaves none behind.
  if (auto st = root->stat(path); !st) return std::unexpected(fsErr(st.error()));

  const std::string plain = ".trash/" + std::string(path);
  int64_t stamp = base::now_ms();
  // Puts the time before the ending: "plan.md" at 1000 becomes "plan 1000.md".
  auto clash = [&](int64_t ms) { return plain.substr(0, plain.size() - 3) + " " + std::to_string(ms) + ".md"; };
  // lstat does not follow links, so even a dangling symbolic link counts as a name taken.
  std::string trash = root->lstat(plain) ? clash(stamp) : plain;
  if (auto r = root->mkdir_all(parentOf(trash), 0755); !r) return std::unexpected(fsErr(r.error()));
  // Never over an earlier trashed copy: a clash name already taken (a delete
  // of the same path within the same millisecond) moves on to the next one.
  for (int tries = 0;; ++tries) {
    auto r = root->rename(path, trash, RENAME_NOREPLACE);
    if (r) break;
    // Only a taken name is tried again, at most kClashTries times after the first attempt.
    if (!r.error().is(base::ErrExist) || tries == kClashTries) return std::unexpected(fsErr(r.error()));
    // After the plain name comes the stamp itself, then the following numbers: "plan.md", "plan
    // 1000.md", "plan 1001.md".
    trash = clash(trash == plain ? stamp : ++stamp);
  }
  (void)syncDir(*root, parentOf(path));
  if (auto r = inTx([&](base::Tx& tx) { return unindex(tx, path); }); !r) return r;
  OnNote(NoteEvent{std::string(path), "", "deleted", ""});
  return {};
}

}  // namespace kiv::vault
