#include "session/share.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "base/process.h"
#include "base/utf8.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::session {
namespace {

// The time one step (a copy of a whole history folder) may take.
constexpr std::chrono::minutes kShareStepLimit{10};

std::string pathIn(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The real path, or nullopt when it cannot be resolved.
std::optional<std::string> real(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_link(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Two paths name one folder: equal texts, or equal once their links are
// resolved (where both can be).
bool same(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ra = real(a), rb = real(b);
  return ra && rb && *ra == *rb;
}

std::string stamp_now() {
  time_t t = ::time(nullptr);
  struct tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string line(const std::vector<std::string>& step) { return fmt::format("{}", fmt::join(step, " ")); }

}  // namespace

std::vector<std::vector<std::string>> shareSteps(const std::string& first, const std::string& dir,
                                                 const std::string& stamp) {
  const std::string S = pathIn(first, "projects"), O = pathIn(dir, "projects");
  // Compared on real paths too: after the group's priorities changed, the
  // new first profile's projects may be a link back to this profile's own
  // folder, and linking that folder to it would make a loop that hides both
  // histories.
  if (same(first, dir)) return {};
  if (is_link(O)) return {};
  bool s_there = exists(S), o_there = exists(O);
  if (s_there && o_there && same(S, O)) return {};

  std::vector<std::vector<std::string>> steps;
  if (!s_there)
    steps.push_back({"mkdir", "-p", S});
  else
    steps.push_back({"rsync", "-a", S + "/", S + ".bak-" + stamp + "/"});
  if (!o_there) {
    steps.push_back({"mkdir", "-p", "-m", "700", dir});
  } else {
    steps.push_back({"rsync", "-a", O + "/", O + ".bak-" + stamp + "/"});
    steps.push_back({"rsync", "-a", "--ignore-existing", O + "/", S + "/"});
    steps.push_back({"mv", O, O + ".before-share-" + stamp});
  }
  steps.push_back({"ln", "-s", S, O});
  return steps;
}

base::Status Manager::ShareHistory(std::string_view id, bool dryRun, ShareResult& out) {
  out = ShareResult{};
  std::lock_guard lk(pmu);
  auto p = profile(id);
  if (!p) return base::fail(p.error());
  if (p->Provider != "claude" || p->ShareGroup.empty() || p->ConfigDir.empty())
    return base::fail(ErrBadRequest, "share-history needs a claude profile with share_group and config_dir");
  auto first = queryProfiles(
      "WHERE provider = 'claude' AND share_group = ? AND config_dir <> '' ORDER BY priority, id LIMIT 1",
      {p->ShareGroup});
  if (!first) return base::fail(first.error());
  if (first->empty()) return {};  // not even the profile itself: changed meanwhile
  auto steps = shareSteps(first->front().ConfigDir, p->ConfigDir, stamp_now());
  for (const auto& s : steps) out.steps.push_back(line(s));
  if (dryRun || steps.empty()) return {};

  const std::string path = searchPath();
  for (size_t i = 0; i < steps.size(); ++i) {
    auto fail_at = [&](std::string_view why, std::string_view output) {
      return base::fail_plain(base::with_output(
          fmt::format("share-history stopped at step {} ({}), earlier backups kept: {}", i + 1, out.steps[i], why),
          base::trim(output)));
    };
    auto program = base::look_path(steps[i].front(), path);
    if (!program) return fail_at(program.error().message(), "");
    base::RunSpec spec;
    spec.argv = steps[i];
    spec.argv.front() = *program;
    spec.env = base::environ_list();
    spec.merge_stderr = true;
    // A copy on a stuck file system must not hold the request for good.
    spec.timeout = kShareStepLimit;
    auto r = base::run(spec);
    if (!r) return fail_at(r.error().message(), "");
    if (r->timed_out) return fail_at("killed after 10 min", r->out);
    if (!r->ok()) return fail_at(base::exit_text(*r), r->out);
  }
  out.applied = true;
  return {};
}

}  // namespace kiv::session
