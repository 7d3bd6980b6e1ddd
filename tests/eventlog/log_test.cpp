/*
 * Exercises the event log against a real database file: how appends number events, what a failed
 * call leaves behind, which rows each reader returns, and what holds after a reopen or a close.
 * The fixture opens one log per test and closes it afterwards, so a test that reopens the file
 * closes the first log and puts the new one in its place. Rows are written through the log's own
 * append calls, or inserted directly through a leased connection where a test needs chosen times.
 * The tests of concurrent access block inside an append's step, which runs while the call is in
 * progress, and use that window to line up reads or other appends.
 */
#include "eventlog/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include "eventlog/types.h"
#include "tests/support/temp_dir.h"

namespace kiv::eventlog {
namespace {

// Every test works on its own database file, so sequence numbers, extra tables and dropped indexes
// cannot carry over from one test to the next.
class LogTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests may use log_ without
  // checking it for null.
  void SetUp() override {
    auto l = Log::Open(path());
    ASSERT_TRUE(l) << l.error().message();
    log_ = std::move(*l);
  }
  // Runs also after a failed SetUp, when log_ is still null, and after tests that closed the log
  // themselves. A second Close succeeds, as the test of the closed log checks.
  void TearDown() override {
    if (log_) (void)log_->Close();
    log_.reset();
  }
  std::string path() const { return dir_ + "/events.db"; }

  // Reads everything after 0, that is from the first event on, under a limit no test here comes
  // near. The numbers stay in the order Since yields them, so comparing the result with range()
  // checks order as well as gaps and duplicates.
  std::vector<int64_t> seqs(std::string_view id) {
    auto evs = log_->Since(id, 0, 1 << 30);
    EXPECT_TRUE(evs) << evs.error().message();
    std::vector<int64_t> out;
    for (const auto& e : *evs) out.push_back(e.Seq);
    return out;
  }
  // Inserts a row with a chosen time, for the readers that order by it.
  void put(std::string_view id, int64_t seq, std::string_view type, int64_t ts) {
    auto l = log_->DB().lease();
    // The literals for profile and payload take no placeholder, so the type is parameter 3 and the
    // time is parameter 4. The fatal assertions leave only this helper: a failed insert fails the
    // test but does not stop its body.
    auto st = l.prepare("INSERT INTO events VALUES(?, ?, 'p', ?, '{}', ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind(1, id).bind(2, seq).bind(3, type).bind(4, ts).run());
  }

  // Must stay declared before dir_, which is initialised from it. Members are destroyed in reverse
  // order, so log_ goes before the folder object does.
  kiv::testing::TempDir tmp_{"kiv-eventlog"};
  std::string dir_ = tmp_.str();
  std::unique_ptr<Log> log_;
};

// Both ends are included: range(1, 4) is 1, 2, 3, 4. With from above to the result is empty, which
// is what a session without events compares equal to.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(LogTest, SequenceNumbersStartAtOneAndFollowItemOrderPerSession) {
  auto a = log_->Append("a", "p1", {pty_resize(1, 1)});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].Seq, 1);
  EXPECT_EQ((*a)[0].SessionID, "a");
  EXPECT_EQ((*a)[0].Profile, "p1");

  auto three = log_->Append("a", "p1", {chat_thread("x"), chat_thread("y"), chat_thread("z")});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  // Session "a" already holds event 1, so the three items of this call get 2, 3 and 4 in the order
  // they were listed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*three)[i].Seq, i + 2);
  // The lower bound is exclusive: reading after 1 yields 2, 3 and 4, and the limit of 10 is not
  // reached.
  auto back = log_->Since("a", 1, 10);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].Payload, R"({"thread":"x"})");
  EXPECT_EQ((*back)[2].Payload, R"({"thread":"z"})");

  // Numbers are counted per session, so "b" starts at 1 although "a" already has four events.
  auto b = log_->Append("b", "p2", {chat_thread("q")});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0].Seq, 1);
  EXPECT_EQ(seqs("a"), range(1, 4));
}

// Eight threads make 60 calls each, 480 in all, spread over three sessions. What the calls
// returned is collected and then compared with what is stored, so a number handed out twice,
// skipped or never written shows up.
TEST_F(LogTest, ConcurrentAppendsLeaveNoGapAndNoDuplicate) {
  constexpr int kThreads = 8, kCalls = 60;
  const std::vector<std::string> ids = {"s1", "s2", "s3"};
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::map<std::string, std::set<int64_t>> returned;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        // Each thread rotates through the ids from its own offset: thread 1 goes s2, s3, s1 and so
        // on. That way several threads compete for the same session.
        const std::string& id = ids[(t + c) % ids.size()];
        // Calls carry one, two or three items in turn, so the check on consecutive numbers within
        // one call has batches to work on.
        std::vector<Item> items(1 + c % 3, pty_output("x"));
        auto r = log_->Append(id, "p", items);
        if (!r) {
          ++failures;
          continue;
        }
        // Guards only the map, and is taken after the append has returned, so the appends
        // themselves still overlap. The failure counter is atomic because a failed append counts
        // it without this lock.
        std::lock_guard lk(mu);
        for (size_t i = 0; i < r->size(); ++i) {
          // One call's events are consecutive even with other writers around.
          if (i > 0 && (*r)[i].Seq != (*r)[i - 1].Seq + 1) ++failures;
          // The insert reports false when the number is already in the set, which means two events
          // of one session were given the same number.
          if (!returned[id].insert((*r)[i].Seq).second) ++failures;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = log_->LastSeqs();
  ASSERT_TRUE(last);
  for (const auto& id : ids) {
    // Three views of a session must agree: the stored rows run from 1 to n, LastSeqs says n, and
    // the calls together returned n distinct numbers.
    auto stored = seqs(id);
    EXPECT_EQ(stored, range(1, static_cast<int64_t>(stored.size()))) << id;
    EXPECT_EQ(static_cast<size_t>((*last)[id]), stored.size());
    EXPECT_EQ(returned[id].size(), stored.size());
  }
}

TEST_F(LogTest, FailedCallWritesNothingAndLeavesNoGap) {
  // A step may write other tables in the same transaction; those writes must
  // go with the call.
  {
    auto l = log_->DB().lease();
    ASSERT_TRUE(l.exec("CREATE TABLE side(x INTEGER)"));
    // Refuses one row mid-call, after earlier items of the call were inserted.
    ASSERT_TRUE(l.exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  // Prepares its insert on the transaction's own connection, so the row in side belongs to the
  // append and is undone with it.
  Step writes_side = [](base::Tx& tx) -> base::Status {
    auto st = tx.lease().prepare("INSERT INTO side VALUES(1)");
    if (!st) return std::unexpected(st.error());
    return (*st)->run();
  };
  // Writes to side before it refuses, so that there is something to roll back; a step failing at
  // once would not show whether its writes are undone.
  Step fails = [&](base::Tx& tx) -> base::Status {
    if (auto r = writes_side(tx); !r) return r;
    return base::fail_plain("step refused");
  };
  const Item good = chat_thread("t");
  // JSON has no number for NaN, so this payload has no valid encoding.
  const Item nan{"x.nan", base::json{{"v", std::nan("")}}};
  // The text ends after the colon. The next item hides the same kind of broken text inside a
  // larger value, where checking only the outermost payload would miss it.
  const Item bad_raw{"x.raw", RawJSON{"{\"a\":"}};
  const Item bad_nested{"x.nested", base::json{{"r", raw("[1,")}}};
  const Item refused{"bad", base::json::object()};

  struct Case {
    const char* name;
    Step step;
    std::vector<Item> items;
    const char* error;
  };
  // The refused item comes first in one case and third in another, so the failure is tried both
  // with no row and with two rows of the call already inserted.
  const std::vector<Case> cases = {
      {"failing step", fails, {good}, "step refused"},
      {"NaN payload", writes_side, {good, nan}, "cannot encode payload"},
      {"invalid raw payload", writes_side, {good, good, bad_raw}, "cannot encode payload"},
      {"invalid nested raw value", writes_side, {bad_nested}, "cannot encode payload"},
      {"first item refused", writes_side, {refused, good}, "refused"},
      {"third item refused", writes_side, {good, good, refused}, "refused"},
  };
  // One stored event gives the cases something to damage: after each failure the session must
  // still be exactly 1, neither lost nor extended.
  ASSERT_TRUE(log_->Append("s", "p", {good}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = log_->AppendWith(c.step, "s", "p", c.items);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(seqs("s"), range(1, 1));
    // Lives only for this round of the loop, so the lease ends before the next case appends.
    auto l = log_->DB().lease();
    auto st = l.prepare("SELECT COUNT(*) FROM side");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->step());
    EXPECT_EQ((*st)->col_int(0), 0);
  }
  // The next call continues where the last successful one ended.
  auto ok = log_->AppendWith(writes_side, "s", "p", {good});
  ASSERT_TRUE(ok);
  // Six failed calls have passed since event 1. Had any of them used up a number, this would be
  // higher than 2.
  EXPECT_EQ((*ok)[0].Seq, 2);
}

// Twelve batches of 100 give "s" the numbers 1 to 1200. The 100 rows of "other" are there to be
// left out.
TEST_F(LogTest, SincePagesByPrimaryKey) {
  std::vector<Item> batch(100, pty_output("."));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(log_->Append("s", "p", batch));
  ASSERT_TRUE(log_->Append("other", "p", batch));
  struct Case {
    int64_t after, limit, first, last;  // first/last 0: empty
  };
  // After 1000 only 200 rows remain, so the page is shorter than its limit. Reading after 1199
  // yields the single last row, and starting at the end or far beyond it is an empty page, not an
  // error.
  for (const auto& c : std::vector<Case>{{0, 500, 1, 500},
                                         {1000, 500, 1001, 1200},
                                         {1199, 500, 1200, 1200},
                                         {1200, 500, 0, 0},
                                         {5000, 500, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "after " << c.after);
    auto evs = log_->Since("s", c.after, c.limit);
    ASSERT_TRUE(evs);
    if (c.first == 0) {
      EXPECT_TRUE(evs->empty());
      continue;
    }
    ASSERT_FALSE(evs->empty());
    EXPECT_EQ(evs->front().Seq, c.first);
    EXPECT_EQ(evs->back().Seq, c.last);
    // With the first and last numbers already checked, the count rules out missing rows between
    // them: 1001 to 1200 must be 200 events.
    EXPECT_EQ(static_cast<int64_t>(evs->size()), c.last - c.first + 1);
    for (const auto& e : *evs) EXPECT_EQ(e.SessionID, "s");
  }
}

// A follower's read waited for the one connection while another session's
// large append held it, so every echo queued behind the flood. Reads now
// run beside an append in progress and see the last commit before it.
TEST_F(LogTest, SinceReadsWhileAnAppendIsInProgress) {
  ASSERT_TRUE(log_->Append("s", "p", {pty_output("a")}));
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are guarded by mu. The main thread reads read_beside only after joining the
  // writer.
  bool in_step = false, read_done = false, read_beside = false;
  std::thread writer([&] {
    // The step runs inside the call, so as long as it blocks here the append stays unfinished.
    auto r = log_->AppendWith(
        [&](base::Tx&) -> base::Status {
          std::unique_lock lk(mu);
          in_step = true;
          cv.notify_all();
          // Long past what any read takes; a read that waits for this
          // append comes back only once it gives up.
          cv.wait_for(lk, std::chrono::seconds(20), [&] { return read_done; });
          // True only if the reads finished during the wait. After a time-out it stays false,
          // which tells reads that ran beside the append from reads that had to wait for it.
          read_beside = read_done;
          return {};
        },
        "other", "p", {pty_output(std::string(32768, 'x'))});
    EXPECT_TRUE(r) << r.error().message();
  });
  {
    // The reads may start only once the step is running; otherwise they could finish before the
    // append began and prove nothing.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return in_step; });
  }
  auto got = log_->Since("s", 0, 10);
  // The result has two layers, an optional around the kind of result Since gives, so both are
  // checked before the events are counted.
  auto tried = log_->TrySince("s", 0, 10);
  {
    std::lock_guard lk(mu);
    read_done = true;
  }
  cv.notify_all();
  writer.join();
  EXPECT_TRUE(read_beside);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  ASSERT_TRUE(tried.has_value());
  ASSERT_TRUE(*tried);
  EXPECT_EQ((*tried)->size(), 1u);
  EXPECT_EQ(seqs("other"), range(1, 1));
}

// A keystroke's echo queued behind every 32 KiB piece of another
// session's flood: whichever append grabbed the freed connection first won,
// and the flooding pump, already running, nearly always did. When the
// connection comes free, waiting small appends now go first, and a large one
// that has let enough of them pass goes next.
class AppendTurns : public LogTest {
 protected:
  // An append whose step records its label and may hold the connection
  // until the test lets it go.
  std::thread append(std::string label, size_t bytes, bool hold = false) {
    // The label is captured by value because the thread outlives this call. It also serves as the
    // session id, so seqs(label) later shows that the append was stored once. The recorded order
    // is that of the steps, not of the thread starts.
    return std::thread([this, label, bytes, hold] {
      auto r = log_->AppendWith(
          [&](base::Tx&) -> base::Status {
            std::unique_lock lk(mu_);
            order_.push_back(label);
            cv_.notify_all();
            // Waiting gives up mu_, so await_order can look at the list meanwhile. The wait has no
            // time limit, so a test that holds an append must call release() before it joins the
            // threads.
            if (hold) cv_.wait(lk, [&] { return released_; });
            return {};
          },
          label, "p", {pty_output(std::string(bytes, 'x'))});
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  void await_order(size_t n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [&] { return order_.size() >= n; }));
  }
  // Waits until the log counts that many appends waiting for their turn.
  void await_waiting(int64_t small, int64_t large) {
    // Polls for an exact match, so it is meant for the time while a held append keeps the queue
    // from moving. Otherwise the counts could pass the wanted values unseen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto w = log_->waiting();
      if (w.small == small && w.large == large) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << w.small << " small, " << w.large << " large";
      std::this_thread::yield();
    }
  }
  // The flag is set under the lock, so a step cannot miss it between testing the condition and
  // going to sleep. It is never reset: later holds in the same test would not block.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The log decides what counts as large. The wait for counts of 0 small and 1 large confirms that
  // kLarge falls on that side.
  static constexpr size_t kLarge = 32768, kSmall = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;  // mu_
  bool released_ = false;           // mu_
};

TEST_F(AppendTurns, SmallAppendsGoBeforeLargeOnesThatWaitedLonger) {
  std::vector<std::thread> ts;
  ts.push_back(append("flood-1", kLarge, /*hold=*/true));
  // Without this wait flood-2 could get the connection first, and nothing would hold it while the
  // others queue up.
  await_order(1);
  ts.push_back(append("flood-2", kLarge));
  await_waiting(0, 1);
  ts.push_back(append("keys-1", kSmall));
  await_waiting(1, 1);
  ts.push_back(append("keys-2", kSmall));
  await_waiting(2, 1);
  release();
  for (auto& t : ts) t.join();
  // The two small appends may run in either order; the test fixes only that both come before
  // flood-2, which had queued ahead of them.
  ASSERT_EQ(order_.size(), 4u);
  EXPECT_EQ(order_[0], "flood-1");
  EXPECT_EQ(order_[3], "flood-2");
  for (const char* id : {"flood-1", "flood-2", "keys-1", "keys-2"}) EXPECT_EQ(seqs(id), range(1, 1)) << id;
}

TEST_F(AppendTurns, ALargeAppendGoesOnceEnoughSmallOnesPassedIt) {
  // Four more than may pass a waiting large append, so some small ones must remain behind it. With
  // fewer, flood-2 would come last whether or not the limit worked.
  const int small = static_cast<int>(Log::kSmallPass) + 4;
  std::vector<std::thread> ts;
  ts.push_back(append("flood-1", kLarge, /*hold=*/true));
  await_order(1);
  ts.push_back(append("flood-2", kLarge));
  await_waiting(0, 1);
  for (int i = 0; i < small; ++i) ts.push_back(append("keys-" + std::to_string(i), kSmall));
  // All small appends must be queued before the release, or flood-2 could be served for lack of
  // competitors.
  await_waiting(small, 1);
  release();
  for (auto& t : ts) t.join();
  ASSERT_EQ(order_.size(), static_cast<size_t>(small) + 2);
  auto at = std::find(order_.begin(), order_.end(), "flood-2") - order_.begin();
  // Index 0 is flood-1 and the next kSmallPass places belong to small appends, so flood-2 comes
  // right after them at kSmallPass + 1.
  EXPECT_EQ(at, Log::kSmallPass + 1);
}

TEST_F(LogTest, LastFindsTheNewestEventOrNothing) {
  // An unknown id is not a failure: the outer result holds, and the optional inside it is empty.
  auto none = log_->Last("usage:p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(log_->Append("usage:p", "p", {chat_thread("1"), chat_thread("2")}));
  auto last = log_->Last("usage:p");
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->Seq, 2);
  EXPECT_EQ((*last)->Payload, R"({"thread":"2"})");
}

// Both ends of the range count, so rows at 100 and 200 are in while 99 and 201 are out; a3 lies
// inside but has an unlisted type. The rows are inserted out of order because the result must be
// sorted by time, then session, then number: a1 and b1 share time 100.
TEST_F(LogTest, QueryTakesTheClosedRangeAndTheListedTypes) {
  put("b", 1, "limit.hit", 100);
  put("a", 1, "limit.hit", 100);
  put("a", 2, "failover.started", 150);
  put("a", 3, "pty.output", 150);
  put("a", 4, "limit.hit", 200);
  put("a", 5, "limit.hit", 201);
  put("c", 1, "limit.hit", 99);
  auto r = log_->Query({"limit.hit", "failover.started"}, 100, 200);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(e.SessionID + std::to_string(e.Seq));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1", "a2", "a4"}));
  auto one = log_->Query({"failover.started"}, 0, 1000);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // No types means no events, not events of every type.
  auto empty = log_->Query({}, 0, 1000);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Without the index a history request scans every stored output row while
// appends wait for the connection.
TEST_F(LogTest, QueryReadsTheTypeAndTimeIndexWhichAnOlderFileGetsAtOpen) {
  // Dropping the index puts the file in the state of one made without it, so the plan below can
  // name the index only if Open created it again.
  ASSERT_TRUE(log_->DB().lease().exec("DROP INDEX events_type_ts"));
  ASSERT_TRUE(log_->Close());
  auto again = Log::Open(path());
  ASSERT_TRUE(again) << again.error().message();
  log_ = std::move(*again);
  auto l = log_->DB().lease();
  auto st = l.prepare(
      "EXPLAIN QUERY PLAN SELECT session_id, seq, profile, type, payload, ts FROM events "
      "WHERE ts >= 1 AND ts <= 2 AND type IN ('limit.hit', 'failover.started') ORDER BY ts, session_id, seq");
  ASSERT_TRUE(st) << st.error().message();
  std::string plan;
  // Column 3 of EXPLAIN QUERY PLAN is the readable description of a plan step.
  ASSERT_TRUE((*st)->each([&] { plan += (*st)->col_text(3) + "\n"; }));
  // The text shows a search by type and then by a range of times; a full scan would not contain
  // it. SQLite writes the bounds as > and < even though the query uses >= and <=. The wording is
  // SQLite's own and can change with its release.
  EXPECT_NE(plan.find("USING INDEX events_type_ts (type=? AND ts>? AND ts<?)"), std::string::npos) << plan;
}

// A row is dropped for either reason alone: b2 and b3 for their types, the limit.hit under
// "usage:p" for its id, and the snapshot under "c" for its type. Rows come by session and number,
// so "a" precedes "b" despite its later times.
TEST_F(LogTest, MetaLeavesOutBulkTypesAndUsageIds) {
  put("b", 1, "session.started", 1);
  put("b", 2, "pty.output", 2);
  put("b", 3, "agent.message", 3);
  put("b", 4, "session.exited", 4);
  put("a", 1, "session.started", 5);
  put("a", 2, "lease.granted", 6);
  put("usage:p", 1, "usage.snapshot", 7);
  put("usage:p", 2, "limit.hit", 8);
  put("c", 1, "usage.snapshot", 9);
  auto r = log_->Meta();
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(e.SessionID + std::to_string(e.Seq) + " " + e.Type);
  EXPECT_EQ(got, (std::vector<std::string>{"a1 session.started", "a2 lease.granted",
                                           "b1 session.started", "b4 session.exited"}));
}

TEST_F(LogTest, DeleteForgetsTheSessionOnly) {
  // Deleting a session that has no events succeeds.
  ASSERT_TRUE(log_->Delete("nobody"));
  ASSERT_TRUE(log_->Append("a", "p", {chat_thread("1"), chat_thread("2")}));
  ASSERT_TRUE(log_->Append("b", "p", {chat_thread("1")}));
  ASSERT_TRUE(log_->Delete("a"));
  auto last = log_->LastSeqs();
  ASSERT_TRUE(last);
  // Comparing the whole map shows that "a" has no entry at all, rather than one with 0.
  EXPECT_EQ(*last, (std::map<std::string, int64_t>{{"b", 1}}));
}

// Compares each payload with its exact text twice, as returned by the append and as read back,
// since key order and spacing are part of what is stored.
TEST_F(LogTest, PayloadForms) {
  Started st;
  st.argv = {"claude", "<prompt>"};
  st.cols = 80;
  st.rows = 24;
  st.cwd = "/w";
  st.mode = "interactive";
  st.pid = 42;
  st.provider = "claude";
  st.title = "t";
  st.issue = R"({"source":"github","id":"1","identifier":"#1","title":"x","url":"u"})";
  st.worktree = R"({"repo":"/r","path":"/p","branch":"kiv/1"})";
  // Takes the nested records away and sets the optional fields instead. The expected texts differ
  // accordingly: issue and worktree disappear as keys, rather than turning null, while board,
  // lead, permission and teams appear only here.
  Started minimal = st;
  minimal.issue.reset();
  minimal.worktree.reset();
  minimal.permission = "plan";
  minimal.lead = "L";
  minimal.board = true;
  minimal.teams = true;

  struct Case {
    const char* name;
    Item item;
    std::string want;
  };
  // In the base64 case the literal is split before "a", since a hex escape would otherwise swallow
  // it as a digit, and the length 3 keeps the zero byte: ff 00 61 becomes /wBh. In the last case
  // the lone byte ff becomes U+FFFD, which is ef bf bd in UTF-8.
  const std::vector<Case> cases = {
      {"map keys sorted", pty_resize(120, 40), R"({"cols":120,"rows":40})"},
      {"record keeps its order", lease_granted("c1", 3), R"({"client_id":"c1","fence":3})"},
      {"released keeps its order", lease_released("c1", 3), R"({"client_id":"c1","fence":3})"},
      {"record order beats byte order", worktree_created("/r", "/p", "b"),
       R"({"repo":"/r","path":"/p","branch":"b"})"},
      {"bytes as base64", pty_output(std::string("\xff\x00" "a", 3)), R"({"data":"/wBh"})"},
      {"ready JSON made compact, strings kept",
       Item{"x", RawJSON{"{ \"b\" : [ 1 , 2 ],\n \"a\" : \"x  y\\\" }\" }"}},
       R"({"b":[1,2],"a":"x  y\" }"})"},
      {"agent message with its line", agent_message("assistant", "text", "hi", R"( {"z": 1, "a": 2} )"),
       R"({"kind":"text","raw":{"z":1,"a":2},"role":"assistant","text":"hi"})"},
      {"agent message without a line", agent_message("user", "prompt", "do it"),
       R"({"kind":"prompt","raw":null,"role":"user","text":"do it"})"},
      {"start with nested records",
       session_started(st),
       R"({"argv":["claude","<prompt>"],"ask_permissions":false,"base_commit":"","cols":80,"cwd":"/w",)"
       R"("failover":false,"issue":{"source":"github","id":"1","identifier":"#1","title":"x","url":"u"},)"
       R"("mode":"interactive","pid":42,"provider":"claude","rows":24,"task":"","title":"t",)"
       R"("worktree":{"repo":"/r","path":"/p","branch":"kiv/1"}})"},
      {"start with the optional flags",
       session_started(minimal),
       R"({"argv":["claude","<prompt>"],"ask_permissions":false,"base_commit":"","board":true,"cols":80,)"
       R"("cwd":"/w","failover":false,"lead":"L","mode":"interactive","model":"","permission":"plan",)"
       R"("pid":42,"provider":"claude","rows":24,"task":"","teams":true,"title":"t"})"},
      {"usage snapshot record", usage_snapshot(R"({"status":"ok"})", "[]"),
       R"({"usage":{"status":"ok"},"rows":[]})"},
      {"limit hit", limit_hit("p1", "limit <reached>", 0),
       R"({"profile":"p1","raw":"limit <reached>","resets_at":0})"},
      {"failover started", failover_started("p1", "s2", "p2"),
       R"({"from":"p1","session":"s2","to":"p2"})"},
      {"interrupted", session_interrupted(), R"({"reason":"daemon restarted"})"},
      {"invalid UTF-8 replaced", chat_thread("a\xff"), "{\"thread\":\"a\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = log_->Append("forms", "p", {c.item});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0].Payload, c.want);
    // All cases share one session, so the newest event is the one just appended.
    auto back = log_->Last("forms");
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->Payload, c.want);
    EXPECT_EQ((*back)->Type, c.item.Type);
  }
}

TEST_F(LogTest, EventJSONEmbedsThePayloadAsJSON) {
  Event e{"0123456789abcdef0123", 7, "p1", "pty.resize", R"({"cols":1,"rows":2})", 1700000000000};
  EXPECT_EQ(event_json(e),
            R"({"session_id":"0123456789abcdef0123","seq":7,"profile":"p1","type":"pty.resize",)"
            R"("payload":{"cols":1,"rows":2},"ts":1700000000000})");
  // An empty payload is written as null, because nothing at all after the colon would make the
  // whole event invalid JSON.
  e.Payload.clear();
  EXPECT_NE(event_json(e).find(R"("payload":null)"), std::string::npos);
}

TEST_F(LogTest, EventsSurviveReopen) {
  ASSERT_TRUE(log_->Append("s", "p", {chat_thread("1"), chat_thread("2")}));
  ASSERT_TRUE(log_->Close());
  auto again = Log::Open(path());
  ASSERT_TRUE(again) << again.error().message();
  log_ = std::move(*again);
  auto r = log_->Append("s", "p", {chat_thread("3")});
  ASSERT_TRUE(r);
  // The new log continues from the stored rows; a counter kept only in memory would have started
  // again at 1.
  EXPECT_EQ((*r)[0].Seq, 3);
}

TEST_F(LogTest, EveryOperationAfterCloseFailsAsClosed) {
  ASSERT_TRUE(log_->Append("s", "p", {chat_thread("1")}));
  ASSERT_TRUE(log_->Close());
  auto check = [](const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrClosed)) << e.message();
    EXPECT_NE(e.message().find("event log is closed"), std::string::npos);
  };
  auto a = log_->Append("s", "p", {chat_thread("2")});
  ASSERT_FALSE(a);
  check(a.error());
  // Shows that the refusal comes before the step is called, so a closed log causes none of the
  // step's side effects.
  bool step_ran = false;
  auto w = log_->AppendWith([&](base::Tx&) -> base::Status { step_ran = true; return {}; }, "s", "p",
                            {chat_thread("2")});
  ASSERT_FALSE(w);
  EXPECT_FALSE(step_ran);
  check(w.error());
  auto s = log_->Since("s", 0, 10);
  ASSERT_FALSE(s);
  check(s.error());
  auto m = log_->Meta();
  ASSERT_FALSE(m);
  check(m.error());
  auto l = log_->LastSeqs();
  ASSERT_FALSE(l);
  check(l.error());
  auto d = log_->Delete("s");
  ASSERT_FALSE(d);
  check(d.error());
  EXPECT_TRUE(log_->Close());
}

TEST(LogOpen, RefusesAFileThatIsNotADatabase) {
  kiv::testing::TempDir tmp;
  const std::string dir = tmp.str();
  {
    std::ofstream f(dir + "/events.db");
    // A SQLite file starts with a fixed header string, which these bytes lack. The block around
    // the stream closes it, so the content is on disk before Open reads it.
    f << std::string(8192, 'x');
  }
  auto l = Log::Open(dir + "/events.db");
  EXPECT_FALSE(l);
}

}  // namespace
}  // namespace kiv::eventlog
