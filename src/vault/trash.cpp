// The trash: deleted notes wait in ".trash" at their former relative path
// (or under a clash name, "<name> <unix ms>.md") until they are restored,
// purged or the trash is emptied. Being dot-named, the folder is invisible to
// the scan, the index and the link resolution. Nothing expires by age.
#include <dirent.h>
#include <stdio.h>  // RENAME_NOREPLACE

#include <algorithm>

#include "base/clock.h"
#include "base/confined.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

constexpr std::string_view kTrash = ".trash";
// "<path without .md> <ms>.md".
std::string clashName(std::string_view path, int64_t ms) {
  std::string_view stem = path.ends_with(".md") ? path.substr(0, path.size() - 3) : path;
  return fmt::format("{} {}.md", stem, ms);
}

int64_t mtimeMs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

void to_json(base::ordered_json& j, const TrashItem& t) {
  j = base::ordered_json{{"path", t.Path}, {"title", t.Title}, {"updated_at", t.UpdatedAt}, {"size", t.Size}};
}

std::vector<TrashItem> Vault::Trash() {
  std::vector<TrashItem> items;
  // Depth first, each folder's entries in byte order; folders are read
  // without following links, so a link inside the trash leads nowhere else.
  std::vector<std::string> stack{std::string(kTrash)};
  std::vector<std::string> files;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = root->read_dir(dir);
    if (!entries) continue;  // missing or unreadable: nothing to list there
    // Pushed in reverse so that the first name is visited first.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string p = dir + "/" + it->name;
      if (it->type == DT_DIR)
        stack.push_back(std::move(p));
      else if (p.ends_with(".md"))
        files.push_back(std::move(p));
    }
  }
  for (const std::string& p : files) {
    auto st = root->lstat(p);
    if (!st) continue;
    std::string rel = p.substr(kTrash.size() + 1);
    items.push_back(TrashItem{rel, titleOf(rel), mtimeMs(*st), static_cast<int64_t>(st->st_size)});
  }
  std::sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.Path < b.Path;
  });
  return items;
}

base::Result<std::string> Vault::Restore(std::string_view path) {
  if (auto ok = checkPath(path, true); !ok) return base::fail(ok.error());
  std::lock_guard lock(mu);
  if (auto ok = noLinkedFolders(*root, path); !ok) return base::fail(ok.error());

  std::string source = std::string(kTrash) + "/" + std::string(path);
  if (auto st = root->lstat(source); !st) return base::fail(fsErr(st.error()));

  int64_t stamp = base::now_ms();
  std::string dest = root->lstat(path) ? clashName(path, stamp) : std::string(path);
  if (dest.find('/') != std::string::npos)
    if (auto ok = root->mkdir_all(parentOf(dest), 0755); !ok) return base::fail(fsErr(ok.error()));
  // Never replace a note: a name taken meanwhile moves on to the next clash
  // name.
  for (int tries = 0;; ++tries) {
    auto ok = root->rename(source, dest, RENAME_NOREPLACE);
    if (ok) break;
    if (!base::is(ok.error(), base::ErrExist)) return base::fail(fsErr(ok.error()));
    if (tries == kClashTries) return base::failf(ErrConflict, "{} already exists", dest);
    dest = clashName(path, dest == path ? stamp : ++stamp);
  }
  (void)syncDir(*root, parentOf(dest));
  pruneTrash(parentOf(source));

  if (auto ok = inTx([&](base::Tx& tx) { return indexFile(tx, dest); }); !ok) return base::fail(ok.error());
  auto content = root->read_file(dest, kMaxNoteBytes);
  OnNote(NoteEvent{dest, etag(content ? *content : std::string()), "saved", ""});
  return dest;
}

base::Status Vault::DeleteForever(std::string_view path) {
  if (auto ok = checkPath(path, true); !ok) return ok;
  std::lock_guard lock(mu);
  if (auto ok = noLinkedFolders(*root, path); !ok) return ok;
  if (auto ok = root->remove(path); !ok) return base::fail(fsErr(ok.error()));
  (void)syncDir(*root, parentOf(path));
  if (auto ok = inTx([&](base::Tx& tx) { return unindex(tx, path); }); !ok) return ok;
  OnNote(NoteEvent{std::string(path), "", "deleted", ""});
  return {};
}

base::Status Vault::Purge(std::string_view path) {
  if (auto ok = checkPath(path, true); !ok) return ok;
  std::lock_guard lock(mu);
  std::string target = std::string(kTrash) + "/" + std::string(path);
  // The folders on the way must be real folders of the trash: through a link
  // the removal would reach a note outside it.
  auto realFolder = [&](const std::string& dir) -> base::Status {
    auto st = root->lstat(dir);
    if (!st) return base::fail(fsErr(st.error()));
    if (!S_ISDIR(st->st_mode)) return base::failf(ErrNotFound, "{} is not in the trash", quote(path));
    return {};
  };
  std::string dir(kTrash);
  if (auto ok = realFolder(dir); !ok) return ok;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    dir = std::string(kTrash) + "/" + std::string(path.substr(0, slash));
    if (auto ok = realFolder(dir); !ok) return ok;
  }
  if (auto ok = root->remove(target); !ok) return base::fail(fsErr(ok.error()));
  pruneTrash(parentOf(target));
  return {};
}

base::Status Vault::EmptyTrash() {
  std::lock_guard lock(mu);
  return root->remove_all(kTrash);
}

void Vault::pruneTrash(std::string_view folder) {
  std::string dir(folder);
  while (dir.starts_with(std::string(kTrash) + "/")) {
    if (!root->rmdir(dir)) return;  // not empty (or gone): the climb stops here
    dir = std::string(parentOf(dir));
  }
}

}  // namespace kiv::vault
