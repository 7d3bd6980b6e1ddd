/*
 * Builds the environment lists for the processes the daemon starts. A login shell is run on a
 * reduced copy of the daemon's environment and prints its variables, and the parsed list then
 * serves as the base to which a single child's settings are appended. A capture that fails is
 * replaced by the reduced copy plus a fixed search path. The manager's methods at the end prefer
 * the captured list to the stored one when a capture was set up.
 */
#include "session/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "base/process.h"
#include "session/cmdline.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::session {

// Scans from the back so the last entry wins. The size test guarantees that the character after
// the name exists, and requiring '=' there keeps HOME from matching HOMEDIR=/x.
std::string envValue(const Env& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 &&
        (*it)[name.size()] == '=')
      return it->substr(name.size() + 1);
  }
  return {};
}

Env bootstrapEnv(const Env& from) {
  static constexpr std::string_view kept[] = {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG"};
  Env out;
  for (const auto& e : from) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool keep = name.starts_with("LC_");
    for (auto k : kept) keep = keep || name == k;
    if (keep) out.push_back(e);
  }
  return out;
}

Env bootstrapEnv() { return bootstrapEnv(base::environ_list()); }

std::string runFailure(const base::RunResult& r, std::chrono::milliseconds limit) {
  // Tested before signal and code, so a run that was stopped at its limit is described by that
  // limit whatever else it reports. 10000 ms reads as "10s", 1500 ms as "1500ms".
  if (r.timed_out) {
    if (limit.count() % 1000 == 0) return fmt::format("killed at its {}s limit", limit.count() / 1000);
    return fmt::format("killed at its {}ms limit", limit.count());
  }
  if (r.signal != 0) return fmt::format("signal: {}", strsignal(r.signal));
  if (r.code != 0) return fmt::format("exit status {}", r.code);
  return "<nil>";
}

Env loginEnv(const Env& daemon_env, std::chrono::milliseconds limit) {
  std::string shell = envValue(daemon_env, "SHELL");
  if (shell.empty()) shell = "/bin/sh";
  auto fallback = [&](std::string_view why) {
    base::logf("login shell environment capture failed ({}), using a minimal environment", why);
    Env env = bootstrapEnv(daemon_env);
    env.emplace_back(kFallbackPath);
    return env;
  };

  // The capture's environment holds no PATH, so a shell given by name is
  // found on the daemon's own.
  auto program = base::look_path(shell, envValue(daemon_env, "PATH"));
  if (!program) return fallback(program.error().message());

  base::RunSpec spec;
  // The marker starts with a line break, so it is found even after start-up output that did not
  // end its line. env -0 ends entries with NUL, which keeps values containing line breaks whole.
  spec.argv = {*program, "-l", "-i", "-c", "printf '\\n__KIV_ENV__\\n'; /usr/bin/env -0"};
  spec.env = bootstrapEnv(daemon_env);
  // An interactive shell must not take over the daemon's terminal, and at the
  // limit everything it started goes with it.
  spec.detach = base::Detach::Session;
  spec.timeout = limit;
  // A noisy start-up file could write without end: nothing of it is needed.
  spec.discard_stderr = true;
  auto r = base::run(spec);
  if (!r) return fallback(r.error().message());
  size_t at = r->out.find(kEnvMarker);
  // A shell that exits with 0 but never printed the marker also falls back, since nothing tells
  // its variables from other output.
  if (!r->ok() || at == std::string::npos) return fallback(runFailure(*r, limit));

  std::string_view rest = std::string_view(r->out).substr(at + kEnvMarker.size());
  if (rest.ends_with('\0')) rest.remove_suffix(1);
  Env env;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    if (!piece.empty()) env.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return env;
}

Env LoginEnv() { return loginEnv(base::environ_list(), kLoginEnvLimit); }

std::string loginPath(const Env& env) {
  std::string value;
  // An entry that is just "PATH=" has size 5 and is skipped, so it does not wipe out an earlier
  // value.
  for (const auto& e : env)
    if (e.starts_with("PATH=") && e.size() > 5) value = e.substr(5);
  std::string out;
  std::string_view rest = value;
  // The loop ends at the last piece, not at an empty rest: "/usr/bin::bin:/bin" gives
  // "/usr/bin:/bin".
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      if (!out.empty()) out += ':';
      out += dir;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

Env childEnvFrom(const Env& base, std::string_view folder, std::string_view provider,
                 std::string_view config_dir) {
  // A copy of the caller's list, which is why its entries can be moved out below.
  Env from = base;
  if (from.empty()) {
    from = bootstrapEnv();
    from.emplace_back(kFallbackPath);
  }
  Env env;
  env.reserve(from.size() + 3);
  for (auto& e : from)
    if (!e.starts_with("CLAUDECODE=")) env.push_back(std::move(e));
  // Appended after the base entries, so these values win over a TERM or PWD that the base already
  // holds.
  env.emplace_back("TERM=xterm-256color");
  env.push_back("PWD=" + std::string(folder));
  if (!config_dir.empty()) {
    auto var = configVars().find(provider);
    if (var != configVars().end()) env.push_back(var->second + "=" + std::string(config_dir));
  }
  return env;
}

base::Status makeDirs(std::string_view path, mode_t mode) {
  if (path.find('\0') != std::string_view::npos)
    return base::fail(ErrBadRequest, "folder contains a NUL byte");
  return base::make_dirs(path, mode);
}

bool onSearchPath(std::string_view program, std::string_view path) {
  if (program.find('/') == std::string_view::npos) return bool(base::look_path(program, path));
  // stat and access need a NUL-terminated string, which a string_view does not promise. The
  // regular-file test matters because directories pass X_OK too.
  std::string p(program);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// --- the manager's environments ---

const Env& Manager::baseEnv() const { return LoginEnvLater.valid() ? LoginEnvLater.get() : BaseEnv; }

std::string Manager::searchPath() const {
  std::string login = LoginEnvLater.valid() ? loginPath(LoginEnvLater.get()) : LoginPath;
  // A login PATH without a single absolute entry comes back empty and also ends here.
  return login.empty() ? base::own_path() : login;
}

ShellEnv Manager::shellEnv() const { return daemonShellEnv(searchPath()); }

Env Manager::childEnv(std::string_view folder, const Profile& p) const {
  return childEnvFrom(baseEnv(), folder, p.Provider, p.ConfigDir);
}

}  // namespace kiv::session
