// Headless runs and chat turns with a fake agent program: what the daemon
// stores of its output lines and standard error, how a run ends, and which
// next turns it takes.
#include <signal.h>

#include <thread>

#include "base/json.h"
#include "eventlog/types.h"
#include "session/headless.h"
#include "session/output.h"
#include "term_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session {
namespace {

using namespace testing_term;

// The fake claude picks its behaviour by its last argument (the prompt or
// the turn's text) and records its arguments in argv-<that argument>.
constexpr const char* kFakeClaude = R"SH(#!/bin/sh
for a in "$@"; do last="$a"; done
printf '%s\n' "$@" > "$KIV_TEST_DIR/argv-$last"
case "$last" in
basic)
  echo '{"type":"system","subtype":"init","session_id":"t-1"}'
  echo '{"type":"assistant","session_id":"t-2","message":{"content":[{"type":"text","text":"hello"}]}}'
  echo 'progress 50%'
  head -c 4194400 /dev/zero | tr '\0' x; echo
  printf 'bad \377 nul \000 end\n'
  printf '{"type":"result","subtype":"success","result":"done","usage":{"input_tokens":1,"output_tokens":2}}\r\n'
  head -c 20000 /dev/zero | tr '\0' e >&2
  printf 'no newline at end'
  ;;
quiet)
  echo '{"type":"system","session_id":"q-1"}'
  ;;
msgs)
  for i in 1 2 3 4; do echo "{\"type\":\"assistant\",\"message\":{\"content\":\"m$i\"}}"; done
  printf '{"type":"assistant","message":{"content":"%s"}}\n' "$(head -c 5000 /dev/zero | tr '\0' y)"
  ;;
badthread)
  echo '{"type":"system","session_id":"-rf"}'
  ;;
linger)
  ( trap '' PIPE; sleep 3; echo '{"type":"assistant","message":{"content":"late"}}'; touch "$KIV_TEST_DIR/late-done" ) &
  echo '{"type":"system","session_id":"L-1"}'
  ;;
hang)
  sleep 60 &
  echo $! > "$KIV_TEST_DIR/hang-child"
  echo '{"type":"system","session_id":"h-1"}'
  wait
  ;;
*)
  echo "{\"type\":\"assistant\",\"session_id\":\"other\",\"message\":{\"content\":\"reply\"}}"
  echo '{"type":"result","subtype":"success","result":"ok"}'
  ;;
esac
)SH";

// Runs a shell script in the place of the agent program. The prompt selects the script's branch,
// so a test chooses the agent's behaviour by the text it sends, and then checks the stored events
// and the arguments the script wrote down.
class HeadlessTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    // Written under the agent's real name into bin, which is how the manager comes to start it.
    write_script(bin / "claude", kFakeClaude);
    // The script writes its files below this folder; without the variable its paths would start at
    // the root of the file system.
    m->BaseEnv.push_back("KIV_TEST_DIR=" + root.string());
  }

  // Provider, mode and prompt are overwritten whatever the request says; its other fields pass
  // through, and an empty folder becomes root.
  base::Result<Info> start(const std::string& prompt, CreateReq req = {}) {
    req.Provider = "claude";
    req.Mode = "headless";
    req.Prompt = prompt;
    if (req.Cwd.empty()) req.Cwd = root.string();
    return m->Create(req);
  }

  // Waits for the current run of a session to be over.
  void settle(const std::string& id) {
    // Ended() belongs to the current run, so this has to be called again after each turn. Since it
    // is a void helper, a failed ASSERT leaves just the helper.
    auto s = get(id);
    ASSERT_TRUE(s && s->Ended());
    ASSERT_TRUE(s->Ended()->wait_for(30s)) << "run of " << id << " did not end";
  }

  // Relies on the line feed the script prints after each argument. The name is the run's last
  // argument, so two runs with the same text share one file.
  std::vector<std::string> argvOf(const std::string& last) {
    std::vector<std::string> out;
    std::string all = read_file(root / ("argv-" + last));
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  // The agent.message payloads of a session as (kind, text) pairs.
  std::vector<std::pair<std::string, std::string>> messages(const std::string& id) {
    // Keeps the order of the log, which lets tests compare by index.
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events(id)) {
      if (e.Type != "agent.message") continue;
      auto j = base::parse_json(e.Payload);
      out.emplace_back(j->value("kind", ""), j->value("text", ""));
    }
    return out;
  }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// One run sends each kind of line: JSON, plain text, an overlong line, bytes that are not UTF-8, a
// CRLF ending and an unfinished last line. Indexes into evs and msgs differ, because evs also
// holds the start, thread and exit events.
TEST_F(HeadlessTest, RunStoresEachLineThenTheErrorTail) {
  auto info = start("basic");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Mode, "headless");
  settle(info->ID);

  auto evs = events(info->ID);
  std::vector<std::string> t;
  for (auto& e : evs) t.push_back(e.Type);
  EXPECT_EQ(t, (std::vector<std::string>{"session.started", "agent.message", "agent.message", "chat.thread",
                                         "agent.message", "agent.message", "agent.message", "agent.message",
                                         "agent.message", "agent.message", "session.exited"}));
  auto started = base::parse_json(evs[0].Payload);
  auto argv = (*started)["argv"].get<std::vector<std::string>>();
  // The stored command line hides the prompt, while the script itself received the real text, as
  // the last check of this test shows.
  EXPECT_EQ(argv.back(), "<prompt>");
  // The second JSON line reports t-2, but the first id wins and there is one thread event.
  EXPECT_EQ(base::parse_json(evs[3].Payload)->value("thread", ""), "t-1");

  auto msgs = messages(info->ID);
  // The long line has 4194400 bytes, 96 more than 4 MiB, and leaves no message. The line after it
  // holds a 0xFF byte, stored as the three-byte replacement character, and a NUL, which is why its
  // expected text is given with its length of 17.
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[0], (std::pair<std::string, std::string>{"prompt", "basic"}));
  EXPECT_EQ(msgs[1].first, "system/init");
  EXPECT_EQ(msgs[2], (std::pair<std::string, std::string>{"assistant", "hello"}));
  EXPECT_EQ(msgs[3], (std::pair<std::string, std::string>{"stdout", "progress 50%"}));
  // The 4 MiB line is dropped whole; the next ones are kept.
  EXPECT_EQ(msgs[4], (std::pair<std::string, std::string>{"stdout", std::string("bad \xEF\xBF\xBD nul \0 end", 17)}));
  // The trailing carriage return does not keep this line from being read as JSON.
  EXPECT_EQ(msgs[5], (std::pair<std::string, std::string>{"result/success", "done"}));
  // The output ended without a line feed, and the rest in the buffer is still stored.
  EXPECT_EQ(msgs[6], (std::pair<std::string, std::string>{"stdout", "no newline at end"}));
  // Standard error becomes a single message after the output lines, with 8192 of its 20000 bytes.
  EXPECT_EQ(msgs[7], (std::pair<std::string, std::string>{"stderr", std::string(8192, 'e')}));

  // A JSON line keeps its own bytes under raw; other lines have null.
  auto line = base::parse_json(evs[2].Payload);
  EXPECT_EQ((*line)["raw"]["session_id"], "t-1");
  // Event 5 is the progress line, which is not JSON.
  EXPECT_TRUE((*base::parse_json(evs[5].Payload))["raw"].is_null());

  Info after = get(info->ID)->Info();
  EXPECT_EQ(after.Status, "exited");
  EXPECT_EQ(after.Thread, "t-1");
  // A request that does not ask for permissions starts the agent with this flag.
  EXPECT_TRUE(contains(argvOf("basic"), "--dangerously-skip-permissions"));
  EXPECT_EQ(argvOf("basic").back(), "basic");
}

TEST_F(HeadlessTest, QuietRunHasNoErrorMessageAndKeepsLastThreeAnswers) {
  // The three runs are started before the first wait, so they may overlap.
  auto quiet = start("quiet");
  ASSERT_TRUE(quiet) << quiet.error().message();
  auto many = start("msgs");
  ASSERT_TRUE(many) << many.error().message();
  auto bad = start("badthread");
  ASSERT_TRUE(bad) << bad.error().message();
  settle(quiet->ID);
  settle(many->ID);
  settle(bad->ID);
  // An empty standard error leaves no message, not an empty one.
  for (auto& [kind, text] : messages(quiet->ID)) EXPECT_NE(kind, "stderr");

  // Copied out under the session's lock, which must not be held while the
  // manager's is taken (the manager's comes first).
  std::vector<std::string> msgs;
  {
    auto s = get(many->ID);
    std::lock_guard lk(s->mu);
    msgs = s->msgs;
  }
  // Of five answers the last three remain, and the long one is cut from 5000 bytes to 2048.
  EXPECT_EQ(msgs, (std::vector<std::string>{"m3", "m4", std::string(2048, 'y')}));
  // An id that could be read as an option never becomes the thread.
  EXPECT_EQ(get(bad->ID)->Info().Thread, "");
}

// The script exits at once but leaves a background process that holds its output open for three
// more seconds. That process ignores SIGPIPE, so it reaches its touch command even if nobody reads
// its line any more.
TEST_F(HeadlessTest, ChildHoldingThePipesNeitherHoldsTheRunNorWritesIntoTheNextTurn) {
  auto info = start("linger");
  ASSERT_TRUE(info) << info.error().message();
  settle(info->ID);
  EXPECT_EQ(get(info->ID)->Info().Status, "exited");

  // This text matches no named branch, so the script gives its standard reply. The turn is
  // possible because the first run reported a thread id.
  auto turn = m->Message(info->ID, "next", "", "");
  ASSERT_TRUE(turn) << turn.error().message();
  settle(info->ID);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the late line has been written; checking earlier would pass without having tested
  // anything.
  while (!fs::exists(root / "late-done") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(root / "late-done"));
  for (auto& [kind, text] : messages(info->ID)) EXPECT_NE(text, "late");
}

// The script starts a sleep of its own and records its process id, so the test can tell whether
// the kill reached further than the script.
TEST_F(HeadlessTest, KillEndsTheWholeGroup) {
  auto info = start("hang");
  ASSERT_TRUE(info) << info.error().message();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The shell creates the file before echo fills it, so the loop waits for content and not just
  // for the file.
  while (read_file(root / "hang-child").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  pid_t grandchild = std::stoi(read_file(root / "hang-child"));
  ASSERT_TRUE(get(info->ID)->Kill());
  settle(info->ID);
  // A run ended by a kill has no exit status of its own and shows -1.
  EXPECT_EQ(get(info->ID)->Info().ExitCode, -1);
  deadline = std::chrono::steady_clock::now() + 20s;
  // Signal 0 sends nothing and just asks whether the process exists. It may linger for a moment
  // until it is reaped, hence the loop. The sleep of 60 seconds outlasts this wait, so it does not
  // end by itself in the meantime.
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(grandchild, 0), 0) << "the agent's child outlived the kill";
}

// Prepares one session for each reason to refuse a turn: still running, no thread id, a board run
// and a terminal. The quiet session could take a turn and is used for bad texts.
TEST_F(HeadlessTest, TurnsAreRefusedUntilTheyCanRun) {
  auto running = start("hang");
  ASSERT_TRUE(running) << running.error().message();
  auto quiet = start("quiet");
  ASSERT_TRUE(quiet) << quiet.error().message();
  auto nothread = start("msgs");
  ASSERT_TRUE(nothread) << nothread.error().message();
  auto board = start("quiet", CreateReq{.Board = true});
  ASSERT_TRUE(board) << board.error().message();
  auto term = startScript("sleep 30");
  ASSERT_TRUE(term) << term.error().message();
  // The running and the terminal session are left out, as waiting for them would time out.
  for (auto* id : {&quiet->ID, &nothread->ID, &board->ID}) settle(*id);

  struct Case {
    // want is compared as a prefix, because the last row's message goes on with details of the
    // failed start.
    std::string id, text, want;
  };
  std::vector<Case> cases{
      {"nope", "hi", "session not found"},
      {quiet->ID, "", "bad request: text is required, at most 32 KB"},
      {quiet->ID, std::string(32769, 'a'), "bad request: text is required, at most 32 KB"},
      {term->ID, "hi", "bad request: only a chat session takes messages"},
      {board->ID, "hi", "bad request: only a chat session takes messages"},
      {running->ID, "hi", "bad request: the agent is still working; stop it or wait"},
      {nothread->ID, "hi", "bad request: the CLI gave this session no conversation to continue"},
      {quiet->ID, "with\0nul", "bad request: start claude: "},
  };
  // The table's literal ends at its NUL when it becomes a string, so the row is given all 8 bytes
  // here. A program argument cannot contain a NUL, which makes the start fail.
  cases.back().text = std::string("with\0nul", 8);
  for (const auto& c : cases) {
    auto r = m->Message(c.id, c.text, "", "");
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  // The refusals, even the one that came as late as the start, leave the session ready for a turn.
  EXPECT_EQ(get(quiet->ID)->Info().Status, "exited");
  auto events_before = events(quiet->ID).size();
  // The largest text goes through.
  std::string big(32768, 'b');
  // Exactly 32 KB, one byte less than the refused text. It is too long for a file name, so no
  // arguments are recorded and the test goes by the events.
  auto ok = m->Message(quiet->ID, big, "", "");
  ASSERT_TRUE(ok) << ok.error().message();
  settle(quiet->ID);
  EXPECT_GT(events(quiet->ID).size(), events_before);
}

// Each turn starts the program anew with --resume and the thread id. The permission given with the
// turn decides its mode; without one, the choice made when the session was created applies.
TEST_F(HeadlessTest, TurnResumesTheThreadWithItsPermissionAndModel) {
  auto plain = start("quiet");
  ASSERT_TRUE(plain) << plain.error().message();
  auto asking = start("quiet", CreateReq{.AskPermissions = true});
  ASSERT_TRUE(asking) << asking.error().message();
  settle(plain->ID);
  settle(asking->ID);

  struct Case {
    std::string id, text, model, permission;
    bool skip;
    // Arguments that must appear side by side; when empty, nothing is looked for.
    std::vector<std::string> mode;
  };
  std::vector<Case> cases{
      {plain->ID, "t-default", "", "", true, {}},
      {plain->ID, "t-plan", "opus", "plan", false, {"--permission-mode", "plan"}},
      {asking->ID, "t-asked", "", "", false, {}},
  };
  for (const auto& c : cases) {
    auto r = m->Message(c.id, c.text, c.model, c.permission);
    ASSERT_TRUE(r) << r.error().message();
    // Message returns once the turn has started, not when it is over.
    EXPECT_EQ(r->Status, "running");
    EXPECT_EQ(r->Permission, c.permission);
    EXPECT_EQ(r->Model, c.model);
    settle(c.id);
    auto argv = argvOf(c.text);
    EXPECT_EQ(contains(argv, "--dangerously-skip-permissions"), c.skip) << c.text;
    auto at = std::find(argv.begin(), argv.end(), "--resume");
    // Has to stop on failure, since the next line reads the element after this one.
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at + 1), "q-1");
    if (!c.mode.empty()) {
      EXPECT_NE(std::search(argv.begin(), argv.end(), c.mode.begin(), c.mode.end()), argv.end());
    }
    EXPECT_EQ(contains(argv, "opus"), !c.model.empty());

    auto evs = events(c.id);
    // The plain session has two turns in its log, told apart by permission. An empty permission is
    // searched with its key, because an empty string would be found in every payload.
    auto turn = std::find_if(evs.begin(), evs.end(), [&](auto& e) {
      return e.Type == "turn.started" && e.Payload.find(c.permission.empty() ? "\"permission\":\"\"" : c.permission) !=
                                             std::string::npos;
    });
    ASSERT_NE(turn, evs.end());
    // The user's text is stored as a message directly before the turn's start.
    auto prompt = std::prev(turn);
    EXPECT_EQ(prompt->Type, "agent.message");
    EXPECT_NE(prompt->Payload.find(c.text), std::string::npos);
    auto shown = (*base::parse_json(turn->Payload))["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(shown.back(), "<prompt>");
  }
  // The thread stays the first run's, whatever a turn reports.
  EXPECT_EQ(get(plain->ID)->Info().Thread, "q-1");
}

TEST_F(HeadlessTest, TurnNeedsItsFolderAndItsEventsStored) {
  fs::create_directories(root / "work");
  auto info = start("quiet", CreateReq{.Cwd = (root / "work").string()});
  ASSERT_TRUE(info) << info.error().message();
  settle(info->ID);
  // The session and its thread are still there, so the missing folder is the sole reason for the
  // refusal.
  fs::remove_all(root / "work");
  auto r = m->Message(info->ID, "hi", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request: the session's folder " + (root / "work").string() + " is gone");

  auto other = start("quiet");
  ASSERT_TRUE(other) << other.error().message();
  settle(other->ID);
  // Taken before the refused turn, to compare with the count after it.
  size_t stored = events(other->ID).size();
  // The event log refuses the turn's events.
  ASSERT_TRUE(m->DB().lease().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events "
                                   "WHEN NEW.type = 'turn.started' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // This text selects the branch that runs on for a minute, so a process left behind would still
  // be alive when it is checked.
  auto failed = m->Message(other->ID, "hang", "", "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("refused"), std::string::npos) << failed.error().message();
  Info after = get(other->ID)->Info();
  EXPECT_EQ(after.Status, "exited");
  EXPECT_NE(::kill(static_cast<pid_t>(after.Pid), 0), 0) << "the turn's process was left running";
  // The trigger refuses just turn.started, yet the prompt's message is missing as well: the turn's
  // events are stored together or not at all.
  EXPECT_EQ(events(other->ID).size(), stored);
}

TEST_F(HeadlessTest, InterruptedSessionResumesItsStoredThreadAfterARestart) {
  auto info = start("hang");
  ASSERT_TRUE(info) << info.error().message();
  auto s = get(info->ID);
  // Waits for the thread id to arrive. The run itself stays alive, so the log has a start but no
  // exit.
  follow(info->ID, [&](const std::string&) { return !s->Info().Thread.empty(); });
  ASSERT_EQ(s->Info().Thread, "h-1");

  // A second manager on the same log acts as the restart. It finds a start without an exit and
  // reports the session as interrupted.
  auto again = NewManager(*log, data.string());
  ASSERT_TRUE(again) << again.error().message();
  auto& m2 = *again;
  // The environment and the path are not in the log; they are copied so that the new manager finds
  // the same script and folder.
  m2->BaseEnv = m->BaseEnv;
  m2->LoginPath = m->LoginPath;
  auto replayed = m2->Get(info->ID);
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)->Info().Status, "interrupted");
  auto turn = m2->Message(info->ID, "resumed", "", "");
  ASSERT_TRUE(turn) << turn.error().message();
  ASSERT_TRUE((*replayed)->Ended()->wait_for(30s));
  auto argv = argvOf("resumed");
  auto at = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(at, argv.end());
  // The new manager took no part in the first run, so this id can only come from the log.
  EXPECT_EQ(*(at + 1), "h-1");
}

// Builds its own log and manager, without the fixture, and an agent that exits at once, since just
// the recorded command line matters.
TEST(DisplayedArgvTest, McpArgumentsShowAsOneElement) {
  // Checked through the command line a board run records.
  kiv::testing::TempDir tmp{"kiv-mcp-argv"};
  fs::path data = tmp.path / "data", bin = tmp.path / "bin";
  fs::create_directories(data);
  write_script(bin / "claude", "#!/bin/sh\nexit 0\n");
  auto l = eventlog::Log::Open((data / "events.db").string());
  ASSERT_TRUE(l);
  auto mm = NewManager(**l, data.string());
  ASSERT_TRUE(mm);
  auto& m = *mm;
  // Replaces the whole environment, with the script's folder at the front of PATH.
  m->BaseEnv = {"HOME=" + tmp.path.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
  auto info = m->Create(CreateReq{.Provider = "claude", .Cwd = tmp.path.string(), .Mode = "headless",
                                  .Prompt = "p", .ExtraArgs = {"--mcp-config", "{}", "--strict"}, .Board = true});
  ASSERT_TRUE(info) << info.error().message();
  auto s = m->Get(info->ID);
  ASSERT_TRUE((*s)->Ended()->wait_for(30s));
  auto evs = (*l)->Since(info->ID, 0, 100);
  ASSERT_TRUE(evs);
  auto argv = (*base::parse_json((*evs)[0].Payload))["argv"].get<std::vector<std::string>>();
  // Guards the index below, which would wrap around on a shorter list.
  ASSERT_GE(argv.size(), 3u);
  // The three extra arguments are shown as one element, so the position is counted from the end.
  EXPECT_EQ(argv[argv.size() - 3], "<mcp>");
  EXPECT_EQ(argv.back(), "<prompt>");
  EXPECT_FALSE(contains(argv, "--strict"));
  // A board run records no prompt message.
  for (auto& e : *evs) EXPECT_NE(e.Type, "agent.message");
  // The manager was given a reference to the log, so it has to go before the log is closed.
  m.reset();
  std::ignore = (*l)->Close();
}

}  // namespace
}  // namespace kiv::session
