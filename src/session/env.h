// Environments of the processes the daemon starts for agents and profiles.
//
// An environment is an ordered list of NAME=value texts that is only ever
// appended to: when a name occurs twice the last entry wins, so an appended
// entry overrides the base. The runner deduplicates the list that way before
// execve, and envValue reads it that way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace kiv::base {
struct RunResult;
}

namespace kiv::session {

using Env = std::vector<std::string>;

// Used when no login environment is known.
inline constexpr std::string_view kFallbackPath =
    "PATH=/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";
// Separates what the login shell's start-up files print from the environment.
inline constexpr std::string_view kEnvMarker = "\n__KIV_ENV__\n";
inline constexpr std::chrono::milliseconds kLoginEnvLimit{10'000};

// The value of the last NAME= entry; empty when there is none.
std::string envValue(const Env& env, std::string_view name);

// HOME, USER, LOGNAME, SHELL, TMPDIR, LANG and LC_* of the given environment,
// in its order; nothing else, PATH included.
Env bootstrapEnv(const Env& from);
// The same of the daemon's own environment.
Env bootstrapEnv();

// The environment of the user's login shell, captured once at start-up. Never
// fails: on any failure it logs one line and answers the minimal environment
// with the fallback search path.
Env LoginEnv();
// LoginEnv on a given daemon environment (for SHELL and the minimal set) and
// time limit.
Env loginEnv(const Env& daemon_env, std::chrono::milliseconds limit);

// The daemon's own search path from a login environment: the last non-empty
// PATH value, without empty or relative entries (they would make program
// look-ups depend on the daemon's working folder). Empty when there is none.
std::string loginPath(const Env& env);

// The environment of a process run for a profile of this provider in folder:
// base without CLAUDECODE, then TERM, PWD and, with a configuration folder,
// the provider's configuration variable. An empty base means none was
// captured: the minimal environment with the fallback search path is used.
Env childEnvFrom(const Env& base, std::string_view folder, std::string_view provider,
                 std::string_view config_dir);

// Whether the program can be started: a name found on the search path, or a
// path to an executable file.
bool onSearchPath(std::string_view program, std::string_view path);

// Why a finished run counts as failed, in words: "exit status 1",
// "signal: Killed", "killed at its 60s limit"; "<nil>" when it did not fail.
std::string runFailure(const base::RunResult& r, std::chrono::milliseconds limit);

// Creates a folder and its missing parents with the given mode. A path with a
// NUL byte is refused as a bad request rather than silently cut short.
base::Status makeDirs(std::string_view path, mode_t mode);

// Whether home/.oh-my-zsh/oh-my-zsh.sh exists (any kind of file).
bool OhMyZsh(std::string_view home);

// The generated zsh start-up files.
std::string zshrcText(bool with_oh_my_zsh);
std::string zshenvText();
std::string zprofileText();
// Writes the start-up folder for that choice below data_dir/zsh and answers
// its path. Files are rewritten in place (truncate and write), created 0600.
base::Result<std::string> writeZdotdir(std::string_view data_dir, bool with_oh_my_zsh);

}  // namespace kiv::session
