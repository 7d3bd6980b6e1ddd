// Starting and ending sessions on real terminals, and their output as the
// event log keeps it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "eventlog/types.h"
#include "session/git.h"
#include "term_fixture.h"

// Requests are written with designated initializers naming only what a case
// sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session {
namespace {

using namespace testing_term;

TEST_F(TermTest, TypedCommandComesBackAsOutput) {
  auto info = m->Create(CreateReq{.Provider = "shell", .Cwd = root.string()});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Status, "running");
  EXPECT_EQ(info->Title, "shell");
  auto s = get(info->ID);
  ASSERT_TRUE(s->Attach("c1"));
  // The shell computes the answer, so the echo of the typed line cannot
  // satisfy the wait on its own.
  ASSERT_TRUE(s->Input("c1", 1, "echo hi-$((40+2))\n"));
  std::string out = followUntil(info->ID, "hi-42");
  EXPECT_NE(out.find("hi-42"), std::string::npos) << out;

  ASSERT_TRUE(s->Input("c1", 1, "exit 7\n"));
  waitDone(info->ID);
  auto t = types(info->ID);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.front(), "session.started");
  // The shell's prompt may be stored before or after the grant.
  EXPECT_EQ(std::count(t.begin(), t.end(), "lease.granted"), 1);
  EXPECT_EQ(t.back(), "session.exited");
  EXPECT_EQ(events(info->ID).back().Payload, R"({"code":7})");
  Info after = s->Info();
  EXPECT_EQ(after.Status, "exited");
  EXPECT_EQ(after.ExitCode, 7);
  EXPECT_EQ(after.LastSeq, events(info->ID).back().Seq);
}

// Every byte value, a megabyte at once: the paste reaches the program whole
// and in order, and its echo is stored byte for byte.
TEST_F(TermTest, LargePasteArrivesWholeAndInOrder) {
  auto info = startScript("stty raw -echo && echo READY && exec cat");
  ASSERT_TRUE(info) << info.error().message();
  auto s = get(info->ID);
  ASSERT_TRUE(s->Attach("c1"));
  followUntil(info->ID, "READY\n");
  std::string paste(1 << 20, '\0');
  for (size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  ASSERT_TRUE(s->Input("c1", 1, paste));
  const std::string want = "READY\n" + paste;
  std::string out = follow(info->ID, [&](const std::string& o) { return o.size() >= want.size(); });
  ASSERT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << "the paste came back altered";
}

// A follower that joins while a large burst is being stored replays from 0
// and then follows live: it sees every event exactly once, in order, every
// piece is at most 32 KiB, and the pieces add up to exactly what was printed.
TEST_F(TermTest, BurstIsStoredWholeAndFollowedWithoutGapsOrRepeats) {
  std::string want;
  for (int i = 1; i <= 120000; ++i) want += std::to_string(i) + "\r\n";  // the terminal adds \r
  auto info = startScript("seq 1 120000");
  ASSERT_TRUE(info) << info.error().message();
  std::vector<eventlog::Event> seen;
  std::string out = followToEnd(info->ID, &seen);
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << "stored output differs from what the program printed";
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].Seq, static_cast<int64_t>(i + 1)) << "gap or repeat at " << i;
    if (seen[i].Type == "pty.output") {
      EXPECT_LE(outputData(seen[i]).size(), 32768u);
    }
  }
  // The end is recorded after the last output.
  EXPECT_EQ(seen.back().Type, "session.exited");
  EXPECT_EQ(seen.back().Payload, R"({"code":0})");
}

TEST_F(TermTest, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 3", 3}, {"true", 0}, {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    auto info = startScript(c.script);
    ASSERT_TRUE(info) << info.error().message();
    waitDone(info->ID);
    EXPECT_EQ(get(info->ID)->Info().ExitCode, c.code) << c.script;
    EXPECT_EQ(events(info->ID).back().Payload, fmt::format(R"({{"code":{}}})", c.code)) << c.script;
  }
}

TEST_F(TermTest, KillHangsUpAndEscalates) {
  // Exits at the hang-up.
  auto quick = startScript("echo ready; exec sleep 600");
  ASSERT_TRUE(quick);
  followUntil(quick->ID, "ready");
  ASSERT_TRUE(get(quick->ID)->Kill());
  waitDone(quick->ID);
  EXPECT_EQ(get(quick->ID)->Info().ExitCode, -1);
  auto again = get(quick->ID)->Kill();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), ErrNotRunning));

  // Ignores the hang-up (and so does its child): only the kill ends it.
  auto stubborn = startScript("trap '' HUP; echo ready; while :; do sleep 1; done");
  ASSERT_TRUE(stubborn);
  followUntil(stubborn->ID, "ready");
  ASSERT_TRUE(get(stubborn->ID)->Kill());
  waitDone(stubborn->ID);
  EXPECT_EQ(get(stubborn->ID)->Info().ExitCode, -1);
}

// A background process that outlives the program, holding the terminal and
// ignoring the hang-up, must not keep the session or its tasks from ending.
TEST_F(TermTest, LingeringHolderOfTheTerminalDoesNotHoldTheSession) {
  fs::path pidfile = root / "bg";
  auto info = startScript("(trap '' HUP; exec sleep 600) & echo $! > " + pidfile.string() + "; echo parent-done");
  ASSERT_TRUE(info) << info.error().message();
  auto s = get(info->ID);
  ASSERT_TRUE(s->ended->wait_for(30s)) << "the session's tasks never finished";
  EXPECT_EQ(s->Info().Status, "exited");
  EXPECT_EQ(s->Info().ExitCode, 0);
  std::string out;
  for (auto& e : events(info->ID))
    if (e.Type == "pty.output") out += outputData(e);
  EXPECT_NE(out.find("parent-done"), std::string::npos) << out;
  pid_t bg = std::stoi(read_file(pidfile));
  if (bg > 1) kill(bg, SIGKILL);
}

TEST_F(TermTest, SizeIsCheckedAndReachesTheTerminal) {
  struct Case {
    int cols, rows, wantCols, wantRows;
  } cases[] = {{0, 0, 80, 24}, {65536, 30, 80, 24}, {100, -1, 80, 24}, {1, 1, 1, 1}, {65535, 65535, 65535, 65535}};
  for (const auto& c : cases) {
    auto info = startScript("stty size", CreateReq{.Cols = c.cols, .Rows = c.rows});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Cols, c.wantCols);
    EXPECT_EQ(info->Rows, c.wantRows);
    std::string out = followToEnd(info->ID);
    EXPECT_EQ(out, fmt::format("{} {}\r\n", c.wantRows, c.wantCols)) << c.cols << "x" << c.rows;
    auto started = base::parse_json(events(info->ID).front().Payload);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["cols"], c.wantCols);
    EXPECT_EQ((*started)["rows"], c.wantRows);
  }
}

// The agent gets its prompt; the log and every client see "<prompt>".
TEST_F(TermTest, PromptNeverEntersTheLog) {
  write_script(bin / "claude", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/argv\"\n");
  auto info = m->Create(CreateReq{.Provider = "claude", .Cwd = root.string(), .Prompt = "-secret\nplan"});
  ASSERT_TRUE(info) << info.error().message();
  waitDone(info->ID);
  EXPECT_EQ(info->Title, "claude");
  EXPECT_EQ(read_file(home / "argv"), "--dangerously-skip-permissions\n--\n-secret\nplan\n");
  auto started = base::parse_json(events(info->ID).front().Payload);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"], base::json({"claude", "--dangerously-skip-permissions", "--", "<prompt>"}));
  for (auto& e : events(info->ID)) EXPECT_EQ(e.Payload.find("secret"), std::string::npos) << e.Payload;
}

TEST_F(TermTest, StartedEventCarriesTheSession) {
  write_script(bin / "codex", "#!/bin/sh\nexit 0\n");
  Issue issue{.Source = "github", .ID = "7", .Identifier = "#7", .Title = "Fix", .URL = "https://x/7"};
  auto info = m->Create(CreateReq{.Provider = "codex",
                                  .Cwd = root.string(),
                                  .Title = "T",
                                  .Task = "the task",
                                  .Failover = true,
                                  .Issue = issue,
                                  .Model = "o3",
                                  .Permission = "plan"});
  ASSERT_TRUE(info) << info.error().message();
  waitDone(info->ID);
  auto evs = events(info->ID);
  ASSERT_FALSE(evs.empty());
  auto p = base::parse_json(evs.front().Payload);
  ASSERT_TRUE(p);
  // An issue without a prompt makes the task the prompt.
  EXPECT_EQ((*p)["argv"], base::json({"codex", "-c", "sandbox_mode=\"read-only\"", "--model", "o3", "--", "<prompt>"}));
  EXPECT_EQ((*p)["task"], "the task");
  EXPECT_EQ((*p)["failover"], true);
  EXPECT_EQ((*p)["model"], "o3");
  EXPECT_EQ((*p)["permission"], "plan");
  EXPECT_EQ((*p)["issue"]["url"], "https://x/7");
  EXPECT_EQ((*p)["pid"], info->Pid);
  EXPECT_EQ((*p)["mode"], "interactive");
  EXPECT_EQ((*p)["cwd"], root.string());
  EXPECT_FALSE(p->contains("worktree"));
  EXPECT_FALSE(p->contains("teams"));
  EXPECT_EQ(info->Provider, "codex");
  EXPECT_EQ(info->Profile, "codex");
  EXPECT_GT(info->CreatedAt, 0);
}

TEST_F(TermTest, RefusedRequestsLeaveNothing) {
  write_file(root / "file", "x");
  struct Case {
    const char* name;
    CreateReq req;
    const char* message;
  } cases[] = {
      {"relative cwd", {.Provider = "shell", .Cwd = "tmp"}, "bad request: cwd must be an existing absolute directory"},
      {"missing cwd", {.Provider = "shell", .Cwd = (root / "nope").string()}, "cwd must be"},
      {"file cwd", {.Provider = "shell", .Cwd = (root / "file").string()}, "cwd must be"},
      {"cwd with NUL", {.Provider = "shell", .Cwd = root.string() + std::string("\0/x", 3)}, "cwd must be"},
      {"mode", {.Provider = "shell", .Cwd = root.string(), .Mode = "batch"}, "bad request: mode must be interactive or headless"},
      {"headless without prompt", {.Provider = "codex", .Cwd = root.string(), .Mode = "headless"}, "a headless session needs a prompt"},
      {"headless no program", {.Provider = "claude", .Cwd = root.string(), .Mode = "headless", .Prompt = "p"}, "bad request: start claude"},
      {"teams", {.Provider = "claude", .Cwd = root.string(), .Failover = true, .Teams = true}, "an agent team needs"},
      {"issue", {.Provider = "shell", .Cwd = root.string(), .Issue = Issue{.Source = "jira", .ID = "1", .Title = "t", .URL = "https://x"}},
       "bad request: issue needs source"},
      {"shell model", {.Provider = "shell", .Cwd = root.string(), .Model = "m"}, "bad request: a shell has no model or permission mode"},
      {"shell prompt", {.Provider = "shell", .Cwd = root.string(), .Prompt = "p"}, "shell sessions take no prompt"},
      {"profile", {.Profile = "nobody", .Cwd = root.string()}, "bad request"},
      {"no program", {.Provider = "antigravity", .Cwd = root.string()}, "bad request: start agy"},
  };
  for (auto& c : cases) {
    auto r = m->Create(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::is(r.error(), ErrBadRequest)) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
  }
  EXPECT_TRUE(m->List().empty());
  auto seqs = log->LastSeqs();
  ASSERT_TRUE(seqs);
  EXPECT_TRUE(seqs->empty());
}

// OnChange sees a session's start before its end, even for a program that
// ends at once and a start announcement that is slow to finish.
TEST_F(TermTest, StartReachesOnChangeBeforeTheEnd) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  m->OnChange = [&](const Info& i) {
    std::unique_lock lk(mu);
    // Widens the race: the start's announcement lingers while the end could
    // overtake it (bounded, since a sound waiter holds the end back).
    if (i.Status == "running") cv.wait_for(lk, 1s, [&] { return !statuses.empty(); });
    statuses.push_back(i.Status);
    cv.notify_all();
  };
  auto info = startScript("exit 0");
  ASSERT_TRUE(info);
  ASSERT_TRUE(get(info->ID)->ended->wait_for(30s));
  std::lock_guard lk(mu);
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "exited"}));
}

TEST_F(TermTest, RemoveForgetsFinishedSessionsOnly) {
  auto info = startScript("echo ready; exec sleep 600");
  ASSERT_TRUE(info);
  followUntil(info->ID, "ready");
  auto busy = m->Remove(info->ID);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::is(busy.error(), ErrNotRunning));

  ASSERT_TRUE(get(info->ID)->Kill());
  waitDone(info->ID);
  get(info->ID)->failing = true;  // a failover of it has begun
  EXPECT_TRUE(base::is(m->Remove(info->ID).error(), ErrNotRunning));
  get(info->ID)->failing = false;

  auto s = get(info->ID);
  ASSERT_TRUE(m->Remove(info->ID));
  EXPECT_TRUE(events(info->ID).empty());
  EXPECT_TRUE(base::is(m->Get(info->ID).error(), ErrSessionNotFound));
  EXPECT_TRUE(base::is(m->Remove(info->ID).error(), ErrSessionNotFound));
  ASSERT_TRUE(s->ended->wait_for(30s));
}

TEST(OneLine, CollapsesWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"  a  b\n\tc \r\n", "a b c"},
               {"prompt\ntask", "prompt task"},
               {"\n", ""},
               {"a\u00a0b\u2003c\u3000d", "a b c d"},
               {"ünï  cödé", "ünï cödé"}};
  for (auto& c : cases) EXPECT_EQ(oneLine(c.in), c.out) << c.in;
}

TEST(GitRun, ReportsFailureWithGitsOwnWords) {
  auto g = gitRun("/", true, {"rev-parse", "--verify", "--quiet", "no-such-ref-anywhere"});
  EXPECT_FALSE(g.ok());
  auto h = gitRun("/proc", true, {"--no-such-option"});
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.err->message().find("exit status"), std::string::npos) << h.err->message();
  EXPECT_FALSE(h.out.empty());  // git's own complaint, kept for the caller
}

}  // namespace
}  // namespace kiv::session
