#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "session/cmdline.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::session {
namespace {

namespace fs = std::filesystem;

// A folder on the search path that holds an executable zsh.
struct ZshBin {
  // Must stay above dir, which is initialised from it; members are built in the order they are
  // declared.
  kiv::testing::TempDir tmp;
  fs::path dir = tmp.path;
  ZshBin() { kiv::testing::write_script(dir / "zsh", "#!/bin/sh\n"); }
};

// A chat row passes on only provider, permission, model and prompt from req. Setting mode, teams,
// extra or own in such a row would have no effect.
struct Row {
  const char* name;
  ArgvReq req;
  bool chat = false;  // a chat turn: permission, model, prompt as the text, thread
  std::string thread;
  Args want;
};

TEST(Cmdline, CommandLinesOfSessionsAndChatTurns) {
  ZshBin zsh;
  // No shell is chosen in the first field, so the zsh found on the search path wins over
  // /bin/bash, as the "shell with zsh" row expects.
  ShellEnv sh{"", "/bin/bash", zsh.dir.string()};
  // The leading dash is why claude and codex need "--" before the prompt, while agy takes it as
  // the value of -p or -i. The newline shows that the prompt travels as one unchanged argument.
  const std::string P = "-fix the bug\nthen test";  // a prompt that looks like an option
  // With no permission named, the flag that skips permissions is added unless ask_permissions is
  // set; a named permission takes its place, so "plan" yields only --permission-mode plan. For
  // codex that flag follows exec, since it belongs to the subcommand. Extra arguments go after the
  // permission and before "--", where they are still read as options. A request with its own line
  // uses that alone, without the prompt.
  const Row rows[] = {
      {"claude interactive", {.provider = "claude"}, false, "", {"claude", "--dangerously-skip-permissions"}},
      {"claude interactive asks", {.provider = "claude", .prompt = P, .ask_permissions = true}, false, "",
       {"claude", "--", P}},
      {"claude plan with model", {.provider = "claude", .prompt = P, .permission = "plan", .model = "opus"}, false, "",
       {"claude", "--permission-mode", "plan", "--model", "opus", "--", P}},
      {"claude team lead", {.provider = "claude", .prompt = P, .teams = true}, false, "",
       {"claude", "--teammate-mode", "tmux", "--dangerously-skip-permissions", "--", P}},
      {"claude headless", {.provider = "claude", .mode = "headless", .prompt = P}, false, "",
       {"claude", "--dangerously-skip-permissions", "-p", "--output-format", "stream-json", "--verbose", "--", P}},
      {"codex headless auto", {.provider = "codex", .mode = "headless", .prompt = P, .permission = "auto"}, false, "",
       {"codex", "exec", "--json", "-c", "sandbox_mode=\"workspace-write\"", "--", P}},
      {"codex interactive", {.provider = "codex", .prompt = P}, false, "",
       {"codex", "--dangerously-bypass-approvals-and-sandbox", "--", P}},
      {"agy headless model", {.provider = "antigravity", .mode = "headless", .prompt = P, .model = "gemini-3"}, false, "",
       {"agy", "--dangerously-skip-permissions", "--output-format", "stream-json", "--model", "gemini-3", "-p", P}},
      {"agy interactive edits", {.provider = "antigravity", .prompt = P, .permission = "edits"}, false, "",
       {"agy", "--mode", "accept-edits", "-i", P}},
      {"chat claude", {.provider = "claude", .prompt = P}, true, "T1",
       {"claude", "-p", "--output-format", "stream-json", "--verbose", "--resume", "T1",
        "--dangerously-skip-permissions", "--", P}},
      {"chat codex plan", {.provider = "codex", .prompt = P, .permission = "plan"}, true, "T1",
       {"codex", "exec", "resume", "--json", "T1", "-c", "sandbox_mode=\"read-only\"", "--", P}},
      {"chat agy model", {.provider = "antigravity", .prompt = P, .model = "gemini-3"}, true, "T1",
       {"agy", "--output-format", "stream-json", "--conversation", "T1", "--dangerously-skip-permissions",
        "--model", "gemini-3", "-p", P}},
      {"shell with zsh", {.provider = "shell"}, false, "", {"zsh", "-l"}},
      // Beyond the examples: where the skip flag and the board's arguments go.
      {"codex headless skip flag after exec", {.provider = "codex", .mode = "headless", .prompt = P}, false, "",
       {"codex", "exec", "--dangerously-bypass-approvals-and-sandbox", "--json", "--", P}},
      {"headless board run", {.provider = "claude", .mode = "headless", .prompt = P, .permission = "edits",
                              .extra = {"--mcp-config", "{}"}}, false, "",
       {"claude", "-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits",
        "--mcp-config", "{}", "--", P}},
      {"bypass mode puts the flag once", {.provider = "claude", .prompt = P, .permission = "bypass"}, false, "",
       {"claude", "--dangerously-skip-permissions", "--", P}},
      {"teammate keeps its own line", {.provider = "claude", .prompt = P, .own = {"sh", "-c", "run"}}, false, "",
       {"sh", "-c", "run"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Args> got = row.chat
        ? chatTurnArgv(row.req.provider, row.req.permission, row.req.model, row.req.prompt, row.thread)
        : sessionArgv(row.req, sh);
    // An ASSERT ends the whole test, so later rows do not run; going on would dereference a result
    // that holds an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
  // A thread only resumes headless runs.
  EXPECT_EQ(*baseArgv("codex", "interactive", P, "T1", sh), (Args{"codex", "--", P}));
}

// One mode name maps to a different spelling for each provider: "edits" is acceptEdits for claude,
// accept-edits for antigravity, and refused for codex. The provider itself is not checked here, so
// "nobody" with no mode and no model simply gets an empty list.
TEST(Cmdline, PermissionModesAndModels) {
  struct Case {
    const char* provider;
    const char* mode;
    const char* model;
    std::optional<Args> want;  // nullopt: refused with error
    const char* error = "";
  };
  // One letter and 99 digits make 100 characters, the longest name accepted. The cases hold a
  // pointer into this string, so it must not change while they are in use.
  const std::string model100 = "m" + std::string(99, '9');
  // Dot, slash and dash are allowed inside a model name but not as its first character; a leading
  // dash would read as an option. The "opus\n" case makes sure a trailing newline is not
  // overlooked by the pattern.
  const Case cases[] = {
      {"claude", "auto", "", Args{"--permission-mode", "auto"}},
      {"claude", "edits", "", Args{"--permission-mode", "acceptEdits"}},
      {"claude", "plan", "", Args{"--permission-mode", "plan"}},
      {"claude", "bypass", "", Args{"--dangerously-skip-permissions"}},
      {"codex", "auto", "", Args{"-c", "sandbox_mode=\"workspace-write\""}},
      {"codex", "plan", "", Args{"-c", "sandbox_mode=\"read-only\""}},
      {"codex", "bypass", "", Args{"--dangerously-bypass-approvals-and-sandbox"}},
      {"antigravity", "auto", "", Args{"--mode", "auto"}},
      {"antigravity", "edits", "", Args{"--mode", "accept-edits"}},
      {"antigravity", "plan", "", Args{"--mode", "plan"}},
      {"antigravity", "bypass", "", Args{"--dangerously-skip-permissions"}},
      {"codex", "edits", "", std::nullopt, "bad request: codex has no permission mode \"edits\""},
      {"claude", "acceptEdits", "", std::nullopt, "bad request: claude has no permission mode \"acceptEdits\""},
      {"shell", "bypass", "", std::nullopt, "bad request: shell has no permission mode \"bypass\""},
      {"shell", "auto", "", std::nullopt, "bad request: shell has no permission mode \"auto\""},
      {"nobody", "", "", Args{}},
      {"shell", "", "", Args{}},
      {"codex", "", "o3", Args{"--model", "o3"}},
      {"claude", "", "opus", Args{"--model", "opus"}},
      {"claude", "", "us.anthropic/claude-x:1[1m]_v2.0", Args{"--model", "us.anthropic/claude-x:1[1m]_v2.0"}},
      {"claude", "", model100.c_str(), Args{"--model", model100}},
      {"claude", "", "-x", std::nullopt, "bad request: model is at most 100 letters, digits or . _ : / [ ] -"},
      {"claude", "", ".hidden", std::nullopt, "bad request: model is at most 100 letters, digits or . _ : / [ ] -"},
      {"claude", "", "/abs", std::nullopt, "bad request: model is at most 100 letters, digits or . _ : / [ ] -"},
      {"claude", "", "a b", std::nullopt, "bad request: model is at most 100 letters, digits or . _ : / [ ] -"},
      {"claude", "", "opus\n", std::nullopt, "bad request: model is at most 100 letters, digits or . _ : / [ ] -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.mode + " " + c.model);
    auto got = chatArgs(c.provider, c.mode, c.model);
    auto check = CheckPermission(c.provider, c.mode);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The kind of error is checked apart from its text, because callers can tell a bad request
      // by its kind.
      EXPECT_TRUE(base::is(got.error(), ErrBadRequest));
      EXPECT_EQ(got.error().message(), c.error);
    }
    // CheckPermission sees only the mode. With a model given, chatArgs may refuse because of the
    // model, so the two can be compared only when the model is empty.
    if (std::string_view(c.model).empty()) {
      EXPECT_EQ(bool(check), bool(c.want));
    }
  }
  // One character more, 101 in all, is refused.
  EXPECT_FALSE(chatArgs("claude", "", model100 + "9"));

  // This check knows no provider: "edits" is known although codex refuses it. Names are
  // case-sensitive, and a claude flag value such as acceptEdits is not a mode name.
  for (auto [mode, known] : {std::pair{"", true}, {"bypass", true}, {"auto", true}, {"edits", true},
                             {"plan", true}, {"acceptEdits", false}, {"Plan", false}})
    EXPECT_EQ(KnownPermission(mode), known) << mode;
}

// The rows also fix the order of the checks. An empty headless prompt is reported first, even for
// a shell or an unknown provider; next comes a shell given a prompt; an unknown provider comes
// last. "Claude" shows that provider names are case-sensitive.
TEST(Cmdline, RefusedCommandLines) {
  ShellEnv sh{"", "", ""};
  struct Case {
    const char* provider;
    const char* mode;
    const char* prompt;
    const char* error;
  };
  const Case cases[] = {
      {"claude", "headless", "", "bad request: a headless session needs a prompt"},
      {"shell", "headless", "", "bad request: a headless session needs a prompt"},
      {"nobody", "headless", "", "bad request: a headless session needs a prompt"},
      {"shell", "headless", "p", "bad request: shell sessions take no prompt and have no headless mode"},
      {"shell", "interactive", "p", "bad request: shell sessions take no prompt and have no headless mode"},
      {"nobody", "interactive", "", "bad request: unknown provider \"nobody\""},
      {"Claude", "", "", "bad request: unknown provider \"Claude\""},
  };
  for (const auto& c : cases) {
    auto got = argv(c.provider, c.mode, c.prompt, false, sh);
    ASSERT_FALSE(got) << c.provider << " " << c.mode;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(base::is(got.error(), ErrBadRequest));
  }
}

// The order of choice is the shell named in the first field, then zsh if the search path has it,
// then the second field, and /bin/sh when nothing else is left.
TEST(Cmdline, ShellChoice) {
  ZshBin zsh;
  // This folder is never created, so looking for zsh there finds nothing.
  const std::string empty_dir = (zsh.dir / "none").string();
  struct Case {
    ShellEnv sh;
    const char* want;
  } cases[] = {
      {{"/opt/fish", "/bin/bash", zsh.dir.string()}, "/opt/fish"},
      {{"", "/bin/bash", zsh.dir.string()}, "zsh"},
      {{"", "/bin/bash", empty_dir}, "/bin/bash"},
      {{"", "", empty_dir}, "/bin/sh"},
      // Only an absolute search path entry counts: a relative one would
      // depend on the daemon's working folder.
      {{"", "/bin/bash", "."}, "/bin/bash"},
  };
  // A zsh from the search path is given by its bare name, not by the path where it was found.
  // Whatever the choice, -l makes it a login shell.
  for (const auto& c : cases) EXPECT_EQ(shellArgv(c.sh), (Args{c.want, "-l"})) << c.want;
  // The installed program of a shell profile is the chosen shell.
  EXPECT_EQ((*argv("shell", "", "", true, cases[0].sh))[0], "/opt/fish");
}

}  // namespace
}  // namespace kiv::session
