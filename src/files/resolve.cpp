// Which root a path belongs to, judged on real paths: a link inside a root
// that points out of every root is outside.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "base/quote.h"
#include "files/detail.h"
#include "vault/paths.h"

namespace kiv::files::detail {
namespace {

// The outcome of one realpath call: err is 0 and path holds the result, or err is the errno and
// path is empty.
struct Real {
  std::string path;
  int err = 0;
};

Real real_path(const std::string& p) {
  // Given a null buffer, realpath allocates the result itself, so it is copied into a string and
  // then freed.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {{}, errno};
  std::string out(r);
  ::free(r);
  return {std::move(out), 0};
}

std::string join(const std::string& dir, std::string_view name) {
  // "/" already ends in a slash: "/" and "a" must give "/a", not "//a".
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The path's parent and last element, lexically ("/a/b/" gives "/a", "b").
std::pair<std::string, std::string> split_last(const std::string& cleaned) {
  // Needs an absolute path other than "/". For "/a" the slash is at 0 and the text before it is
  // empty, so the parent is set to "/".
  size_t slash = cleaned.rfind('/');
  std::string parent = slash == 0 ? "/" : cleaned.substr(0, slash);
  return {parent, cleaned.substr(slash + 1)};
}

base::Error not_found(std::string_view op, const std::string& path, int err) {
  return base::path_error(op, path, err).as(vault::ErrNotFound);
}

// The real path of `path`, per look; the errors of link evaluation.
base::Result<std::string> evaluate(const std::string& path, Look look) {
  std::string cleaned = base::clean_path(path);
  // Resolves the parent alone and keeps the last part as it is, so that a final link stands for
  // itself and not for its target.
  if (!look.follow_last && cleaned != "/") {
    auto [parent, last] = split_last(cleaned);
    Real p = real_path(parent);
    if (p.err) return base::fail(not_found("lstat", path, p.err));
    std::string joined = join(p.path, last);
    struct stat st;
    if (::lstat(joined.c_str(), &st) != 0 && !(errno == ENOENT && look.missing_ok))
      return base::fail(not_found("lstat", path, errno));
    return joined;
  }
  Real r = real_path(path);
  if (!r.err) return r.path;
  // ENOENT does not say which part is missing: when the parent resolves, the result is its real
  // path plus the last part, otherwise the parent's error replaces this one.
  if (r.err == ENOENT && look.missing_ok && cleaned != "/") {
    auto [parent, last] = split_last(cleaned);
    Real p = real_path(parent);
    if (!p.err) return join(p.path, last);
    r.err = p.err;
  }
  return base::fail(not_found("lstat", path, r.err));
}

}  // namespace

base::Result<Resolved> resolve(const std::string& path, Look look, const Roots& roots) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return base::failf(vault::ErrInvalidPath, "{} is not an absolute path", base::quote(path));
  auto real = evaluate(path, look);
  if (!real) return base::fail(real.error());
  // Roots are tried in order and the first that holds the path wins. One that cannot be resolved
  // is passed over, so a deleted folder does not block the rest.
  for (const auto& root : roots) {
    if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos) continue;
    Real rr = real_path(root);
    if (rr.err) continue;
    if (*real == rr.path) return Resolved{rr.path, "."};
    // The closing slash keeps the root "/srv/a" from claiming "/srv/ab"; "/srv/a/x/y" matches it
    // and gives the relative path "x/y".
    std::string prefix = rr.path == "/" ? "/" : rr.path + "/";
    if (real->starts_with(prefix)) return Resolved{rr.path, real->substr(prefix.size())};
  }
  return base::failf(vault::ErrInvalidPath, "{} is outside the home folder and every session folder", path);
}

// Compares whole path parts: "/r/.git/config" matches, "/r/.gitignore" does not.
bool inGit(std::string_view abs) {
  size_t i = 0;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string_view::npos) j = abs.size();
    if (abs.substr(i, j - i) == ".git") return true;
    i = j + 1;
  }
  return false;
}

base::Result<Changing> change(const std::string& path, Look look, const Roots& roots) {
  auto r = resolve(path, look, roots);
  if (!r) return base::fail(r.error());
  // The root itself may not be changed, nor anything under a .git folder; this is judged on the
  // resolved path, so a link into .git is refused too.
  if (r->rel == "." || inGit(r->joined())) return base::failf(vault::ErrInvalidPath, "refusing to change {}", path);
  auto c = base::Confined::open(r->root);
  if (!c) return base::fail(c.error());
  return Changing{std::move(*c), r->rel, r->root};
}

}  // namespace kiv::files::detail
