/*
 * Builds argument lists in layers over constant tables. baseArgv lays out the program, output
 * options and prompt; argv adds the skip flag to that, and sessionArgv merges in the permission
 * mode, model and further options. chatTurnArgv bypasses argv and takes even the skip flag from
 * chatArgs. Later layers insert by position, so the program must stay first and a headless list
 * must end with two elements that belong together, the last being the prompt. Bad input comes back
 * as ErrBadRequest, and nothing is started here.
 */
#include "session/cmdline.h"

#include <cstdlib>

#include <re2/re2.h>

#include "base/process.h"
#include "session/session.h"

namespace kiv::session {

using base::Result;
using base::Status;

const std::map<std::string, std::string, std::less<>>& configVars() {
  // std::less<> lets find take a string_view without building a string first.
  static const std::map<std::string, std::string, std::less<>> t{
      {"claude", "CLAUDE_CONFIG_DIR"},
      {"codex", "CODEX_HOME"},
      {"antigravity", "HOME"},
      {"shell", "HOME"},
  };
  return t;
}

const std::map<std::string, std::string, std::less<>>& skipFlags() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"claude", "--dangerously-skip-permissions"},
      {"codex", "--dangerously-bypass-approvals-and-sandbox"},
      {"antigravity", "--dangerously-skip-permissions"},
  };
  return t;
}

// A mode missing here is refused for that provider, as "edits" is for codex. "bypass" is not
// listed because chatArgs takes it from skipFlags.
const std::map<std::string, std::map<std::string, Args, std::less<>>, std::less<>>& permModes() {
  static const std::map<std::string, std::map<std::string, Args, std::less<>>, std::less<>> t{
      {"claude",
       {{"auto", {"--permission-mode", "auto"}},
        {"edits", {"--permission-mode", "acceptEdits"}},
        {"plan", {"--permission-mode", "plan"}}}},
      {"codex",
       {{"auto", {"-c", "sandbox_mode=\"workspace-write\""}},
        {"plan", {"-c", "sandbox_mode=\"read-only\""}}}},
      {"antigravity",
       {{"auto", {"--mode", "auto"}},
        {"edits", {"--mode", "accept-edits"}},
        {"plan", {"--mode", "plan"}}}},
  };
  return t;
}

// The pattern has no anchors and must be used with FullMatch; a partial match would accept "--x"
// for its "x".
const re2::RE2& modelPattern() {
  static const re2::RE2 re(R"([A-Za-z0-9][A-Za-z0-9._:/\[\]-]{0,99})");
  return re;
}

Result<Args> chatArgs(std::string_view provider, std::string_view mode, std::string_view model) {
  Args out;
  if (!mode.empty()) {
    const auto& modes = permModes();
    auto table = modes.find(provider);
    auto flag = skipFlags().find(provider);
    // A provider without a skip flag falls through to the refusal below, so "bypass" is an error
    // for the shell.
    if (mode == "bypass" && flag != skipFlags().end() && !flag->second.empty()) {
      out.push_back(flag->second);
    } else if (table == modes.end() || !table->second.contains(mode)) {
      return base::failf(ErrBadRequest, "{} has no permission mode {}", provider, quote(mode));
    } else {
      out = table->second.find(mode)->second;
    }
  }
  if (!model.empty()) {
    if (!re2::RE2::FullMatch(model, modelPattern()))
      return base::fail(ErrBadRequest, "model is at most 100 letters, digits or . _ : / [ ] -");
    out.push_back("--model");
    out.emplace_back(model);
  }
  return out;
}

// An empty mode passes for every provider, even an unknown one, since chatArgs looks up only a
// mode that is given.
Status CheckPermission(std::string_view provider, std::string_view mode) {
  auto r = chatArgs(provider, mode, "");
  if (!r) return std::unexpected(r.error());
  return {};
}

// Asks whether at least one provider has the mode: "edits" is known although codex refuses it.
bool KnownPermission(std::string_view mode) {
  if (mode.empty() || mode == "bypass") return true;
  for (const auto& [_, modes] : permModes())
    if (modes.contains(mode)) return true;
  return false;
}

ShellEnv daemonShellEnv(std::string path) {
  ShellEnv sh;
  // An unset variable leaves its field empty, which shellArgv reads as no choice.
  if (const char* v = std::getenv("KIV_SHELL")) sh.kiv_shell = v;
  if (const char* v = std::getenv("SHELL")) sh.shell = v;
  sh.path = std::move(path);
  return sh;
}

// KIV_SHELL wins, then zsh if it is on the path, and only then SHELL, so a user whose SHELL is
// bash still gets an installed zsh.
Args shellArgv(const ShellEnv& sh) {
  std::string shell;
  if (!sh.kiv_shell.empty()) {
    shell = sh.kiv_shell;
  } else if (base::look_path("zsh", sh.path)) {
    shell = "zsh";
  } else if (!sh.shell.empty()) {
    shell = sh.shell;
  } else {
    shell = "/bin/sh";
  }
  return {shell, "-l"};
}

Result<Args> baseArgv(std::string_view provider, std::string_view mode, std::string_view prompt,
                      std::string_view thread, const ShellEnv& sh) {
  const bool headless = mode == "headless";
  if (headless && prompt.empty()) return base::fail(ErrBadRequest, "a headless session needs a prompt");
  const std::string P(prompt), T(thread);
  // A thread given to an interactive session is ignored.
  const bool resume = headless && !thread.empty();
  if (provider == "claude") {
    if (headless) {
      Args a{"claude", "-p", "--output-format", "stream-json", "--verbose"};
      if (resume) a.insert(a.end(), {"--resume", T});
      // The "--" ends the options, so a prompt that starts with a dash is still read as text.
      a.insert(a.end(), {"--", P});
      return a;
    }
    if (prompt.empty()) return Args{"claude"};
    return Args{"claude", "--", P};
  }
  if (provider == "codex") {
    if (resume) return Args{"codex", "exec", "resume", "--json", T, "--", P};
    if (headless) return Args{"codex", "exec", "--json", "--", P};
    if (prompt.empty()) return Args{"codex"};
    return Args{"codex", "--", P};
  }
  if (provider == "antigravity") {
    if (headless) {
      Args a{"agy", "--output-format", "stream-json"};
      if (resume) a.insert(a.end(), {"--conversation", T});
      // Here the prompt is the value of -p, so the two must stay adjacent, and options go before
      // the pair.
      a.insert(a.end(), {"-p", P});
      return a;
    }
    if (prompt.empty()) return Args{"agy"};
    return Args{"agy", "-i", P};
  }
  if (provider == "shell") {
    if (headless || !prompt.empty())
      return base::fail(ErrBadRequest, "shell sessions take no prompt and have no headless mode");
    return shellArgv(sh);
  }
  return base::failf(ErrBadRequest, "unknown provider {}", quote(provider));
}

Result<Args> argv(std::string_view provider, std::string_view mode, std::string_view prompt,
                  bool ask, const ShellEnv& sh) {
  auto a = baseArgv(provider, mode, prompt, "", sh);
  if (!a) return a;
  auto flag = skipFlags().find(provider);
  if (!ask && flag != skipFlags().end() && !flag->second.empty()) {
    // With codex exec the flag goes after the subcommand: "codex exec --json -- P" gets it between
    // exec and --json. Elsewhere it follows the program.
    size_t at = (a->size() > 1 && (*a)[1] == "exec") ? 2 : 1;
    a->insert(a->begin() + static_cast<ptrdiff_t>(std::min(at, a->size())), flag->second);
  }
  return a;
}

namespace {

// Where options go in a headless list: before the prompt's separator and the
// prompt, never before the program.
size_t beforeLastTwo(const Args& a) {
  // A list of seven elements gives 5, just before the separator. Lists of one or two, possible
  // with a request's own command line, give 1, and an empty list gives 0.
  if (a.size() >= 3) return a.size() - 2;
  return std::min<size_t>(a.size(), 1);
}

}  // namespace

Result<Args> sessionArgv(const ArgvReq& req, const ShellEnv& sh) {
  auto chat = chatArgs(req.provider, req.permission, req.model);
  if (!chat) return std::unexpected(chat.error());
  // A named permission keeps argv from adding the skip flag, which would override a mode such as
  // "plan". For "bypass" the flag then comes once, from chatArgs.
  const bool ask = req.ask_permissions || !req.permission.empty();
  auto cmd = argv(req.provider, req.mode, req.prompt, ask, sh);
  if (!cmd) return cmd;
  if (req.teams) cmd->insert(cmd->begin() + 1, {"--teammate-mode", "tmux"});
  // This drops the prompt, skip flag and team flag built above, though their errors still count. A
  // headless run still gets the chat and extra arguments; an interactive one uses the list
  // unchanged.
  if (!req.own.empty()) *cmd = req.own;
  if (req.mode == "headless") {
    Args opts = *chat;
    opts.insert(opts.end(), req.extra.begin(), req.extra.end());
    cmd->insert(cmd->begin() + static_cast<ptrdiff_t>(beforeLastTwo(*cmd)), opts.begin(), opts.end());
  } else if (req.own.empty()) {
    // Inserted last and so placed first: a claude team lead with model m1 and no permission or
    // asking gets "claude --model m1 --teammate-mode tmux --dangerously-skip-permissions".
    cmd->insert(cmd->begin() + 1, chat->begin(), chat->end());
  }
  return cmd;
}

Result<Args> chatTurnArgv(std::string_view provider, std::string_view permission,
                          std::string_view model, std::string_view text, std::string_view thread,
                          bool ask) {
  std::string_view mode = permission;
  // If ask is set the mode stays empty and no permission arguments are added.
  if (mode.empty() && !ask) mode = "bypass";
  auto chat = chatArgs(provider, mode, model);
  if (!chat) return std::unexpected(chat.error());
  // The empty ShellEnv is never read, because baseArgv refuses a headless shell first.
  auto cmd = baseArgv(provider, "headless", text, thread, ShellEnv{});
  if (!cmd) return cmd;
  // For codex with thread T and model m1 in mode "plan" this gives: codex exec resume --json T -c
  // sandbox_mode="read-only" --model m1 -- text.
  cmd->insert(cmd->begin() + static_cast<ptrdiff_t>(beforeLastTwo(*cmd)), chat->begin(), chat->end());
  return cmd;
}

}  // namespace kiv::session
