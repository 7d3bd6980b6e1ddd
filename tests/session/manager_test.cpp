/*
 * Checks how a manager rebuilds its sessions from a stored event log, how appended events reach
 * followers, and how session data goes to and from JSON. The replay tests fill the log while no
 * manager runs, then start one and look both at the sessions it holds and at the events the start
 * itself added. The follower tests build a Session by hand and append to it under its lock, with a
 * subscription as the wake-up signal and Events as the data path. The JSON tests at the end need
 * neither log nor manager.
 */
#include <gtest/gtest.h>

#include <thread>

#include "eventlog/types.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace kiv::session {
namespace {

namespace ev = eventlog;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = ev::Log::Open(dir_ + "/events.db");
    ASSERT_TRUE(l) << l.error().message();
    log_ = std::move(*l);
  }
  // Runs even when SetUp failed, so the log may be null. The result of Close is dropped because
  // one test has closed the log already.
  void TearDown() override {
    if (log_) (void)log_->Close();
  }
  // Can be called again on the same log to act out a daemon restart. A failed start is recorded as
  // a test failure and gives null.
  std::unique_ptr<Manager> start() {
    auto m = NewManager(*log_, dir_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  // Appends the items as one batch, numbered from 1 in a fresh session. The ASSERT only leaves
  // this helper, so the calling test runs on after a failure.
  void put(std::string_view id, std::vector<ev::Item> items, std::string_view profile = "claude") {
    auto r = log_->Append(id, profile, items);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<ev::Event> events(std::string_view id) {
    auto r = log_->Since(id, 0, 10000);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<ev::Event>{};
  }
  static ev::Item started(std::string mode = "interactive") {
    ev::Started s;
    s.argv = {"claude"};
    s.cols = 80;
    s.rows = 24;
    s.cwd = "/w";
    s.mode = std::move(mode);
    s.pid = 100;
    s.provider = "claude";
    s.title = "T";
    return ev::session_started(s);
  }

  // Declaration order matters: dir_ is built from tmp_, and members are destroyed in reverse, so
  // the log goes before the folder that holds its file.
  kiv::testing::TempDir tmp_{"kiv-manager"};
  std::string dir_ = tmp_.str();
  std::unique_ptr<ev::Log> log_;
};

// A running session with a held lease gets exactly two more events at the start: the release
// first, as number 8, then the interruption, as number 9.
TEST_F(ManagerTest, RestartReleasesHeldLeasesThenInterruptsRunningSessions) {
  const std::string id = "000000000001aaaaaaaa";
  // The lease of c1 is granted and released again, so only c2 with fence 2 is still held when the
  // log ends.
  put(id, {started(), ev::lease_granted("c1", 1), ev::lease_released("c1", 1),
           ev::lease_granted("c2", 2), ev::pty_output("hello"), ev::pty_resize(100, 30),
           ev::pty_output("more")});

  auto m = start();
  ASSERT_TRUE(m);
  auto evs = events(id);
  ASSERT_EQ(evs.size(), 9u);
  EXPECT_EQ(evs[7].Type, "lease.released");
  EXPECT_EQ(evs[7].Payload, R"({"client_id":"c2","fence":2})");
  EXPECT_EQ(evs[7].Profile, "claude");
  EXPECT_EQ(evs[8].Type, "session.interrupted");
  EXPECT_EQ(evs[8].Payload, R"({"reason":"daemon restarted"})");

  auto s = m->Get(id);
  ASSERT_TRUE(s);
  Info i = (*s)->Info();
  EXPECT_EQ(i.Status, "interrupted");
  EXPECT_EQ(i.Lease.Holder, "");
  // Releasing clears the holder but keeps the fence number.
  EXPECT_EQ(i.Lease.Fence, 2);
  // Seven events put by the test plus the two added by the start.
  EXPECT_EQ(i.LastSeq, 9);
  // The later resize to 100 by 30 wins over the 80 by 24 of the start event.
  EXPECT_EQ(i.Cols, 100);
  EXPECT_EQ(i.Rows, 30);
  EXPECT_EQ(i.Profile, "claude");

  // A second restart finds nothing left to release or interrupt.
  m.reset();
  // The log now ends with a released lease and an interrupted session, so this replay must append
  // nothing and the count stays at 9.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(events(id).size(), 9u);
  EXPECT_EQ((*again->Get(id))->Info().Status, "interrupted");
}

TEST_F(ManagerTest, ReplayRebuildsEachSessionsLastState) {
  const std::string exited = "000000000002bbbbbbbb";
  const std::string chat = "000000000003cccccccc";
  const std::string tree = "000000000004dddddddd";
  const std::string linked = "000000000005eeeeeeee";
  const std::string nolink = "000000000006ffffffff";
  // Output that arrives after the exit must raise the last sequence number without making the
  // session run again.
  put(exited, {started(), ev::pty_resize(90, 20), ev::pty_output("x"), ev::session_exited(3),
               ev::pty_output("late")});
  // A turn that starts after the exit sets the session running again, with pid 77 in place of 100.
  // That is why the restart interrupts this one although its log holds an exit.
  put(chat, {started("headless"), ev::chat_thread("th-1"), ev::session_exited(0),
             ev::turn_started({"claude", "<prompt>"}, "opus", "plan", 77)});
  put(tree, {started(), ev::worktree_created("/repo", "/data/worktrees/x", "kiv/x"),
             ev::failover_completed("000000000001aaaaaaaa"), ev::session_exited(-1),
             ev::handoff_written("handoffs/x.md"), ev::failover_blocked("all cooling", 5000)});
  ev::Started withIssue;
  withIssue.mode = "";  // an empty mode reads back as interactive
  withIssue.issue = R"({"source":"linear","id":"i","identifier":"K-1","title":"t","url":"u"})";
  // The link event adds its pull request to the issue stored at the start. The limit hit must
  // leave the blocked time at 0, since no failover_blocked event follows.
  put(linked, {ev::session_started(withIssue), ev::issue_linked(true, "https://pr/1"),
               ev::failover_started("claude", "000000000009aaaaaaaa", "claude-2"),
               ev::limit_hit("claude", "limit", 0), ev::session_exited(1)});
  // This session was started without an issue, and a link event alone must not create one.
  put(nolink, {started(), ev::issue_linked(false, "https://pr/2"), ev::session_exited(0)});
  // The log also holds streams that are not sessions. This one must show up neither in Get nor in
  // List.
  put("usage:claude", {ev::usage_snapshot("{}", "[]")});

  auto m = start();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Get("usage:claude"));

  Info e = (*m->Get(exited))->Info();
  EXPECT_EQ(e.Status, "exited");
  EXPECT_EQ(e.ExitCode, 3);
  EXPECT_EQ(e.Cols, 90);
  EXPECT_EQ(e.Rows, 20);
  EXPECT_EQ(e.LastSeq, 5);  // the output after the end counts too
  EXPECT_EQ(e.Pid, 100);
  EXPECT_EQ(e.Title, "T");
  EXPECT_EQ(e.Mode, "interactive");
  EXPECT_GT(e.CreatedAt, 0);
  // An ended session gets no interruption, so the five events put above are all there is.
  EXPECT_EQ(events(exited).size(), 5u);

  auto cs = *m->Get(chat);
  Info c = cs->Info();
  EXPECT_EQ(c.Status, "interrupted");
  EXPECT_EQ(c.Pid, 77);
  EXPECT_EQ(c.Model, "opus");
  EXPECT_EQ(c.Permission, "plan");
  EXPECT_EQ(c.Thread, "th-1");
  EXPECT_EQ(c.Mode, "headless");
  EXPECT_EQ(events(chat).back().Type, "session.interrupted");

  auto ts = *m->Get(tree);
  Info t = ts->Info();
  ASSERT_TRUE(t.Worktree);
  EXPECT_EQ(t.Worktree->Repo, "/repo");
  EXPECT_EQ(t.Worktree->Path, "/data/worktrees/x");
  EXPECT_EQ(t.Worktree->Branch, "kiv/x");
  EXPECT_EQ(t.FailoverFrom, "000000000001aaaaaaaa");
  // A negative exit code is kept as it is, and the events after the exit do not reset it.
  EXPECT_EQ(t.ExitCode, -1);
  EXPECT_EQ(ts->handoff, "handoffs/x.md");
  EXPECT_EQ(ts->blocked, 5000);

  auto ls = *m->Get(linked);
  Info l = ls->Info();
  ASSERT_TRUE(l.Issue);
  EXPECT_EQ(l.Issue->Identifier, "K-1");
  EXPECT_EQ(l.Issue->PRURL, "https://pr/1");
  EXPECT_EQ(l.FailoverTo, "000000000009aaaaaaaa");
  EXPECT_EQ(ls->blocked, 0);
  EXPECT_EQ(l.Mode, "interactive");
  EXPECT_EQ(l.Status, "exited");

  EXPECT_FALSE((*m->Get(nolink))->Info().Issue);

  std::vector<std::string> order;
  for (const auto& i : m->List()) order.push_back(i.ID);
  // The reverse of the order in which the sessions were put, which is also descending ID.
  EXPECT_EQ(order, (std::vector<std::string>{nolink, linked, tree, chat, exited}));
}

// A start event with a damaged payload still yields a session. Each field is decoded on its own,
// so one bad value costs that field only and the title beside it survives.
TEST_F(ManagerTest, ReplayUsesWhatDecodesOfABrokenPayload) {
  struct Case {
    const char* name;
    const char* payload;
    const char* want_title;
    int want_cols;
    int64_t want_pid;
  };
  // The numbers in the overflow case are too large for their fields: 99999999999 does not fit 32
  // bits, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. Both must read as
  // 0, not as a wrapped value.
  const std::vector<Case> cases = {
      {"wrong types are left empty", R"({"title":"T","cols":"80","pid":1.5,"rows":24})", "T", 0, 0},
      {"keys match without case", R"({"Title":"T","COLS":81,"pid":9})", "T", 81, 9},
      {"overflow is a wrong type", R"({"title":"T","cols":99999999999,"pid":18446744073709551615})",
       "T", 0, 0},
      {"not JSON at all", R"({"title":)", "", 0, 0},
      {"not an object", R"(["title"])", "", 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The single digit from n keeps the ID at the 20 characters used elsewhere, which holds for up
    // to ten cases. The checking loop resets n to build the same IDs again.
    std::string id = "00000000000" + std::to_string(n++) + "aaaaaaaa";
    auto l = log_->DB().lease();
    // Written with SQL because ev::Started is typed and could not carry a text in cols or a
    // payload that is not JSON. The row has sequence number 1 and time 5.
    auto st = l.prepare("INSERT INTO events VALUES(?, 1, 'p', 'session.started', ?, 5)");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind(1, id).bind_blob(2, c.payload).run());
  }
  auto m = start();
  ASSERT_TRUE(m);
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "00000000000" + std::to_string(n++) + "aaaaaaaa";
    auto s = m->Get(id);
    ASSERT_TRUE(s);
    Info i = (*s)->Info();
    EXPECT_EQ(i.Title, c.want_title);
    EXPECT_EQ(i.Cols, c.want_cols);
    EXPECT_EQ(i.Pid, c.want_pid);
    // Even a payload that gives nothing leaves a session that counts as running, so the start
    // interrupts it.
    EXPECT_EQ(i.Status, "interrupted");
    // The creation time comes from the time column of the row, so a broken payload cannot lose it.
    EXPECT_EQ(i.CreatedAt, 5);
  }
}

// The held lease makes the replay append a release. When the log refuses that, NewManager must
// fail with the database's message and not hand out a manager whose state the log does not hold.
TEST_F(ManagerTest, AFailedReplayAppendStopsTheStart) {
  put("000000000001aaaaaaaa", {started(), ev::lease_granted("c", 1)});
  {
    auto l = log_->DB().lease();
    // Set up only after the events are in, since the trigger refuses every insert from here on.
    // The block gives the lease back before the manager starts on the same database.
    ASSERT_TRUE(l.exec("CREATE TRIGGER refuse BEFORE INSERT ON events "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  auto m = NewManager(*log_, dir_);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("disk full"), std::string::npos);
}

TEST_F(ManagerTest, EmptyManagerAndDefaults) {
  auto m = start();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->List().empty());
  auto g = m->Get("nope");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::is(g.error(), ErrSessionNotFound));
  EXPECT_EQ(g.error().message(), "session not found");
  EXPECT_FALSE(m->Watching());
  // With nobody watching, the call has no one to tell and must simply return.
  m->OnChange(Info{});
  EXPECT_EQ(m->DataDir(), dir_);
  // Compares addresses: the manager uses the log's own database object, not a second one on the
  // same file.
  EXPECT_EQ(&m->DB(), &log_->DB());
  EXPECT_FALSE(m->connected.pending());
  // Two connections before anyone looks merge into one pending signal, so the first take succeeds
  // and the second finds nothing.
  m->ClientConnected();
  m->ClientConnected();
  EXPECT_TRUE(m->connected.take());
  EXPECT_FALSE(m->connected.take());
}

TEST_F(ManagerTest, AppendsWakeEachFollowerWithoutWaitingForIt) {
  auto m = start();
  // Built directly, with no process and no start event, so that its sequence numbers come only
  // from the appends below.
  auto s = std::make_shared<Session>(m.get(), log_.get(), "000000000001aaaaaaaa");
  s->info.Profile = "claude";
  auto idle = s->Subscribe();
  auto gone = s->Subscribe();
  gone.cancel();
  // Cancelling a second time must do no harm.
  gone.cancel();
  {
    std::lock_guard lk(s->mu);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->appendLocked(ev::pty_output("x")));
    // Two events in one append, so it moves LastSeq by two, from 50 to 52, but is a single
    // wake-up.
    ASSERT_TRUE(s->appendAllLocked({ev::pty_output("a"), ev::pty_output("b")}));
  }
  EXPECT_EQ(s->Info().LastSeq, 52);
  // Fifty-one appends to a follower that never reads: one pending wake-up.
  EXPECT_TRUE(idle.wake->take());
  EXPECT_FALSE(idle.wake->take());
  EXPECT_FALSE(gone.wake->pending());

  // A failed append leaves LastSeq and wakes nobody.
  ASSERT_TRUE(log_->Close());
  {
    std::lock_guard lk(s->mu);
    auto r = s->appendLocked(ev::pty_output("lost"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ev::ErrClosed));
  }
  EXPECT_EQ(s->Info().LastSeq, 52);
  EXPECT_FALSE(idle.wake->pending());
}

// Reads page by page while another thread appends, and expects the numbers 1 to 2000 with no gap
// and no repeat.
TEST_F(ManagerTest, AFollowerSeesEveryEventOnceWhileAppendsRace) {
  auto m = start();
  auto s = std::make_shared<Session>(m.get(), log_.get(), "000000000001aaaaaaaa");
  {
    std::lock_guard lk(s->mu);
    // More than one page of 500 is stored before the follower subscribes, so it has to catch up on
    // old events while new ones arrive. The thread text equals the event's sequence number, which
    // lets the reader check each payload.
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(s->appendLocked(ev::chat_thread(std::to_string(i + 1))));
  }
  constexpr int64_t kTotal = 2000;
  std::thread writer([&] {
    for (int64_t i = 701; i <= kTotal; ++i) {
      std::lock_guard lk(s->mu);
      ASSERT_TRUE(s->appendLocked(ev::chat_thread(std::to_string(i))));
    }
  });
  // Subscribing comes before the first read. An event appended between a read and the wait then
  // leaves a wake-up pending; with the order turned round it could be missed.
  auto sub = s->Subscribe();
  std::vector<int64_t> seen;
  int64_t last = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (last < kTotal && std::chrono::steady_clock::now() < deadline) {
    // One wake-up can stand for many events, so each round reads on until a page comes back short.
    // With 700 events stored, a full page of 500 is followed by one holding the other 200 and
    // whatever was added since.
    for (;;) {
      auto page = s->Events(last, 500);
      ASSERT_TRUE(page);
      for (const auto& e : *page) {
        ASSERT_EQ(e.Payload, R"({"thread":")" + std::to_string(e.Seq) + R"("})");
        seen.push_back(e.Seq);
        last = e.Seq;
      }
      if (page->size() < 500) break;
    }
    // Nothing is appended after the last event, so there is no wait once it has been seen. The
    // deadline turns a lost wake-up into a failed count instead of a hang.
    if (last < kTotal) sub.wake->wait_until(deadline);
  }
  writer.join();
  sub.cancel();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kTotal));
  for (int64_t i = 0; i < kTotal; ++i) ASSERT_EQ(seen[i], i + 1);
}

TEST(InfoJSON, KeysInOrderAndEmptyOnesLeftOut) {
  Info bare;
  bare.ID = "id1";
  bare.Status = "running";
  bare.Mode = "interactive";
  // These keys are written even when empty or zero. All others, from worktree to permission,
  // appear only when set, as the full value below shows.
  EXPECT_EQ(info_json(bare),
            R"({"id":"id1","title":"","provider":"","profile":"","cwd":"","status":"running",)"
            R"("exit_code":0,"pid":0,"cols":0,"rows":0,"last_seq":0,"created_at":0,)"
            R"("lease":{"holder":"","fence":0},"mode":"interactive","failover":false})");

  Info full = bare;
  full.Title = "t";
  full.Provider = "claude";
  full.Profile = "p";
  full.Cwd = "/w";
  full.ExitCode = -1;
  full.Pid = 5;
  full.Cols = 80;
  full.Rows = 24;
  full.LastSeq = 9;
  full.CreatedAt = 1700000000000;
  full.Lease = {"c1", 3};
  full.Worktree = Worktree{"/r", "/p", "kiv/x"};
  full.Task = "do";
  full.Failover = true;
  full.AskPermissions = true;
  full.FailoverFrom = "a";
  full.FailoverTo = "b";
  full.BaseCommit = "abc";
  full.Issue = Issue{"github", "1", "#1", "x", "u", "pr"};
  full.Teams = true;
  full.Lead = "L";
  full.Board = true;
  full.Thread = "th";
  full.Model = "m";
  full.Permission = "plan";
  EXPECT_EQ(info_json(full),
            R"({"id":"id1","title":"t","provider":"claude","profile":"p","cwd":"/w","status":"running",)"
            R"("exit_code":-1,"pid":5,"cols":80,"rows":24,"last_seq":9,"created_at":1700000000000,)"
            R"("lease":{"holder":"c1","fence":3},"worktree":{"repo":"/r","path":"/p","branch":"kiv/x"},)"
            R"("mode":"interactive","task":"do","failover":true,"ask_permissions":true,)"
            R"("failover_from":"a","failover_to":"b","base_commit":"abc",)"
            R"("issue":{"source":"github","id":"1","identifier":"#1","title":"x","url":"u","pr_url":"pr"},)"
            R"("teams":true,"lead":"L","board":true,"thread":"th","model":"m","permission":"plan"})");
  // An issue without a pull request leaves pr_url out.
  EXPECT_EQ(issue_json(Issue{"linear", "i", "K-1", "t", "u", ""}),
            R"({"source":"linear","id":"i","identifier":"K-1","title":"t","url":"u"})");
}

TEST(CreateReqJSON, Reading) {
  struct Case {
    const char* name;
    const char* body;
    bool strict;
    const char* error;  // nullptr: success
    // Called for the successful cases only. The failing ones leave it empty, and calling an empty
    // std::function throws.
    std::function<void(const CreateReq&)> check;
  };
  // In the strict cases an unknown key is an error, also inside the issue; otherwise it is
  // ignored, even when CreateReq has a member of that name, such as argv. The two large integers
  // would look harmless if cut to 32 bits: 4294967296 is 2^32 and would become 0, and
  // 18446744073709551615 would become -1. Both must be refused.
  const std::vector<Case> cases = {
      {"every key", R"({"provider":"claude","profile":"p","cwd":"/w","title":"t","cols":100,
        "rows":30,"worktree":true,"mode":"headless","prompt":"go","task":"do","failover":true,
        "ask_permissions":true,"issue":{"source":"github","id":"1","identifier":"#1","title":"x",
        "url":"u"},"oh_my_zsh":false,"model":"m","permission":"plan","teams":true})",
       true, nullptr,
       [](const CreateReq& r) {
         EXPECT_EQ(r.Provider, "claude");
         EXPECT_EQ(r.Cols, 100);
         EXPECT_EQ(r.Rows, 30);
         EXPECT_TRUE(r.Worktree);
         EXPECT_EQ(r.Mode, "headless");
         ASSERT_TRUE(r.Issue);
         EXPECT_EQ(r.Issue->Identifier, "#1");
         // The flag is optional, so an explicit false has to stay distinct from a key that was not
         // given.
         ASSERT_TRUE(r.OhMyZsh);
         EXPECT_FALSE(*r.OhMyZsh);
         EXPECT_TRUE(r.Teams);
         EXPECT_EQ(r.Permission, "plan");
       }},
      {"keys without case", R"({"CWD":"/w","Ask_Permissions":true,"OH_MY_ZSH":true})", false,
       nullptr,
       [](const CreateReq& r) {
         EXPECT_EQ(r.Cwd, "/w");
         EXPECT_TRUE(r.AskPermissions);
         EXPECT_EQ(r.OhMyZsh, std::optional<bool>(true));
       }},
      {"null is absent", R"({"issue":null,"oh_my_zsh":null,"title":null,"cols":null})", true,
       nullptr,
       [](const CreateReq& r) {
         EXPECT_FALSE(r.Issue);
         EXPECT_FALSE(r.OhMyZsh);
         EXPECT_EQ(r.Title, "");
         EXPECT_EQ(r.Cols, 0);
       }},
      {"fields without a key cannot be set", R"({"argv":["sh"],"board":true,"from":"x"})", false,
       nullptr,
       [](const CreateReq& r) {
         EXPECT_TRUE(r.argv.empty());
         EXPECT_FALSE(r.Board);
         EXPECT_EQ(r.from, "");
       }},
      {"unknown key refused when strict", R"({"cwd":"/w","argv":["sh"]})", true, "argv", nullptr},
      {"unknown key inside the issue refused when strict", R"({"issue":{"extra":1}})", true,
       "extra", nullptr},
      {"text where a number belongs", R"({"cols":"80"})", false, "cols", nullptr},
      {"fraction where an integer belongs", R"({"rows":24.5})", false, "rows", nullptr},
      {"integer too large", R"({"cols":4294967296})", false, "cols", nullptr},
      {"integer that wraps to -1", R"({"rows":18446744073709551615})", false, "rows", nullptr},
      {"number where text belongs", R"({"cwd":1})", false, "cwd", nullptr},
      {"text where a flag belongs", R"({"failover":"yes"})", false, "failover", nullptr},
      {"issue that is not an object", R"({"issue":"K-1"})", false, "issue", nullptr},
      {"body that is not an object", R"([1])", false, "object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = base::parse_json(c.body);
    ASSERT_TRUE(v);
    auto r = read_create_req(*v, c.strict);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), base::ErrBadJSON));
      // The message must name the offending key, or say that an object was expected.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    c.check(*r);
  }
}

}  // namespace
}  // namespace kiv::session
