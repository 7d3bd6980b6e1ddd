// Agent teams: the emulated tmux window of a claude lead, its teammates as
// sessions on real terminals, and the team environment.
#include <sys/stat.h>

#include <thread>

#include "eventlog/types.h"
#include "session/env.h"
#include "session/git.h"
#include "session/teams.h"
#include "term_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session {
namespace {

using namespace testing_term;

TEST(TmuxArgs, FlagsEndWhereTheCommandTextBegins) {
  using Flags = std::map<char, std::string>;
  using Words = std::vector<std::string>;
  struct Case {
    Words in;
    std::string valued;
    Flags flags;
    Words rest;
  } cases[] = {
      {{}, "t", {}, {}},
      {{"-t", "%1", "-k", "claude", "--resume", "x"}, "cet", {{'t', "%1"}, {'k', ""}}, {"claude", "--resume", "x"}},
      {{"-h", "-P", "-F", "#{pane_id}"}, "ceFlpt", {{'h', ""}, {'P', ""}, {'F', "#{pane_id}"}}, {}},
      // A combined word is no flag: it begins the rest.
      {{"-dP", "-F", "x"}, "F", {}, {"-dP", "-F", "x"}},
      // "--" ends the flags and is not part of the rest.
      {{"-k", "--", "-t", "x"}, "t", {{'k', ""}}, {"-t", "x"}},
      // A valued flag in last place keeps the empty value.
      {{"-p", "-t"}, "t", {{'p', ""}, {'t', ""}}, {}},
      // An unvalued flag takes no value; a word without a dash ends the flags.
      {{"-p", "#{pane_id}", "-t", "%2"}, "t", {{'p', ""}}, {"#{pane_id}", "-t", "%2"}},
      // A value may look like a flag.
      {{"-F", "-x", "rest"}, "F", {{'F', "-x"}}, {"rest"}},
  };
  for (const auto& c : cases) {
    TmuxArgs got = tmuxArgs(c.in, c.valued);
    std::string joined;
    for (auto& w : c.in) joined += w + " ";
    EXPECT_EQ(got.flags, c.flags) << joined;
    EXPECT_EQ(got.rest, c.rest) << joined;
  }
  // One pass: a pane id that itself holds a variable is not expanded again.
  EXPECT_EQ(tmuxFormat("#{pane_id}/#{window_id}/#{session_name}", "%#{window_id}"),
            "%#{window_id}/@0/#{session_name}");
}

class TeamTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    m->MCPCommand = {"/usr/local/bin/kivd-for-tests", "mcp"};
    m->Addr = "127.0.0.1:47999";
    // The agent: records, per pane, what a teammate must see, then waits
    // (the hang-up of a kill ends it).
    write_script(bin / "claude",
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$TMUX_PANE\" \"$KIV_TEAM\" \"$PATH\" \"$*\" \"$PWD\" > \"$HOME/pane$TMUX_PANE\"\n"
                 "exec sleep 600\n");
  }

  base::Result<std::string> tmux(const std::string& lead, std::vector<std::string> args,
                                 const std::string& pane = "%0") {
    return m->Tmux(lead, pane, args);
  }

  // The session ids the team's panes record, in pane order.
  std::vector<std::string> paneSessions(const std::string& lead) {
    std::lock_guard lk(m->tmu);
    std::vector<std::string> out;
    auto it = m->teams.find(lead);
    if (it != m->teams.end())
      for (auto& p : it->second->panes) out.push_back(p.session);
    return out;
  }

  // The lead's teammates that are still running once every teammate that
  // was killed has ended.
  std::vector<std::string> runningTeammatesAfterKills(const std::string& lead) {
    std::vector<std::string> recorded = paneSessions(lead);
    std::vector<std::string> running;
    for (const Info& i : m->List()) {
      if (i.Lead != lead) continue;
      auto s = get(i.ID);
      bool kept = std::find(recorded.begin(), recorded.end(), i.ID) != recorded.end();
      // A teammate no pane records must end; give it the kill's time.
      if (!kept) EXPECT_TRUE(s->ended->wait_for(30s)) << "teammate " << i.ID << " outlived its pane";
      if (s->Info().Status == kRunning) running.push_back(i.ID);
    }
    return running;
  }

  fs::path waitFile(const fs::path& p) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(p) || read_file(p).empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << p;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(TeamTest, TheEmulatedWindow) {
  // The lead works in a worktree of its own, which its teammates share.
  fs::path repo = root / "proj";
  fs::create_directories(repo);
  write_file(repo / "a", "a\n");
  for (std::vector<std::string> g : {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
                                     {"-c", "user.name=t", "-c", "user.email=t@x", "commit", "-q", "-m", "1"}})
    ASSERT_TRUE(gitRun(repo.string(), true, g).ok());
  auto lead = m->Create(CreateReq{.Provider = "claude", .Cwd = repo.string(), .Worktree = true, .Teams = true});
  ASSERT_TRUE(lead) << lead.error().message();
  const std::string L = lead->ID;
  ASSERT_TRUE(lead->Worktree);
  EXPECT_TRUE(lead->Teams);
  auto started = base::parse_json(events(L).front().Payload);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"][1], "--teammate-mode");
  EXPECT_EQ((*started)["teams"], true);

  struct Step {
    std::vector<std::string> args;
    std::string out;  // expected output, or the error's message when err
    bool err = false;
    std::string pane = "%0";
  } steps[] = {
      {{"display-message", "-p", "#{pane_id}"}, "%0\n"},
      {{"display-message"}, "%0\n"},
      {{"display-message", "-t", "%7", "-p", "#{window_id}:#{pane_id}"}, "@0:%7\n", false, "%3"},
      {{"split-window", "-h", "-P", "-F", "#{pane_id}"}, "%1\n"},
      {{"split-window", "-h"}, ""},
      {{"list-panes", "-F", "#{pane_id}"}, "%0\n%1\n%2\n"},
      {{"kill-pane", "-t", "%1"}, ""},
      {{"list-panes"}, "%0\n%2\n"},
      {{"split-window", "-P"}, "%3\n"},
      {{"split-window", "-dP", "-F", "#{pane_id}"}, ""},
      {{"list-panes", "-t", "x", "-F", "#{window_id} #{pane_id} #{pane_title}"},
       "@0 %0 #{pane_title}\n@0 %2 #{pane_title}\n@0 %3 #{pane_title}\n@0 %4 #{pane_title}\n"},
      {{"set-option", "-g", "mouse", "on"}, ""},
      {{"resize-pane", "-t", "%2", "-x", "10"}, ""},
      {{"select-layout", "tiled"}, ""},
      {{"kill-pane", "-t", "main:0.1"}, "bad request: can't find pane %0 (the lead's pane stays)", true},
      {{"respawn-pane", "-t", "%0", "x"}, "bad request: can't find pane %0 (the lead's pane stays)", true},
      {{"kill-pane", "-t", "%1"}, "bad request: can't find pane %1 (the lead's pane stays)", true},
      {{"new-window"}, "bad request: unsupported command: new-window", true},
      {{}, "bad request: no tmux command", true},
      {{"select-pane", "-t", "%2", "-T", "reviewer"}, ""},
      {{"respawn-pane", "-t", "%2", "-k", "claude", "--resume", "x"}, ""},
      {{"respawn-pane", "-t", "%3", "claude"}, ""},
  };
  for (const auto& s : steps) {
    std::string joined;
    for (auto& a : s.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = tmux(L, s.args, s.pane);
    if (s.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), ErrBadRequest));
      EXPECT_EQ(r.error().message(), s.out);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, s.out);
    }
  }

  // The two teammates: sessions of their own, with the lead's folder,
  // worktree and size, the pane's title, and the team's environment.
  auto panes = paneSessions(L);
  ASSERT_EQ(panes.size(), 4u);
  EXPECT_EQ(panes[0], L);
  const std::string reviewer = panes[1], other = panes[2];
  ASSERT_FALSE(reviewer.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(panes[3].empty());
  Info ri = get(reviewer)->Info();
  EXPECT_EQ(ri.Title, "reviewer");
  EXPECT_EQ(ri.Lead, L);
  EXPECT_EQ(ri.Cwd, lead->Cwd);
  ASSERT_TRUE(ri.Worktree);
  EXPECT_EQ(ri.Worktree->Path, lead->Worktree->Path);
  EXPECT_EQ(ri.Profile, lead->Profile);
  EXPECT_EQ(ri.Cols, lead->Cols);
  EXPECT_FALSE(ri.Teams);
  EXPECT_EQ(get(other)->Info().Title, "teammate");
  auto rs = base::parse_json(events(reviewer).front().Payload);
  ASSERT_TRUE(rs);
  EXPECT_EQ((*rs)["argv"], base::json({"sh", "-c", "<teammate>"}));
  EXPECT_EQ((*rs)["lead"], L);
  EXPECT_EQ((*rs)["worktree"]["path"], lead->Worktree->Path) << "a teammate reuses the lead's worktree";

  auto seen = lines(waitFile(home / "pane%2"));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "%2");
  EXPECT_EQ(seen[1], L);
  EXPECT_EQ(seen[2], (data / "teams-bin").string() + ":" + bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(seen[3], "--resume x");
  EXPECT_EQ(seen[4], lead->Cwd);
  EXPECT_EQ(lines(waitFile(home / "pane%0"))[0], "%0");

  // A respawn without a command still ends the pane's teammate first.
  auto bare = tmux(L, {"respawn-pane", "-t", "%3", "-k"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "bad request: respawn-pane needs a command");
  waitDone(other);
  EXPECT_EQ(paneSessions(L)[2], other) << "the pane keeps its old session";

  // The lead's end ends the running teammate, and the team with it.
  ASSERT_TRUE(get(L)->Kill());
  waitDone(L);
  waitDone(reviewer);
  for (std::vector<std::string> args : {std::vector<std::string>{"list-panes"}, {"set-option"}, {"nosuch"}}) {
    auto r = tmux(L, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad request: session " + L + " runs no agent team");
  }
}

TEST_F(TeamTest, CommandsForSessionsWithoutATeam) {
  auto shell = startScript("exec sleep 600");
  ASSERT_TRUE(shell);
  auto r = tmux(shell->ID, {"list-panes"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrBadRequest));
  EXPECT_EQ(r.error().message(), "bad request: session " + shell->ID + " runs no agent team");
  auto none = tmux("0190000000000aaaaaaa", {"list-panes"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrSessionNotFound));
}

TEST_F(TeamTest, LeadRequestsThatAreRefused) {
  write_script(bin / "codex", "#!/bin/sh\nexec sleep 600\n");
  struct Case {
    const char* name;
    CreateReq req;
  } cases[] = {
      {"codex", {.Provider = "codex", .Cwd = root.string(), .Teams = true}},
      {"failover", {.Provider = "claude", .Cwd = root.string(), .Failover = true, .Teams = true}},
  };
  for (auto& c : cases) {
    auto r = m->Create(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "bad request: an agent team needs Claude Code, interactive, without failover")
        << c.name;
  }
  // A lead that cannot start leaves no team behind.
  fs::remove(bin / "claude");
  auto r = m->Create(CreateReq{.Provider = "claude", .Cwd = root.string(), .Teams = true});
  ASSERT_FALSE(r);
  std::lock_guard lk(m->tmu);
  EXPECT_TRUE(m->teams.empty());
}

// Two changes of one pane at once never leave a teammate that no pane
// records: it would outlive its lead.
TEST_F(TeamTest, ConcurrentPaneChangesLeaveAtMostOneTeammatePerPane) {
  auto lead = m->Create(CreateReq{.Provider = "claude", .Cwd = root.string(), .Teams = true});
  ASSERT_TRUE(lead) << lead.error().message();
  const std::string L = lead->ID;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto split = tmux(L, {"split-window", "-P"});
    ASSERT_TRUE(split);
    const std::string p = split->substr(0, split->size() - 1);

    // Two respawns of one pane: exactly one teammate runs afterwards.
    std::thread a([&] { EXPECT_TRUE(tmux(L, {"respawn-pane", "-t", p, "sleep 600"})); });
    std::thread b([&] { EXPECT_TRUE(tmux(L, {"respawn-pane", "-t", p, "sleep 600"})); });
    a.join();
    b.join();
    auto running = runningTeammatesAfterKills(L);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(paneSessions(L).back(), running[0]);

    // A kill of the pane while it respawns: nothing runs afterwards.
    std::thread c([&] { std::ignore = tmux(L, {"respawn-pane", "-t", p, "sleep 600"}); });
    std::thread d([&] { EXPECT_TRUE(tmux(L, {"kill-pane", "-t", p})); });
    c.join();
    d.join();
    EXPECT_TRUE(runningTeammatesAfterKills(L).empty());
  }
}

TEST_F(TeamTest, TeamEnvironment) {
  const fs::path folder = data / "teams-bin";
  const fs::path link = folder / "tmux";
  const std::string exe = m->MCPCommand.front();
  const Env want_tail = {"CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS=1",
                         "TMUX=" + folder.string() + "/sock,0,0",
                         "TMUX_PANE=%3",
                         "KIV_TEAM=L1",
                         "KIV_ADDR=127.0.0.1:47999",
                         "KIV_DATA_DIR=" + data.string()};

  struct Case {
    const char* name;
    std::function<void()> before;
    Env in;
    std::string path;  // the appended PATH's value
  } cases[] = {
      {"made", [] {}, {"PATH=/a", "TMUX=/real,1,2", "PATH=/b:/c"}, folder.string() + ":/b:/c"},
      {"kept", [] {}, {}, folder.string() + ":"},
      {"elsewhere", [&] { fs::remove(link); fs::create_symlink("/bin/true", link); }, {"X=1"}, folder.string() + ":"},
      {"plain file", [&] { fs::remove(link); write_file(link, "x"); }, {"PATH="}, folder.string() + ":"},
  };
  ino_t kept_ino = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto env = m->teamEnv(c.in, "L1", "%3");
    ASSERT_TRUE(env) << env.error().message();
    Env want = c.in;
    want.push_back("PATH=" + c.path);
    want.insert(want.end(), want_tail.begin(), want_tail.end());
    EXPECT_EQ(*env, want);
    EXPECT_EQ(fs::read_symlink(link), exe);
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    // A link that is already right is left alone.
    if (std::string(c.name) == "kept") EXPECT_EQ(st.st_ino, kept_ino);
    kept_ino = st.st_ino;
  }

  // Without an MCP command there is nothing to link to; the variables are
  // set all the same.
  fs::remove_all(folder);
  m->MCPCommand.clear();
  auto env = m->teamEnv({}, "L1", "%3");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->size(), 7u);
  EXPECT_FALSE(fs::exists(folder));

  // kivd-tmux beside the daemon's program is what the link names, once it
  // is there and can run.
  const fs::path progs = data / "progs";
  fs::create_directories(progs);
  m->MCPCommand = {(progs / "kivd").string(), "mcp"};
  write_file(progs / "kivd-tmux", "#!/bin/sh\n");
  for (auto [mode, want] : {std::pair{fs::perms::owner_read, "kivd"}, std::pair{fs::perms::owner_all, "kivd-tmux"}}) {
    fs::permissions(progs / "kivd-tmux", mode);
    ASSERT_TRUE(m->teamEnv({}, "L1", "%3"));
    EXPECT_EQ(fs::read_symlink(link), progs / want);
  }
  fs::remove_all(folder);

  // A folder that cannot be made fails the start.
  m->MCPCommand = {exe};
  write_file(folder, "in the way");
  auto blocked = m->teamEnv({}, "L1", "%0");
  EXPECT_FALSE(blocked);
}

}  // namespace
}  // namespace kiv::session
