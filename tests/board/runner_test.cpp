// Runs of tickets with fake agent programs: the scheduler, the folder a run
// works in, and what the end of a run leaves on the ticket.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/file.h"
#include "session/profile.h"
#include "tests/board/board_fixture.h"
#include "tests/support/files.h"
#include "tests/support/git_repo.h"
#include "tests/support/log_capture.h"

namespace kiv::board {
namespace {

using testing_board::Daemon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake claude and codex on the manager's search path. Each run records its
// arguments (NUL-separated) and folder under runs/, waits for runs/go, then
// prints runs/out, writes runs/err to standard error and exits with
// runs/code.
struct Fakes {
  // Both programs get the same script. It names its files after its process id, so runs that
  // overlap do not overwrite each other, and a missing code file counts as exit 0.
  explicit Fakes(Daemon& d) : runs(d.tmp.path / "runs") {
    fs::create_directories(runs);
    // The folder and arguments are written before the wait, so a test can read them while the run
    // is still held. Output and exit code are read after it, so they may be set up to the moment
    // of go().
    const std::string script = "#!/bin/sh\nr=" + runs.string() +
                               "\npwd > \"$r/$$.cwd\"\nprintf '%s\\0' \"$@\" > \"$r/$$.argv\"\n"
                               "while [ ! -e \"$r/go\" ]; do sleep 0.01; done\n"
                               "[ -e \"$r/out\" ] && cat \"$r/out\"\n"
                               "[ -e \"$r/err\" ] && cat \"$r/err\" >&2\n"
                               "exit \"$(cat \"$r/code\" 2>/dev/null || echo 0)\"\n";
    for (const char* name : {"claude", "codex"}) kiv::testing::write_script(d.tmp.path / "bin" / name, script);
  }
  // The file stays, so every later run of the same test passes without waiting.
  void go() const { kiv::testing::write_file(runs / "go", ""); }
  // Applies to each run that gets past the wait from now on. Leaving out code or err resets them
  // to 0 and nothing.
  void out(const std::string& text, int code = 0, const std::string& err = "") const {
    kiv::testing::write_file(runs / "out", text);
    kiv::testing::write_file(runs / "code", std::to_string(code));
    kiv::testing::write_file(runs / "err", err);
  }
  // The arguments of every run so far.
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> all;
    // The directory is read in no certain order, so the result does not tell which run came first.
    for (const auto& e : fs::directory_iterator(runs)) {
      if (e.path().extension() != ".argv") continue;
      std::string raw = kiv::testing::read_file(e.path());
      std::vector<std::string> args;
      // A NUL follows each argument, which keeps newlines in the prompt and empty arguments
      // intact. For "a", NUL, "b", NUL the ends are 1 and 3 and the loop stops at 4.
      for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find('\0', at);
        args.push_back(raw.substr(at, end - at));
        at = end + 1;
      }
      all.push_back(std::move(args));
    }
    return all;
  }
  // The meeting point of test and scripts: everything they tell each other is a file in here.
  fs::path runs;
};

// Waits for a condition; false at the deadline.
bool eventually(const std::function<bool()>& ok) {
  // A steady clock keeps the 30 seconds right if the system time is changed. They are an upper
  // bound, as the wait ends within about 10 ms of the condition.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that became true during the final sleep.
  return ok();
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) out += std::string(l) + "\n";
  return out;
}

// A complete good run: the session begins, one tool is used and a result follows. The tool call is
// what later appears as the step "Bash: make".
const std::string kClaudeDone = lines({R"({"type":"system","subtype":"init","session_id":"s1"})",
                                       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})",
                                       R"({"type":"result","subtype":"success","is_error":false,"result":"Done"})"});

// Tests need the returned agent, not the one passed in, because it carries the id and the chat. A
// refusal is recorded as a failure and gives an empty agent.
Agent makeAgent(Daemon& d, Agent a) {
  auto r = d.board->CreateAgent(a);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Agent{};
}

// Queued tickets in the order given, with queued_at 1, 2, …
void queue(Daemon& d, const std::vector<std::string>& ids, const std::string& agent) {
  // The rows are written with SQL, behind the board's back, so nothing starts until the test lets
  // the board look. The position sets the order: for {b, a}, b gets 1 and a gets 2.
  for (size_t i = 0; i < ids.size(); ++i)
    d.exec("UPDATE board_tickets SET agent = '" + agent + "', run = 'queued', queued_at = " + std::to_string(i + 1) +
           " WHERE id = '" + ids[i] + "'");
}

// An unknown session fails the test but gives an empty Info, so the caller's comparisons can still
// run.
session::Info infoOf(Daemon& d, const std::string& session_id) {
  auto s = d.mgr->Get(session_id);
  EXPECT_TRUE(s) << session_id;
  return s ? (*s)->Info() : session::Info{};
}

// Free places are the agent's limit minus its running tickets, and they go to the lowest queued_at
// first. One has 1 - 0 places and starts b; Three has 3 - 2 and starts q1.
TEST(BoardRunner, APassStartsWithinEachAgentsLimitInQueueOrder) {
  Daemon d;
  Fakes f(d);
  Agent one = makeAgent(d, {.name = "One", .profile = "claude", .folder = d.tmp.str(), .max_parallel = 1});
  Agent three = makeAgent(d, {.name = "Three", .profile = "claude", .folder = d.tmp.str(), .max_parallel = 3});

  // One: two queued, the later id first in the queue.
  Ticket a = d.ticket("a"), b = d.ticket("b");
  queue(d, {b.id, a.id}, one.id);
  // Three: two running already, two queued.
  Ticket r1 = d.ticket("r1"), r2 = d.ticket("r2"), q1 = d.ticket("q1"), q2 = d.ticket("q2");
  // These two have no program behind them. As rows marked running they are enough to take up two
  // places.
  d.exec("UPDATE board_tickets SET agent = '" + three.id + "', run = 'running', session = 'x' WHERE id IN ('" +
         r1.id + "', '" + r2.id + "')");
  queue(d, {q1.id, q2.id}, three.id);
  d.board->Start();

  // No waiting is needed here, because the pass and its changes to the tickets are finished when
  // Start returns.
  EXPECT_EQ(d.get(b.id).run, "running");
  EXPECT_EQ(d.get(a.id).run, "queued");
  EXPECT_EQ(d.get(q1.id).run, "running");
  EXPECT_EQ(d.get(q2.id).run, "queued");
  // The fakes write their arguments once they run, which may be after Start.
  EXPECT_TRUE(eventually([&] { return f.argvs().size() >= 2; }));
  // The wait accepts two or more, and this line excludes a third launch seen by then.
  EXPECT_EQ(f.argvs().size(), 2u);
  Ticket started = d.get(b.id);
  // Starting moves the ticket out of the backlog, and the event for it is written in the agent's
  // name.
  EXPECT_EQ(started.status, "in_progress");
  auto th = d.thread(b.id);
  EXPECT_EQ(th.back().author, "One");
  EXPECT_EQ(th.back().kind, "event");
  EXPECT_EQ(th.back().body, "moved this from Backlog to In Progress");
  session::Info info = infoOf(d, started.session);
  // The session's title joins the names of agent and ticket, while its task is the ticket's title
  // alone.
  EXPECT_EQ(info.Title, "One: b");
  EXPECT_EQ(info.Task, "b");
  EXPECT_EQ(info.Mode, "headless");
  EXPECT_TRUE(info.Board);
}

// A ticket whose agent lives on another daemon or is not known is passed over. It is not marked as
// failed, gets no comment and writes nothing to the log.
TEST(BoardRunner, TicketsThatCannotStartHereStayQueuedQuietly) {
  Daemon d;
  Fakes f(d);
  Ticket remote = d.ticket("remote"), orphan = d.ticket("orphan");
  // Inserted directly because the row needs a home other than this daemon.
  d.exec("INSERT INTO board_agents(id, name, profile, instructions, skills, mcp, folder, max_parallel, chat, "
         "created_at, home) VALUES('far', 'Far', 'claude', '', '[]', '', '', 3, 'c', 1, 'elsewhere')");
  queue(d, {remote.id}, "far");
  queue(d, {orphan.id}, "nobody");
  {
    // The capture lives in its own block, so it sees what Start logs and nothing from the rest of
    // the test.
    kiv::testing::LogCapture log;
    d.board->Start();
    EXPECT_EQ(log.text(), "");
  }
  for (const auto& id : {remote.id, orphan.id}) {
    EXPECT_EQ(d.get(id).run, "queued");
    EXPECT_EQ(d.thread(id).size(), 1u) << "only the creation event";
  }
  EXPECT_TRUE(f.argvs().empty());
}

// When a run cannot be launched, the reason is posted as an answer by "kiv" in the thread of the
// comment that woke the ticket, and the ticket leaves the queue marked as failed.
TEST(BoardRunner, ALaunchThatFailsAnswersTheWakingComment) {
  Daemon d;
  Fakes f(d);
  session::Profile p;
  p.ID = "second";
  p.Provider = "claude";
  p.Label = "Second";
  ASSERT_TRUE(d.mgr->CreateProfile(p));
  // The agent has to be created while its profile exists. The profile is deleted further down,
  // before any run is tried.
  Agent gone = makeAgent(d, {.name = "Gone", .profile = "second", .folder = d.tmp.str()});
  Agent homeless = makeAgent(d, {.name = "Homeless", .profile = "claude"});
  Agent badModel = makeAgent(d, {.name = "Bad", .profile = "claude", .folder = d.tmp.str()});
  // Written before the provider refused it, or by another daemon's check.
  d.exec("UPDATE board_agents SET permission = 'nonsense' WHERE id = '" + badModel.id + "'");
  d.hold(gone.id);
  d.hold(homeless.id);
  d.hold(badModel.id);
  ASSERT_TRUE(d.mgr->DeleteProfile("second"));

  struct Case {
    std::string agent, text;
  } cases[] = {
      {gone.id, "The run did not start: the agent's profile \"second\" does not exist on this daemon"},
      {homeless.id,
       "The run did not start: no folder: the ticket's project has no folder on this daemon and the agent has none"},
      {badModel.id, "The run did not start: "},
  };
  for (const auto& c : cases) {
    Ticket t = d.ticket("t", c.agent);
    Comment top = *d.board->AddComment(t.id, "please", "");
    // With the held rows gone, the next comment is the one that leads to a launch. The earlier
    // comment must not do so, or the answer would not belong to a reply.
    d.exec("DELETE FROM board_tickets WHERE id LIKE 'held-%'");
    ASSERT_TRUE(d.board->AddComment(t.id, "again", top.id));
    auto th = d.thread(t.id);
    EXPECT_EQ(th.back().author, "kiv");
    EXPECT_TRUE(th.back().body.starts_with(c.text)) << th.back().body;
    // The waking comment is itself a reply, and the answer goes under the same top comment.
    EXPECT_EQ(th.back().parent, top.id);
    Ticket after = d.get(t.id);
    EXPECT_EQ(after.run, "");
    EXPECT_TRUE(after.failed);
    // The remembered thread is cleared together with the run, so it cannot carry over to a later
    // answer.
    EXPECT_EQ(d.text("SELECT reply_to FROM board_tickets WHERE id = '" + t.id + "'"), "");
    // The deletion above removed the held rows of all three agents, so they are put back for the
    // next case.
    for (const auto& id : {gone.id, homeless.id, badModel.id}) d.hold(id);
  }
  EXPECT_TRUE(f.argvs().empty());
}

// Walks through the choices in order: the ticket's saved worktree, a new worktree of the project's
// repository, the project's plain folder, then the agent's folder. With none of these a ticket
// fails, while a chat uses the home folder.
TEST(BoardRunner, TheFolderOfARun) {
  Daemon d;
  Fakes f(d);
  // Released from the start, as only the folders matter here. The runs print nothing and end at
  // once.
  f.go();
  fs::path repo = d.tmp.path / "repo", plain = d.tmp.path / "plain", own = d.tmp.path / "own";
  kiv::testing::write_file(repo / "sub" / "f.txt", "x");
  kiv::testing::write_file(plain / "f.txt", "x");
  fs::create_directories(own);
  ASSERT_EQ(kiv::testing::commit_folder(repo.string()), "");
  // One project lies below the root of a repository, one outside any repository, and one has no
  // folder on this daemon.
  ASSERT_TRUE(d.board->SetProjects({{"site", (repo / "sub").string()}, {"loose", plain.string()}, {"nowhere", ""}}));
  Agent withFolder = makeAgent(d, {.name = "Own", .profile = "claude", .folder = own.string()});
  Agent bare = makeAgent(d, {.name = "Bare", .profile = "claude"});

  // Runs the ticket once more and waits for the end of that run.
  auto runOnce = [&](const std::string& id) {
    size_t before = d.thread(id).size();
    auto t = d.get(id);
    // A ticket that is already queued or running needs no comment to get going.
    if (t.run.empty()) ASSERT_TRUE(d.board->AddComment(id, "go", ""));
    // An empty run field is not enough, since it is also empty before a run. The comment adds one
    // entry, so with 3 before, at least 5 show that the run wrote something too.
    EXPECT_TRUE(eventually([&] { return d.get(id).run.empty() && d.thread(id).size() > before + 1; }));
  };
  auto make = [&](const std::string& project, const Agent& a) {
    // Creating the ticket with an agent is what starts its first run.
    auto t = d.board->CreateTicket({.title = project, .project = project, .agent = a.id});
    EXPECT_TRUE(t) << t.error().message();
    EXPECT_TRUE(eventually([&] { return d.get(t->id).run.empty(); }));
    return d.get(t->id);
  };

  // A project in a repository: a new worktree, in the project's sub-folder.
  Ticket site = make("site", bare);
  session::Info first = infoOf(d, site.session);
  // Stops here if there is no worktree, because the next lines look inside it.
  ASSERT_TRUE(first.Worktree);
  // The worktree covers the whole repository, so the project's place within it is added to the
  // path.
  EXPECT_EQ(first.Cwd, first.Worktree->Path + "/sub");
  // Folder and worktree are saved on the ticket, which is how the next run finds them again.
  EXPECT_EQ(site.folder, first.Cwd);
  EXPECT_EQ(site.worktree, session::worktree_json(*first.Worktree));

  // The next run continues in it.
  runOnce(site.id);
  session::Info second = infoOf(d, d.get(site.id).session);
  // A different session in the same folder: the work of the first run is there for the second.
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.Cwd, first.Cwd);
  ASSERT_TRUE(second.Worktree);
  EXPECT_EQ(second.Worktree->Path, first.Worktree->Path);

  // Its folder removed: a new worktree.
  fs::remove_all(first.Cwd);
  runOnce(site.id);
  session::Info third = infoOf(d, d.get(site.id).session);
  ASSERT_TRUE(third.Worktree);
  EXPECT_NE(third.Worktree->Path, first.Worktree->Path);

  // A worktree text that does not decode passes to the next choice.
  d.exec("UPDATE board_tickets SET worktree = '{' WHERE id = '" + site.id + "'");
  runOnce(site.id);
  session::Info fourth = infoOf(d, d.get(site.id).session);
  ASSERT_TRUE(fourth.Worktree);
  EXPECT_NE(fourth.Worktree->Path, third.Worktree->Path);

  // Outside any repository: the project folder itself, no worktree.
  Ticket loose = make("loose", bare);
  // A plain folder is used as it is, and nothing about it is saved on the ticket.
  session::Info l = infoOf(d, loose.session);
  EXPECT_EQ(l.Cwd, plain.string());
  EXPECT_FALSE(l.Worktree);
  EXPECT_EQ(loose.folder, "");
  EXPECT_EQ(loose.worktree, "");

  // No project folder: the agent's own folder, or none at all.
  Ticket mine = make("nowhere", withFolder);
  // The project is known but has no folder here, so the choice falls to the agent.
  EXPECT_EQ(infoOf(d, mine.session).Cwd, own.string());
  Ticket none = make("nowhere", bare);
  EXPECT_EQ(none.session, "");
  EXPECT_EQ(d.thread(none.id).back().body,
            "The run did not start: no folder: the ticket's project has no folder on this daemon and the agent has "
            "none");

  // A chat of an agent without a folder runs in the home folder and keeps its status.
  ASSERT_TRUE(d.board->AddComment(bare.chat, "hello", ""));
  // The chat's run field is empty before the first run as well. A session on the ticket is what
  // shows that the run took place.
  EXPECT_TRUE(eventually([&] { return d.get(bare.chat).run.empty() && !d.get(bare.chat).session.empty(); }));
  Ticket chat = d.get(bare.chat);
  EXPECT_EQ(infoOf(d, chat.session).Cwd, base::home_dir());
  // Running does not move a chat between columns, so there are no status events in its thread
  // either.
  EXPECT_EQ(chat.status, "backlog");
  for (const auto& c : d.thread(chat.id)) EXPECT_NE(c.kind, "event") << c.body;
}

TEST(BoardRunner, TheArgumentsOfARun) {
  Daemon d;
  Fakes f(d);
  Agent a = makeAgent(d, {.name = "Ada",
                          .profile = "codex",
                          .model = "gpt-5",
                          .mcp = R"({"mcpServers":{"docs":{"url":"https://d/<x>"}}})",
                          .folder = d.tmp.str()});
  Ticket t = d.ticket("fix", a.id);
  Ticket again = d.get(t.id);
  // Assigning the ticket at creation has already started it, with no need for Start or a wait.
  ASSERT_EQ(again.run, "running");
  // The fake writes its arguments once it runs, which may be after the start.
  ASSERT_TRUE(eventually([&] { return !f.argvs().empty(); }));
  auto argvs = f.argvs();
  ASSERT_EQ(argvs.size(), 1u);
  const auto& args = argvs[0];
  ASSERT_GE(args.size(), 6u);
  // The last six arguments are the -c pair, the model pair, "--" and the prompt. The first four
  // are compared here and the other two below; what precedes them is left open.
  std::vector<std::string> tail(args.end() - 6, args.end() - 2);
  EXPECT_EQ(tail, (std::vector<std::string>{"-c", R"(mcp_servers.docs={url = "https://d/\u003cx\u003e"})",
                                            "--model", "gpt-5"}));
  // This ends the options, so a prompt can begin with a dash and still be taken as text.
  EXPECT_EQ(args[args.size() - 2], "--");
  const std::string& p = args.back();
  EXPECT_TRUE(p.starts_with("You are Ada, an agent")) << p;
  EXPECT_NE(p.find("Title: fix\n"), std::string::npos);

  // Nothing of the MCP arguments or the prompt is stored.
  std::string stored = d.text("SELECT payload FROM events WHERE session_id = '" + again.session +
                              "' AND type = 'session.started'");
  // The stored event keeps a placeholder where the server settings were, so it still shows that
  // there were some.
  EXPECT_EQ(stored.find("https://d"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("You are Ada"), std::string::npos) << stored;
  EXPECT_NE(stored.find("<mcp>"), std::string::npos) << stored;

  // Two runs never share a nonce.
  auto nonce = [](const std::string& prompt) {
    // The 7 skips the length of "<board-". The first match is in the sentence that introduces the
    // fence, which carries the same nonce.
    size_t at = prompt.find("<board-") + 7;
    return prompt.substr(at, prompt.find('>', at) - at);
  };
  f.go();
  ASSERT_TRUE(eventually([&] { return d.get(t.id).run.empty(); }));
  ASSERT_TRUE(d.board->AddComment(t.id, "once more", ""));
  ASSERT_TRUE(eventually([&] { return f.argvs().size() == 2; }));
  argvs = f.argvs();
  EXPECT_EQ(nonce(argvs[0].back()).size(), 26u);
  // Swapping the two runs changes nothing in this comparison, so their unknown order does no harm.
  EXPECT_NE(nonce(argvs[0].back()), nonce(argvs[1].back()));
}

// Follows one ticket through two runs. Each end writes a run record, then the answer, then the
// move to review. The comments made during the first run lead to one more run, not two.
TEST(BoardRunner, TheEndOfARun) {
  Daemon d;
  Fakes f(d);
  Agent a = makeAgent(d, {.name = "Ada", .profile = "claude", .folder = d.tmp.str(), .max_parallel = 1});
  f.out(kClaudeDone);
  Ticket t = d.ticket("fix", a.id);
  // During the run: a reply requeues the ticket, under the reply's thread.
  Comment top = *d.board->AddComment(t.id, "question", "");
  ASSERT_TRUE(d.board->AddComment(t.id, "also this", top.id));
  // Kept now because the second run will put its own session on the ticket.
  std::string firstSession = d.get(t.id).session;
  ASSERT_FALSE(firstSession.empty());
  f.go();
  // The requeued run starts at the end of the first and ends too.
  ASSERT_TRUE(eventually([&] {
    auto th = d.thread(t.id);
    // Both conditions are needed: the count shows that two runs have ended, and the empty field
    // that no further one is waiting.
    return d.get(t.id).run.empty() && std::count_if(th.begin(), th.end(), [](auto& c) { return c.kind == "run"; }) == 2;
  }));
  auto th = d.thread(t.id);
  std::vector<std::string> seen;
  // Each entry becomes author, kind, body and a ^ for replies to the question. The second answer
  // carries the ^, as that run was asked for in the thread; the first does not.
  for (const auto& c : th) seen.push_back(c.author + "|" + c.kind + "|" + c.body + "|" + (c.parent == top.id ? "^" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "you|event|created the ticket|",
                      "you|event|assigned this to Ada|",
                      "Ada|event|moved this from Backlog to In Progress|",
                      "you||question|",
                      "you||also this|^",
                      "Ada|run||",
                      "Ada||Done|",
                      "Ada|event|moved this from In Progress to In Review|",
                      "Ada|event|moved this from In Review to In Progress|",
                      "Ada|run||",
                      "Ada||Done|^",
                      "Ada|event|moved this from In Progress to In Review|",
                  }));
  // Index 5 is the first run's record, after three events and two comments. It holds the session,
  // the duration and the steps, while its body is empty.
  const Comment& record = th[5];
  EXPECT_EQ(record.session, firstSession);
  EXPECT_GE(record.seconds, 0);
  EXPECT_EQ(record.steps, (std::vector<std::string>{"Bash: make"})) << (record.steps.empty() ? "" : record.steps[0]);
  Ticket done = d.get(t.id);
  EXPECT_EQ(done.status, "review");
  EXPECT_FALSE(done.failed);

  // A second end of the same session changes nothing. The worker may still
  // be announcing the first end: it is stopped (and joined) before counting.
  d.board->Stop();
  size_t n = th.size();
  int changes = d.changes;
  // Called directly with a session that has already ended. The ticket is no longer running in it,
  // so neither the thread nor the count of announced changes may grow.
  d.board->ended(infoOf(d, done.session));
  EXPECT_EQ(d.thread(t.id).size(), n);
  EXPECT_EQ(d.changes, changes);
}

// Takes the rules for the final answer through a real process and into the thread. An answer is
// posted as the agent, a failure as "kiv".
TEST(BoardRunner, FailedRunsSayWhy) {
  struct Case {
    std::string name, profile, out, err;
    int code;
    std::string author, body;
  } cases[] = {
      {"exit 3 with stderr", "claude", "", "boom\n", 3, "kiv", "The run failed (exit code 3).\n\n```\nboom\n```"},
      {"claude error result", "claude",
       lines({R"({"type":"result","subtype":"error_max_turns","is_error":true})"}), "", 1, "kiv",
       "The run failed: result/error_max_turns"},
      {"codex message then error", "codex",
       lines({R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})",
              R"({"type":"turn.failed","error":{"message":"quota"}})"}),
       "", 0, "kiv", "The run failed: quota"},
      {"codex error then message", "codex",
       lines({R"({"type":"error","message":"slow"})",
              R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})"}),
       "", 0, "Ada", "hi"},
      {"no answer", "claude", "not json\n", "", 0, "kiv", "The run ended without an answer."},
  };
  for (const auto& c : cases) {
    Daemon d;
    Fakes f(d);
    // Output and release come before the ticket, so the run finds everything ready and does not
    // wait. Each case has a daemon of its own and shares no files with the others.
    f.out(c.out, c.code, c.err);
    f.go();
    Agent a = makeAgent(d, {.name = "Ada", .profile = c.profile, .folder = d.tmp.str()});
    Ticket t = d.ticket("t", a.id);
    ASSERT_TRUE(eventually([&] { return d.get(t.id).run.empty(); })) << c.name;
    auto th = d.thread(t.id);
    ASSERT_GE(th.size(), 3u);
    // The last entry is written after the answer, so the answer is the one before it.
    const Comment& answer = th[th.size() - 2];
    EXPECT_EQ(answer.author, c.author) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    // The failed mark and the author must agree: a slow-down reported before a good message does
    // not count as a failure.
    EXPECT_EQ(d.get(t.id).failed, c.author == "kiv") << c.name;
  }
}

TEST(BoardRunner, AKilledRunAndAGoneSession) {
  Daemon d;
  Fakes f(d);
  f.out("", 0, "half way\n");
  Agent a = makeAgent(d, {.name = "Ada", .profile = "claude", .folder = d.tmp.str()});
  Ticket t = d.ticket("t", a.id);
  std::string sid = d.get(t.id).session;
  // The fake waits for go; its standard error is written only after it.
  ASSERT_TRUE(d.board->AddComment(t.id, "x", ""));
  auto s = d.mgr->Get(sid);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Kill());
  // The comment during the run asks for another one, so the ticket may be running again when it is
  // looked at. A new session then shows that the killed run is over.
  ASSERT_TRUE(eventually([&] { return d.get(t.id).run != "running" || d.get(t.id).session != sid; }));
  auto th = d.thread(t.id);
  bool found = false;
  // The next run may already have added entries, so the whole thread is searched and not just its
  // end.
  for (const auto& c : th)
    if (c.author == "kiv" && c.body == "The run failed (exit code -1).") found = true;
  EXPECT_TRUE(found);

  // A session the manager no longer knows.
  Ticket other = d.ticket("other");
  // The ticket claims to be running in a session that never existed, and it is still in the
  // backlog.
  d.exec("UPDATE board_tickets SET agent = '" + a.id + "', run = 'running', session = 'ghost' WHERE id = '" +
         other.id + "'");
  session::Info ghost;
  ghost.ID = "ghost";
  ghost.Status = "exited";
  // An hour ahead, in milliseconds. Now minus this start would be negative, and the record must
  // show 0 seconds instead.
  ghost.CreatedAt = Board::now() + 3600 * 1000;
  // The notice returns before the ticket is settled, so the result has to be waited for.
  d.board->SessionChanged(ghost);
  ASSERT_TRUE(eventually([&] { return d.get(other.id).run.empty(); }));
  auto oth = d.thread(other.id);
  ASSERT_GE(oth.size(), 2u);
  EXPECT_EQ(oth[oth.size() - 2].kind, "run");
  // Even a lost session leaves a run record. Here the answer is the last entry and the record
  // comes directly before it.
  EXPECT_EQ(oth[oth.size() - 2].seconds, 0);
  EXPECT_EQ(oth.back().body, "The run's session is gone: session not found");
  EXPECT_TRUE(d.get(other.id).failed);
}

}  // namespace
}  // namespace kiv::board
