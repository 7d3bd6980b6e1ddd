/*
 * Checks paths below the notes folder and translates file-system errors into the vault's own
 * kinds. checkPath looks only at the text of a path, while noLinkedFolders asks the file system
 * about the folders on the way to it. The remaining helpers derive an etag from content and a
 * title from a path.
 */
#include "vault/paths.h"

#include "base/file.h"
#include "base/id.h"
#include "base/path.h"
#include "base/utf8.h"

#include <algorithm>

namespace kiv::vault {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

base::Status checkPath(std::string_view path, bool note) {
  bool bad = path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/' ||
             base::clean_path(path) != path;
  if (!bad && note && !ends_with(path, ".md")) bad = true;
  // Every segment: a leading dot hides .trash, .git and temporary files.
  size_t i = 0;
  // Counted in bytes per segment: "work/plan.md" has segments of 4 and 7, so longest is 7.
  size_t longest = 0;
  while (!bad && i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && path[i] == '.') bad = true;
    longest = std::max(longest, j - i);
    i = j + 1;
  }
  if (bad) return base::fail(ErrInvalidPath, quote(path));
  // Replies carry paths as JSON text: a name that is not UTF-8 would come
  // back altered and could never be named again.
  if (!base::valid_utf8(path)) return base::failf(ErrInvalidPath, "{}: not UTF-8", quote(path));
  if (longest > kMaxNameBytes)
    return base::failf(ErrInvalidPath, "{}: a name is longer than {} bytes", quote(path), kMaxNameBytes);
  return {};
}

base::Status noLinkedFolders(const base::Confined& root, std::string_view path) {
  // For "a/b/n.md" this looks at "a" and then "a/b"; the last segment has no slash after it and is
  // not tested.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    std::string_view dir = path.substr(0, slash);
    auto st = root.lstat(dir);
    if (!st) return {};  // not there yet: made as a real folder
    if (S_ISLNK(st->st_mode))
      return base::failf(ErrInvalidPath, "{}: the folder {} is a symbolic link", quote(path), quote(dir));
  }
  return {};
}

base::Error fsErr(const base::Error& err) {
  if (err.is(base::ErrNotExist)) return err.as(ErrNotFound);
  if (err.is(base::ErrFileTooLarge)) return err.as(ErrTooLarge);
  if (err.is(base::ErrNotRegular)) return err.as(ErrInvalidPath);
  // An escape is recognised by its kind or by the word "escapes" in the message, so rewording such
  // a message changes the result here.
  if (err.is(base::ErrEscape) || err.message().find("escapes") != std::string::npos) return err.as(ErrInvalidPath);
  return err;
}

std::string etag(std::string_view content) { return base::sha256_hex(content); }

std::string titleOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The comparison is case-sensitive: "plan.md" becomes "plan", while "plan.MD" stays whole.
  if (ends_with(last, ".md")) last.remove_suffix(3);
  return std::string(last);
}

}  // namespace kiv::vault
