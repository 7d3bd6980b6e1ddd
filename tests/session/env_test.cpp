/*
 * Checks the environments that sessions run in: how one is captured from the user's login shell,
 * how it is adapted for each provider, and how zsh gets its generated start-up folder. The capture
 * tests put a small script in place of the login shell and read both the result and the log.
 * Environments are lists of NAME=value in which the last entry of a name wins, so the tests look
 * at order as well as content. The zsh tests share a fixture that builds a manager over a new
 * event log, and the last of them runs the generated files in a real zsh.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/log.h"
#include "base/process.h"
#include "eventlog/log.h"
#include "session/cmdline.h"
#include "session/env.h"
#include "session/profile.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kiv::session {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using kiv::testing::LogCapture;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using kiv::testing::write_script;

// A login shell: the body runs first, then the daemon's command, as a real
// login shell would after its start-up files.
std::string fakeShell(const TempDir& d, const std::string& body) {
  auto p = d.path / "loginsh";
  // The script first saves its arguments, one per line, and then runs the body. The daemon's
  // command is the fourth argument, after -l, -i and -c, which is why the bodies run "$4".
  write_script(p,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"" + (d.path / "args").string() + "\"\n" + body);
  return p.string();
}

// PATH and SECRET_TOKEN are here to be kept out: the tests check that neither reaches the result.
// An empty shell leaves SHELL unset instead of setting it to nothing.
Env daemonEnv(const std::string& shell, const TempDir& d) {
  Env env{"HOME=" + d.str(), "PATH=/daemon/only:/usr/bin:/bin", "SECRET_TOKEN=xyz", "LC_ALL=C.UTF-8",
          "LANG=C.UTF-8", "USER=someone"};
  if (!shell.empty()) env.push_back("SHELL=" + shell);
  return env;
}

TEST(LoginEnv, CapturesTheEnvironmentAfterTheMarker) {
  TempDir d;
  // The start-up output stops in the middle of a line, so the newline that the command prints
  // before its marker is what puts the marker on a line of its own.
  std::string sh = fakeShell(d,
                             "echo 'Welcome, banner from .zprofile'\n"
                             "printf 'no newline at the end'\n"
                             "export MULTI='line one\nline two'\n"
                             "export PATH=/login/bin:/usr/bin:/bin\n"
                             "export FROM_LOGIN=yes\n"
                             "exec /bin/sh -c \"$4\"\n");
  LogCapture log;
  Env env = loginEnv(daemonEnv(sh, d), std::chrono::seconds(10));

  // Pins the command word for word. The \\n stays a backslash and an n in the argument; the
  // shell's own printf turns it into a newline.
  EXPECT_EQ(read_file(d.path / "args"),
            "-l\n-i\n-c\nprintf '\\n__KIV_ENV__\\n'; /usr/bin/env -0\n");
  // The value holds a newline, so entries can't be split by line; env -0 ends each with a zero
  // byte instead.
  EXPECT_EQ(envValue(env, "MULTI"), "line one\nline two");
  EXPECT_EQ(envValue(env, "PATH"), "/login/bin:/usr/bin:/bin");
  EXPECT_EQ(envValue(env, "FROM_LOGIN"), "yes");
  EXPECT_EQ(envValue(env, "HOME"), d.str());
  EXPECT_EQ(envValue(env, "LC_ALL"), "C.UTF-8");
  // Only the minimal set reaches the shell: not the daemon's PATH, nor anything else.
  EXPECT_EQ(envValue(env, "SECRET_TOKEN"), "");
  for (const auto& e : env) {
    EXPECT_THAT(e, Not(HasSubstr("banner")));
    EXPECT_THAT(e, Not(HasSubstr("/daemon/only")));
  }
  // A capture that works logs nothing.
  EXPECT_EQ(log.text(), "");
}

// A capture is used whole or not at all. Exit status 1 discards it even though everything was
// printed, and the hanging shell's PARTIAL=1 after the marker must not appear in the result.
// Without the marker, even exit status 0 counts as a failure.
TEST(LoginEnv, FallsBackToTheMinimalEnvironment) {
  using std::chrono::milliseconds;
  // Only the shell that truly hangs meets its limit; the others end on their
  // own, however long a busy machine takes to start them.
  struct Case {
    const char* name;
    std::string body;
    // A piece of the cause in the log line; "(<nil>)" means the shell itself ended without an
    // error.
    const char* logged;
    milliseconds limit;
  } cases[] = {
      {"no marker", "echo just talking; exit 0\n", "(<nil>)", std::chrono::minutes(2)},
      {"exit 1 after the marker", "/bin/sh -c \"$4\"; exit 1\n", "(exit status 1)", std::chrono::minutes(2)},
      {"hangs past the limit", "printf '\\n__KIV_ENV__\\nPARTIAL=1\\0'; exec sleep 600\n",
       "(killed at its", milliseconds(500)},
      {"shell that is not there", "", "No such file or directory", std::chrono::minutes(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // An empty body stands for a shell path where no file exists.
    std::string sh = c.body.empty() ? (d.path / "missing-shell").string() : fakeShell(d, c.body);
    LogCapture log;
    Env env = loginEnv(daemonEnv(sh, d), c.limit);
    // The fallback keeps the named variables in the daemon's order and adds a fixed PATH at the
    // end. The exact list also proves that the daemon's own PATH and SECRET_TOKEN are left out.
    EXPECT_THAT(env, ElementsAre("HOME=" + d.str(), "LC_ALL=C.UTF-8", "LANG=C.UTF-8", "USER=someone",
                                 "SHELL=" + sh, std::string(kFallbackPath)));
    EXPECT_THAT(log.text(), HasSubstr("login shell environment capture failed "));
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    EXPECT_THAT(log.text(), HasSubstr("using a minimal environment"));
  }
}

TEST(LoginEnv, WithoutShellRunsBinShAsALoginShell) {
  TempDir d;
  // sh reads .profile only when started as a login shell, so this variable shows how it was
  // started.
  write_file(d.path / ".profile", "export FROM_PROFILE=read\n");
  Env env = loginEnv(daemonEnv("", d), std::chrono::seconds(10));
  EXPECT_EQ(envValue(env, "FROM_PROFILE"), "read");
}

TEST(ChildEnv, AppendsOverTheBaseAndDropsClaudeCode) {
  // TERM, PWD and CODEX_HOME hold old values that must lose to later entries, while CLAUDECODE
  // must disappear altogether.
  const Env base{"HOME=/home/u", "CLAUDECODE=1", "TERM=dumb", "PWD=/somewhere", "CODEX_HOME=/old",
                 "PATH=/usr/bin"};
  struct Case {
    const char* provider;
    const char* config_dir;
    const char* var;  // the variable that must point at config_dir
  } cases[] = {
      {"claude", "/cfg/c", "CLAUDE_CONFIG_DIR"},
      {"codex", "/cfg/x", "CODEX_HOME"},
      {"antigravity", "/cfg/a", "HOME"},
      {"shell", "/cfg/s", "HOME"},
      {"codex", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.config_dir);
    Env env = childEnvFrom(base, "/work/repo", c.provider, c.config_dir);
    // What the process sees: the runner keeps the last entry of each name.
    Env seen = base::dedup_env(env);
    for (const auto& e : seen) EXPECT_FALSE(e.starts_with("CLAUDECODE=")) << e;
    EXPECT_EQ(envValue(seen, "TERM"), "xterm-256color");
    EXPECT_EQ(envValue(seen, "PWD"), "/work/repo");
    EXPECT_EQ(envValue(seen, "PATH"), "/usr/bin");
    if (c.var) {
      EXPECT_EQ(envValue(seen, c.var), c.config_dir);
      // The provider's variable comes last, so it wins over the base and over the other entries
      // added.
      EXPECT_EQ(env.back(), std::string(c.var) + "=" + c.config_dir);
    } else {
      // An empty config_dir adds no variable, so the value from the base stays in force.
      EXPECT_EQ(envValue(seen, "CODEX_HOME"), "/old");
    }
    // For these two the folder has a variable of its own and HOME stays the user's; antigravity
    // and shell move HOME itself.
    if (std::string_view(c.provider) == "codex" || std::string_view(c.provider) == "claude") {
      EXPECT_EQ(envValue(seen, "HOME"), "/home/u");
    }
    // The base is only appended to.
    EXPECT_EQ(env[0], "HOME=/home/u");
    // TERM=dumb has moved from third place to second because CLAUDECODE was taken out. The old
    // TERM stays where it was, and the new one is appended.
    EXPECT_EQ(env[1], "TERM=dumb");
  }
  Env none = childEnvFrom({}, "", "claude", "");
  // With no PATH in the base the fallback is used; substr(5) cuts off its leading "PATH=".
  EXPECT_EQ(envValue(none, "PATH"), std::string(kFallbackPath).substr(5));
  EXPECT_EQ(none.back(), "PWD=");
}

TEST(ChildEnv, ValuesAndSearchPaths) {
  // The last PATH wins, a bare "PATH" without an equals sign is no entry, and PATHX must not match
  // by prefix. An empty value and a missing name both read as an empty string.
  const Env env{"PATH=/a", "PATHX=/x", "PATH", "EMPTY=", "PATH=/b:/c"};
  EXPECT_EQ(envValue(env, "PATH"), "/b:/c");
  EXPECT_EQ(envValue(env, "PATHX"), "/x");
  EXPECT_EQ(envValue(env, "PAT"), "");
  EXPECT_EQ(envValue(env, "EMPTY"), "");
  EXPECT_EQ(envValue(env, "MISSING"), "");

  // Relative parts, empty ones and "." are dropped, which leaves the two absolute folders. The
  // later empty "PATH=" is passed over here, whereas envValue would return its empty value.
  EXPECT_EQ(loginPath({"PATH=/usr/bin:bin::.:/opt/x/bin:", "PATH="}), "/usr/bin:/opt/x/bin");
  EXPECT_EQ(loginPath({"HOME=/h"}), "");
}

// The manager's zsh folders, on a manager over a fresh event log.
struct ManagerFixture : ::testing::Test {
  // Members are destroyed in reverse order: the manager first, then the log it was built on, and
  // the folder with both their files last. Keep this order.
  TempDir dir;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<Manager> m;
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use m without
    // checking it.
    auto l = eventlog::Log::Open((dir.path / "events.db").string());
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
    auto mm = NewManager(*log, (dir.path / "data").string());
    ASSERT_TRUE(mm) << mm.error().message();
    m = std::move(*mm);
  }
};

using ZshEnv = ManagerFixture;

TEST_F(ZshEnv, OhMyZshChoiceIsCheckedAndWritesItsFolder) {
  // Of the two homes only omz-home has Oh My Zsh; an empty oh-my-zsh.sh is enough to count as
  // installed.
  fs::path home = dir.path / "home";
  fs::path omz_home = dir.path / "omz-home";
  write_file(omz_home / ".oh-my-zsh" / "oh-my-zsh.sh", "");
  fs::create_directories(home);
  struct Case {
    const char* name;
    // The program is judged by its file name: /usr/local/bin/zsh passes, while /bin/zsh5 is
    // refused although it begins with zsh.
    Args argv;
    const char* provider;
    bool with;
    fs::path home;
    const char* error;  // empty: accepted
  } cases[] = {
      {"zsh without", {"zsh", "-l"}, "shell", false, omz_home, ""},
      {"zsh path with", {"/usr/local/bin/zsh", "-l"}, "shell", true, omz_home, ""},
      {"with but not installed", {"zsh", "-l"}, "shell", true, home,
       "bad request: Oh My Zsh is not installed on this host (no ~/.oh-my-zsh)"},
      {"claude session", {"claude"}, "claude", false, omz_home,
       "bad request: oh_my_zsh only applies to zsh shell sessions"},
      {"bash shell", {"/bin/bash", "-l"}, "shell", false, omz_home,
       "bad request: oh_my_zsh only applies to zsh shell sessions"},
      {"zsh-like name", {"/bin/zsh5", "-l"}, "shell", false, omz_home,
       "bad request: oh_my_zsh only applies to zsh shell sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME appended last is the shell's home (a shell profile's folder).
    Env env{"HOME=/elsewhere", "HOME=" + c.home.string()};
    auto got = m->ohMyZshEnv(env, c.argv, c.provider, c.with);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), ErrBadRequest));
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Each choice has a folder of its own, so writing one doesn't replace the .zshrc of the other.
    std::string want = m->DataDir() + "/zsh/" + (c.with ? "with-oh-my-zsh" : "without-oh-my-zsh");
    EXPECT_EQ(got->back(), "ZDOTDIR=" + want);
    // Exactly one entry is added, and both HOME entries stay in the list.
    EXPECT_EQ(got->size(), env.size() + 1);
    EXPECT_EQ(read_file(fs::path(want) / ".zshrc"), zshrcText(c.with));
  }
}

TEST_F(ZshEnv, StartupFilesAreRewrittenInPlace) {
  auto dirp = m->zdotdir(false);
  ASSERT_TRUE(dirp) << dirp.error().message();
  fs::path d = *dirp;
  EXPECT_EQ(d, fs::path(m->DataDir()) / "zsh" / "without-oh-my-zsh");
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  // The folder and its parent are open to their owner only, and the files inside get 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fs::path(m->DataDir()) / "zsh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {".zshenv", ".zprofile", ".zshrc"}) {
    ASSERT_EQ(::stat((d / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // These lengths pin the generated text to the byte; a change to either text, even to a space,
  // needs a new number here.
  EXPECT_EQ(zshrcText(true).size(), 395u);
  EXPECT_EQ(zshrcText(false).size(), 437u);

  // A user's edit does not survive the next start; a changed mode does.
  write_file(d / ".zshrc", "# mine, and much longer than the generated file would ever be ...........\n"
                          + std::string(1000, '#'));
  // Owner read and write plus group read is 0640, a mode the generator would not choose itself, so
  // it can be recognised afterwards.
  fs::permissions(d / ".zshrc", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(m->zdotdir(false));
  // The edited file was longer than the generated one, so equality also shows that no old tail is
  // left behind.
  EXPECT_EQ(read_file(d / ".zshrc"), zshrcText(false));
  ASSERT_EQ(::stat((d / ".zshrc").c_str(), &st), 0);
  // The mode survives because the existing file is written again; a new file put in its place
  // would have 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Runs the generated start-up files in a real zsh, against a home with its
// own zsh files and a stand-in Oh My Zsh.
TEST_F(ZshEnv, GeneratedStartupLoadsTheUsersFilesAndOhMyZshOnce) {
  auto zsh = base::look_path("zsh", "/usr/bin:/bin:/usr/local/bin");
  if (!zsh) GTEST_SKIP() << "no zsh on this machine";
  fs::path home = dir.path / "home";
  // Each of the user's files prints a line of its own, so the output shows which ones ran and how
  // often.
  write_file(home / ".zshenv", "print -r -- user-zshenv\n");
  write_file(home / ".zprofile", "print -r -- user-zprofile\n");
  write_file(home / ".zlogin", "print -r -- user-zlogin\n");
  // Prints the plugins and theme as they stand at the moment of loading, which tells the defaults
  // (git, robbyrussell) from the user's own choice (docker, no theme).
  write_file(home / ".oh-my-zsh" / "oh-my-zsh.sh",
            "print -r -- \"omz-loaded plugins=${plugins[*]} theme=$ZSH_THEME\"\nomz() { :; }\n");
  // Entries of want must each appear exactly once as a full line; those of not_want may not appear
  // even as part of one. In the last case both source and "." try to load Oh My Zsh and must have
  // no effect, while .zshrc.local is still read, and source must be the builtin once start-up is
  // over.
  struct Case {
    const char* name;
    bool with;
    std::string user_rc;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {"with, user rc without omz", true, "print -r -- user-zshrc\n",
       {"user-zshenv", "user-zprofile", "user-zshrc", "omz-loaded plugins=git theme=robbyrussell",
        "user-zlogin", "zdotdir=unset", "histfile=" + (home / ".zsh_history").string()},
       {}},
      {"with, user rc loads omz itself", true,
       "plugins=(docker)\nsource $HOME/.oh-my-zsh/oh-my-zsh.sh\nprint -r -- user-zshrc\n",
       {"omz-loaded plugins=docker theme=", "user-zshrc", "zdotdir=unset"},
       {}},
      {"without, user rc loads omz", false,
       "plugins=(docker)\nsource $HOME/.oh-my-zsh/oh-my-zsh.sh\n. $HOME/.oh-my-zsh/oh-my-zsh.sh\n"
       "source $HOME/.zshrc.local\nprint -r -- user-zshrc\n",
       {"user-zshenv", "user-zshrc", "local-rc", "user-zlogin", "zdotdir=unset", "prompt=%F{cyan}%1~%f %# ",
        "source-is=builtin"},
       {"omz-loaded"}},
  };
  write_file(home / ".zshrc.local", "print -r -- local-rc\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home / ".zshrc", c.user_rc);
    auto zdot = m->zdotdir(c.with);
    ASSERT_TRUE(zdot);
    base::RunSpec spec;
    // A login and interactive zsh reads .zshenv, .zprofile, .zshrc and .zlogin in that order, then
    // runs the command, which prints the state they leave. ${ZDOTDIR-unset} prints "unset" only if
    // the variable is gone, not if it is merely empty.
    spec.argv = {*zsh, "-l", "-i", "-c",
                 "print -r -- zdotdir=${ZDOTDIR-unset}; print -r -- histfile=$HISTFILE; "
                 "print -r -- \"prompt=$PROMPT\"; print -r -- source-is=$(whence -w source | cut -d' ' -f2)"};
    // HISTFILE starts out inside the generated folder; the first case expects start-up to have
    // moved it to the user's home.
    spec.env = {"HOME=" + home.string(), "ZDOTDIR=" + *zdot, "PATH=/usr/bin:/bin",
                "HISTFILE=" + *zdot + "/.zsh_history", "TERM=dumb"};
    spec.detach = base::Detach::Session;
    spec.timeout = std::chrono::seconds(20);
    auto r = base::run(spec);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->ok()) << r->out << r->err;
    std::vector<std::string> lines;
    std::stringstream ss(r->out);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    for (const auto& w : c.want) EXPECT_EQ(std::count(lines.begin(), lines.end(), w), 1) << w << "\n" << r->out;
    // Counts by prefix, so a second load with other plugins or another theme is caught too; the
    // full-line check above would miss it.
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("omz-loaded"); }),
              1);
    for (const auto& w : c.not_want) EXPECT_THAT(r->out, Not(HasSubstr(w)));
  }
}

}  // namespace
}  // namespace kiv::session
