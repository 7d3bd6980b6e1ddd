// How the file browser runs git: read-only commands that never take the
// repository's optional locks and never run a program that the repository's
// own configuration names for the file-system monitor.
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
                               std::chrono::milliseconds time_limit) {
  base::RunSpec spec = gitCmd(dir, args, time_limit);
  // One byte past the limit kills git at once: a huge diff costs no more
  // than the limit to read.
  spec.output_cap = limit;
  spec.kill_at_cap = true;
  auto r = base::run(spec);
  if (!r) return base::fail(r.error());
  if (!r->capped) {
    if (!r->ok()) return base::fail(exit_error(args, *r, time_limit));
    return Capped{std::move(r->out), false};
  }
  size_t nl = r->out.rfind('\n');
  r->out.resize(nl == std::string::npos ? 0 : nl + 1);
  return Capped{std::move(r->out), true};
}

}  // namespace kiv::files::detail
