// How the file browser runs git: read-only commands that never take the
// repository's optional locks and never run a program that the repository's
// own configuration names for the file-system monitor.
#include <algorithm>

#include <fmt/format.h>

#include "files/detail.h"

namespace kiv::files::detail {

base::RunSpec gitCmd(const std::string& dir, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  base::RunSpec spec;
  spec.argv = {"git", "-C", dir, "-c", "core.quotePath=false", "-c", "core.fsmonitor=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  spec.env.push_back("GIT_OPTIONAL_LOCKS=0");
  spec.discard_stderr = true;
  // A repository can hang git for good (an index that is a fifo, a stuck
  // network file system): the request must still end, and so must git.
  spec.timeout = limit;
  return spec;
}

namespace {

base::Error exit_error(const std::vector<std::string>& args, const base::RunResult& r,
                       std::chrono::milliseconds limit) {
  std::string what = fmt::format("git {}", args.empty() ? "" : args.front());
  if (r.timed_out) return base::make_error(ErrGitKilled, fmt::format("{}: killed after {} s", what, limit.count() / 1000.0));
  if (r.cancelled) return base::make_error(ErrGitKilled, what + ": the daemon is shutting down");
  return base::Error(fmt::format("{}: {}", what, base::exit_text(r)));
}

}  // namespace

base::Result<std::string> git(const std::string& dir, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto r = base::run(gitCmd(dir, args, limit));
  if (!r) return base::fail(r.error());
  if (!r->ok()) return base::fail(exit_error(args, *r, limit));
  return std::move(r->out);
}

std::vector<std::string> splitZ(std::string_view out) {
  std::vector<std::string> items;
  if (out.empty()) return items;
  if (out.back() == '\0') out.remove_suffix(1);
  size_t i = 0;
  for (;;) {
    size_t j = out.find('\0', i);
    if (j == std::string_view::npos) {
      items.emplace_back(out.substr(i));
      break;
    }
    items.emplace_back(out.substr(i, j - i));
    i = j + 1;
  }
  return items;
}

base::Result<Capped> gitCapped(const std::string& dir, size_t limit, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit, bool stats_first) {
  base::RunSpec spec = gitCmd(dir, args, time_limit);
  // Where the capped part begins; unknown (npos) until the stats have ended.
  size_t start = stats_first ? std::string::npos : 0;
  size_t scanned = 0;
  // One byte past the limit kills git at once: a huge diff costs no more
  // than the limit to read.
  spec.enough = [&](std::string_view out) {
    if (start == std::string::npos) {
      // Items are never empty, so the first NUL pair ends the last item.
      size_t at = out.find(std::string_view("\0\0", 2), scanned);
      if (at == std::string_view::npos) {
        scanned = out.empty() ? 0 : out.size() - 1;
        return false;
      }
      start = at + 2;
    }
    return out.size() - start > limit;
  };
  auto r = base::run(spec);
  if (!r) return base::fail(r.error());
  if (!r->capped && !r->ok()) return base::fail(exit_error(args, *r, time_limit));
  Capped c;
  if (start == std::string::npos) {
    // No patch followed (or nothing changed): all of it is stats.
    c.stats = std::move(r->out);
    return c;
  }
  c.stats.assign(r->out, 0, start == 0 ? 0 : start - 1);
  r->out.erase(0, start);
  c.text = std::move(r->out);
  if (r->capped) {
    c.text.resize(std::min(c.text.size(), limit));
    size_t nl = c.text.rfind('\n');
    c.text.resize(nl == std::string::npos ? 0 : nl + 1);
    c.cut = true;
  }
  return c;
}

}  // namespace kiv::files::detail
