// How each agent program is started: its program, the argument lists of an
// interactive session, a headless run and a resumed headless turn, the
// permission modes and model names it accepts, the flag that lets it act
// without asking, and the variable that points it at a profile's
// configuration folder. Pure functions over fixed tables; no lock needed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"

namespace re2 {
class RE2;
}

namespace kiv::session {

using Args = std::vector<std::string>;

// Provider to the variable that carries a profile's configuration folder.
// Its keys are the known providers.
const std::map<std::string, std::string, std::less<>>& configVars();
// Provider to the flag that lets the agent run tools without asking; the
// shell has none.
const std::map<std::string, std::string, std::less<>>& skipFlags();
// Provider to mode name to the arguments of that mode.
const std::map<std::string, std::map<std::string, Args, std::less<>>, std::less<>>& permModes();
// A model name: 1 to 100 of letters, digits and . _ : / [ ] -, the first a
// letter or digit, so it can never be taken for an option.
const re2::RE2& modelPattern();

// Go-style double-quoted text with escapes, as error details show names.
using base::quote;

// The arguments that select a permission mode and a model.
base::Result<Args> chatArgs(std::string_view provider, std::string_view mode,
                            std::string_view model);
base::Status CheckPermission(std::string_view provider, std::string_view mode);
bool KnownPermission(std::string_view mode);

// What decides the program of a shell session: the daemon's KIV_SHELL and
// SHELL and the search path on which zsh is looked for.
struct ShellEnv {
  std::string kiv_shell;
  std::string shell;
  std::string path;
};
// KIV_SHELL and SHELL of the daemon's own environment, with the given search path.
ShellEnv daemonShellEnv(std::string path);
// The shell and "-l".
Args shellArgv(const ShellEnv& sh);

// The program and its arguments for an interactive session (any mode other
// than "headless"), a headless run, or a resumed headless turn (thread not
// empty). Every headless list ends with the prompt's separator and the prompt.
base::Result<Args> baseArgv(std::string_view provider, std::string_view mode,
                            std::string_view prompt, std::string_view thread,
                            const ShellEnv& sh);
// baseArgv without a thread, with the skip flag unless ask is set.
base::Result<Args> argv(std::string_view provider, std::string_view mode, std::string_view prompt,
                        bool ask, const ShellEnv& sh);

// The parts of a session request that shape its command line.
struct ArgvReq {
  std::string provider{};
  std::string mode{};  // "interactive" or "headless"
  std::string prompt{};
  bool ask_permissions = false;
  std::string permission{};
  std::string model{};
  bool teams = false;       // a team lead
  Args own{};               // a whole command line of its own (teammates); empty: none
  Args extra{};             // further arguments of a headless run
};
// The command line of a new session: argv, the chat arguments, the team-lead
// flag, a list of the request's own and the extra arguments, put together.
base::Result<Args> sessionArgv(const ArgvReq& req, const ShellEnv& sh);
// The command line of a chat turn: always headless, resuming thread; without
// a permission the turn runs with the skip flag, unless ask is set (a session
// started to ask for permissions never gains the flag later).
base::Result<Args> chatTurnArgv(std::string_view provider, std::string_view permission,
                                std::string_view model, std::string_view text,
                                std::string_view thread, bool ask = false);

}  // namespace kiv::session
