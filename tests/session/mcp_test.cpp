/*
 * Checks how the MCP servers of a profile are read from the agent's own configuration file and
 * changed by running the agent's own program. mcpStateIn is tried alone on handwritten files.
 * SetMCPServer runs against a shell script installed as claude and codex, which logs each run and
 * rewrites the configuration file. Test and script talk through one folder: the test sets the mode
 * before a call, the script adds to its records, and calls() reads and clears the list of runs, so
 * that each check sees only the runs since the one before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "eventlog/log.h"
#include "session/mcp.h"
#include "session/profile.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::session {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using kiv::testing::write_script;

// The environment decides which file is read: an empty CLAUDE_CONFIG_DIR counts as not set, and of
// two HOME entries the last one wins. A file that is absent or unreadable as configuration gives
// "missing", not an error.
TEST(McpState, ReadsEachAgentsOwnFile) {
  TempDir d;
  const std::string home = (d.path / "home").string();
  const std::string cfg = (d.path / "cfg").string();
  struct Case {
    const char* name;
    const char* provider;
    Env env;
    std::string file;  // relative to d, empty: no file written
    std::string content;
    const char* state;
    // Sorted, and without kiv, whose presence is told by the state. Names that are none of kiv,
    // github and linear, such as Kiv or kivd, are not reported at all.
    std::vector<std::string> servers;
  } cases[] = {
      {"claude config folder, key in other case", "claude", {"HOME=" + home, "CLAUDE_CONFIG_DIR=" + cfg},
       "cfg/.claude.json", R"({"MCPSERVERS":{"linear":{},"kiv":{"command":"kivd"},"github":{}}})",
       "registered", {"github", "linear"}},
      {"claude without a file yet", "claude", {"HOME=" + home}, "", "", "missing", {}},
      {"claude in home, server name case matters", "claude", {"HOME=" + home, "CLAUDE_CONFIG_DIR="},
       "home/.claude.json", R"({"mcpServers":{"Kiv":{},"github":{}}})", "missing", {"github"}},
      {"claude servers not an object", "claude", {"HOME=" + home}, "home/.claude.json",
       R"({"mcpServers":["kiv"]})", "missing", {}},
      {"claude file that is not JSON", "claude", {"HOME=" + home}, "home/.claude.json", "{kiv", "missing", {}},
      {"codex home, indented header", "codex", {"HOME=" + home, "CODEX_HOME=" + cfg}, "cfg/config.toml",
       "model = \"o3\"\n  [mcp_servers.kiv]  \ncommand = \"kivd\"\n[mcp_servers.github] # mine\n"
       "\t[mcp_servers.linear]\r\n",
       "registered", {"linear"}},
      {"codex default folder", "codex", {"HOME=" + home}, "home/.codex/config.toml",
       "[mcp_servers.kivd]\n[mcp_servers.github]\n", "missing", {"github"}},
      {"antigravity, last HOME wins", "antigravity", {"HOME=/nowhere", "HOME=" + home},
       "home/.gemini/config/mcp_config.json", R"({"mcpServers":{"kiv":{}}})", "registered", {}},
      {"shell", "shell", {"HOME=" + home}, "", "", "unsupported", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so a case without a file really finds none. Removing a
    // folder that does not exist is no error.
    fs::remove_all(d.path / "home");
    fs::remove_all(d.path / "cfg");
    if (!c.file.empty()) write_file(d.path / c.file, c.content);
    McpState st = mcpStateIn(c.provider, c.env);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.servers, c.servers);
  }
}

// A fake agent program: records its arguments, folder and configuration
// variables, then acts as the file "mode" says: "" keeps a list of servers
// in the agent's configuration file as the real program would, "fail" exits 1
// with a message, "silent" exits 1 without one, "noop" succeeds without
// writing, "hang" never ends,
// "orphan" writes and leaves a child holding the output pipe.
constexpr const char* kFakeAgent = R"SH(#!/bin/sh
me=$(basename "$0")
{ printf '%s' "$me"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$FAKE_DIR/argv"
printf 'pwd=%s cfg=%s codex=%s home=%s term=%s\n' "$(pwd)" "$CLAUDE_CONFIG_DIR" "$CODEX_HOME" "$HOME" "$TERM" >> "$FAKE_DIR/env"
mode=$(cat "$FAKE_DIR/mode" 2>/dev/null)
case "$mode" in
  fail) echo "  boom: not logged in"; echo "try /login  " >&2; exit 1 ;;
  silent) exit 1 ;;
  hang) exec sleep 30 ;;
  noop) exit 0 ;;
esac
shift
verb=$1; shift
while [ $# -gt 0 ]; do case "$1" in --*) shift 2 ;; *) break ;; esac; done
name=$1
case "$me" in
  claude) dir=${CLAUDE_CONFIG_DIR:-$HOME}; file=$dir/.claude.json ;;
  codex) dir=${CODEX_HOME:-$HOME/.codex}; file=$dir/config.toml ;;
  agy) dir=$HOME/.gemini/config; file=$dir/mcp_config.json ;;
esac
mkdir -p "$dir"
names=$file.names
touch "$names"
if [ "$verb" = add ]; then echo "$name" >> "$names"; else grep -vx "$name" "$names" > "$names.tmp"; mv "$names.tmp" "$names"; fi
if [ "$me" = codex ]; then
  : > "$file"; while read -r n; do printf '[mcp_servers.%s]\ncommand = "x"\n' "$n" >> "$file"; done < "$names"
else
  printf '{"mcpServers":{' > "$file"; sep=; while read -r n; do printf '%s"%s":{}' "$sep" "$n" >> "$file"; sep=,; done < "$names"; printf '}}' >> "$file"
fi
if [ "$mode" = orphan ]; then sleep 20 & echo $! > "$FAKE_DIR/orphan.pid"; fi
echo done
)SH";

// Members are destroyed in reverse order: the manager first, then the log it uses, then the folder
// with the files of both.
struct Registration : ::testing::Test {
  TempDir dir;
  fs::path fake;  // the fakes' records
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<Manager> m;

  void SetUp() override {
    fake = dir.path / "fake";
    fs::create_directories(fake);
    fs::create_directories(dir.path / "home");
    for (const char* name : {"claude", "codex"}) {  // no agy: it is "not installed"
      write_script(dir.path / "bin" / name, kFakeAgent);
    }
    auto l = eventlog::Log::Open((dir.path / "events.db").string());
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
    auto mm = NewManager(*log, (dir.path / "data").string());
    ASSERT_TRUE(mm) << mm.error().message();
    m = std::move(*mm);
    // The agent is run with this folder as its working directory, so it has to exist before the
    // first call.
    fs::create_directories(m->DataDir());
    // The fakes can be found only here, because the PATH in BaseEnv names just the system folders.
    m->LoginPath = (dir.path / "bin").string();
    // FAKE_DIR tells the script where to keep its records. TERM is set to dumb so that a test can
    // see it replaced for the agent's run.
    m->BaseEnv = {"HOME=" + home(), "PATH=/usr/bin:/bin", "FAKE_DIR=" + fake.string(), "TERM=dumb"};
    // These words must come back unchanged after the "--" of a kiv registration.
    m->MCPCommand = {"/opt/kiv/kivd", "mcp", "--data-dir", "/d"};
  }
  std::string home() const { return (dir.path / "home").string(); }
  // Stays in force until the next call. Without the file the script acts as for an empty mode.
  void mode(const std::string& m) { write_file(fake / "mode", m); }
  // One entry for each run of a fake since the last call. The record is deleted after reading, so
  // calling this also serves to forget earlier runs.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::stringstream ss(read_file(fake / "argv"));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    fs::remove(fake / "argv");
    return out;
  }
  // On failure the request itself comes back, so callers always have a profile to hold.
  Profile add(std::string id, std::string provider, std::string config_dir = "") {
    Profile p;
    p.ID = std::move(id);
    p.Provider = std::move(provider);
    p.ConfigDir = std::move(config_dir);
    auto r = m->CreateProfile(p);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : p;
  }
};

TEST_F(Registration, RegistersThroughTheAgentsOwnCommand) {
  const std::string cfg = (dir.path / "cfgs" / "work").string();
  add("work", "claude", cfg);

  auto p = m->SetMCPServer("work", "kiv", true);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->MCP, "registered");
  // Nothing was registered yet, so there is a single run with no removal before it.
  EXPECT_THAT(calls(), ElementsAre("claude mcp add --scope user kiv -- /opt/kiv/kivd mcp --data-dir /d"));
  // The agent ran in the data folder, under the profile's configuration.
  EXPECT_EQ(read_file(fake / "env"),
            "pwd=" + m->DataDir() + " cfg=" + cfg + " codex= home=" + home() + " term=xterm-256color\n");
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The folder did not exist. The script's own mkdir would follow the umask, commonly giving 0755,
  // so 0700 shows that the manager made the folder before running the agent.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Registering again replaces the entry; the profile lists show it.
  ASSERT_TRUE(m->SetMCPServer("work", "kiv", true));
  // The file already lists kiv, so a removal comes before the new registration.
  EXPECT_THAT(calls(), ElementsAre("claude mcp remove --scope user kiv",
                                   "claude mcp add --scope user kiv -- /opt/kiv/kivd mcp --data-dir /d"));
  p = m->SetMCPServer("work", "github", true);
  ASSERT_TRUE(p);
  EXPECT_THAT(calls(), ElementsAre("claude mcp add --transport http --scope user github "
                                   "https://api.githubcopilot.com/mcp/"));
  // Adding a second server must leave the first in place: kiv shows in the state, github in the
  // list.
  EXPECT_EQ(p->MCP, "registered");
  EXPECT_THAT(p->MCPServers, ElementsAre("github"));

  // Removing what is not there runs nothing.
  p = m->SetMCPServer("work", "linear", false);
  ASSERT_TRUE(p);
  // The configuration file is looked at first, and linear is not in it, so the request succeeds
  // without starting the agent.
  EXPECT_TRUE(calls().empty());
  p = m->SetMCPServer("work", "kiv", false);
  ASSERT_TRUE(p);
  EXPECT_THAT(calls(), ElementsAre("claude mcp remove --scope user kiv"));
  EXPECT_EQ(p->MCP, "missing");
  EXPECT_THAT(p->MCPServers, ElementsAre("github"));
}

TEST_F(Registration, HostedServersOfCodex) {
  // This profile exists without a call to add(), as do claude, shell and antigravity in the tests
  // below.
  auto p = m->SetMCPServer("codex", "github", true);
  ASSERT_TRUE(p) << p.error().message();
  p = m->SetMCPServer("codex", "linear", true);
  ASSERT_TRUE(p) << p.error().message();
  // For github the command carries the name of an environment variable, not a token.
  EXPECT_THAT(calls(), ElementsAre("codex mcp add github --url https://api.githubcopilot.com/mcp/ "
                                   "--bearer-token-env-var GITHUB_PAT_TOKEN",
                                   "codex mcp add linear --url https://mcp.linear.app/mcp"));
  EXPECT_THAT(p->MCPServers, ElementsAre("github", "linear"));
  // The two hosted servers do not count as the daemon's own registration.
  EXPECT_EQ(p->MCP, "missing");
  EXPECT_THAT(read_file(dir.path / "home" / ".codex" / "config.toml"), HasSubstr("[mcp_servers.linear]"));
}

TEST_F(Registration, Refusals) {
  // A profile whose ID says nothing about its provider, to show that the refusal goes by the
  // provider.
  add("odd", "shell");
  struct Case {
    const char* id;
    const char* server;
    bool enabled;
    const char* error;
    const base::Sentinel* sentinel;
  } cases[] = {
      {"claude", "slack", true, "bad request: server must be kiv, github or linear", &ErrBadRequest},
      {"claude", "KIV", true, "bad request: server must be kiv, github or linear", &ErrBadRequest},
      {"ghost", "kiv", true, "profile not found: \"ghost\"", &ErrProfileNotFound},
      {"shell", "kiv", true, "bad request: shell profiles have no MCP config", &ErrBadRequest},
      {"odd", "github", false, "bad request: shell profiles have no MCP config", &ErrBadRequest},
      {"antigravity", "kiv", true, "bad request: agy is not installed (not on the login-shell PATH)",
       &ErrBadRequest},
  };
  for (const auto& c : cases) {
    auto r = m->SetMCPServer(c.id, c.server, c.enabled);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(base::is(r.error(), *c.sentinel)) << c.error;
  }
  // From here on the daemon has no command to register. That is not the caller's mistake, so the
  // error must carry no sentinel, unlike the refusals above.
  m->MCPCommand.clear();
  auto r = m->SetMCPServer("claude", "kiv", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon has no MCP command configured");
  EXPECT_EQ(r.error().sentinel(), nullptr);
  // Without a command the daemon's own server can still be removed.
  EXPECT_TRUE(m->SetMCPServer("claude", "kiv", false));
  // Covers the whole test: each refusal came before any program was started, and the last removal
  // had nothing to remove.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Registration, AgentFailures) {
  mode("fail");
  auto r = m->SetMCPServer("claude", "kiv", true);
  ASSERT_FALSE(r);
  // The script writes one line to its standard output and one to its standard error. Both end up
  // in the message, with the leading spaces of the first and the trailing spaces of the second
  // trimmed.
  EXPECT_EQ(r.error().message(), "claude mcp add: exit status 1: boom: not logged in\ntry /login");

  // Nothing written: the failure ends with how the program ended.
  mode("silent");
  r = m->SetMCPServer("claude", "kiv", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude mcp add: exit status 1");

  // The agent says it worked but its file does not show it.
  mode("noop");
  r = m->SetMCPServer("claude", "kiv", true);
  ASSERT_FALSE(r);
  // Exit status 0 is not taken as proof. The file is read again after the run, and here it was
  // never written.
  EXPECT_EQ(r.error().message(),
            "claude mcp add kiv succeeded but " + home() + "/.claude.json disagrees");

  // A failed removal before a registration is ignored; one on its own is not.
  mode("");
  // Puts a real entry in the file. Without it the removal below would find nothing to do and
  // succeed without running the agent.
  ASSERT_TRUE(m->SetMCPServer("claude", "kiv", true));
  mode("fail");
  r = m->SetMCPServer("claude", "kiv", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("claude mcp remove: exit status 1: "));
  // Drops the runs recorded so far, so the count below covers only the next request.
  calls();
  r = m->SetMCPServer("claude", "kiv", true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("claude mcp add: exit status 1"));
  // The removal failed and the registration was still tried, which makes two runs.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Registration, CommandsEndAtTheirLimit) {
  // Far below the 30 seconds the script sleeps in this mode, so only the limit can end the run.
  m->MCPTimeout = std::chrono::milliseconds(300);
  mode("hang");
  auto r = m->SetMCPServer("claude", "kiv", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude mcp add: killed at its 300ms limit");

  // A child left holding the output pipe does not keep the call waiting.
  m->MCPTimeout = std::chrono::seconds(15);
  mode("orphan");
  auto p = m->SetMCPServer("claude", "kiv", true);
  std::ifstream pidf(fake / "orphan.pid");
  pid_t orphan = 0;
  // Done before the result is checked, so a failed check does not leave the child behind. The test
  // for more than 1 matters because kill takes 0 and negative numbers as whole groups of
  // processes.
  if (pidf >> orphan && orphan > 1) ::kill(orphan, SIGKILL);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->MCP, "registered");
}

TEST_F(Registration, NulInTheConfigurationFolderIsABadRequest) {
  // The folder the path would name if it were cut at the NUL.
  const fs::path cut = dir.path / "cut";
  Profile p;
  p.ID = "nul";
  p.Provider = "claude";
  // The explicit length of 6 keeps the NUL and the five characters after it. Without it the text
  // would end at the NUL and add nothing.
  p.ConfigDir = cut.string() + std::string("\0x/etc", 6);
  auto made = m->CreateProfile(p);
  // Creating the profile accepts such a folder; the refusal comes when a server is to be set.
  ASSERT_TRUE(made) << made.error().message();
  auto r = m->SetMCPServer("nul", "kiv", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrBadRequest));
  EXPECT_TRUE(calls().empty());
  // No folder may be made at the shortened path either, so the check has to come before the folder
  // is created.
  EXPECT_FALSE(fs::exists(cut));
  // Its state is read from no file at all, not from the path cut at the NUL.
  write_file(cut, R"({"mcpServers":{"kiv":{}}})");
  // The path of the configuration file begins with the folder, so cut at the NUL it would be
  // exactly the file just written, and the state would read "registered".
  EXPECT_EQ(m->profile("nul")->MCP, "missing");
}

}  // namespace
}  // namespace kiv::session
