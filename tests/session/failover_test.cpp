// Failover in the manager with the clock in the test's hand: the choice of
// the next profile, a failover blocked while its group cools down and
// continued when the timer fires, and the failures that block it for good.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "limit_fixture.h"
#include "provider/limits.h"
#include "provider/output.h"
#include "session/failover.h"
#include "session/timers.h"
#include "session/usage.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session {
namespace {

using namespace testing_term;
using ::testing::HasSubstr;

// Tests here make tagged profiles, put some into cooldown and bring a session to its limit. Where
// waiting is part of the case, they store a new time in clock and poke the timers, so no real
// minutes pass. Results are read back from the event log, the session's Info and the collected
// notifications.
class FailoverTest : public LimitFixture {
 protected:
  // The base set-up comes first because bin and m are used right after it. The script makes codex
  // count as installed, which the codex row in PickProfile needs.
  void SetUp() override {
    LimitFixture::SetUp();
    write_script(bin / "codex", "#!/bin/sh\nexec sleep 600\n");
    m->OnNotify = [this](const Notify& n) {
      std::lock_guard lk(mu);
      notes.push_back(n);
    };
  }

  // A failed ASSERT in a helper returns from the helper alone, so the calling test still goes on
  // without the profile.
  void profile(const std::string& id, const std::string& provider, const std::string& tag, int64_t priority = 0) {
    Profile p;
    p.ID = id;
    p.Provider = provider;
    p.Tag = tag;
    p.Priority = priority;
    if (provider == "claude") p.ConfigDir = (root / "cfg" / id).string();
    auto made = m->CreateProfile(p);
    ASSERT_TRUE(made) << made.error().message();
  }

  // The profile's last usage: one window at pct (none when negative).
  void used(const std::string& id, const std::string& provider, double pct) {
    // Skipping the call is not the same as 0 percent: a profile at 0 has a known window with full
    // headroom, while this one has no window at all.
    if (pct < 0) return;
    Info info;
    info.Profile = id;
    info.Provider = provider;
    info.Cwd = root.string();
    provider::ParsedLine line;
    // The window's time lies an hour after kT, the moment the picks and the table's cooldowns are
    // counted from.
    line.Windows = {provider::Window{"5h", pct, kT + 60 * kMinute, "reported"}};
    m->observe(info, line);
  }

  // Waits until the session has failed over.
  std::string waitFailoverTo(const std::shared_ptr<Session>& s) {
    // If the failover does not come, the result is an empty string, so callers must check it
    // before using it as a session id.
    waitUntil([&] { return !s->Info().FailoverTo.empty(); });
    settle();
    return s->Info().FailoverTo;
  }

  // A failover session on profile a that has just hit its limit.
  std::shared_ptr<Session> hitOnA() {
    CreateReq req;
    req.Profile = "a";
    req.Failover = true;
    auto s = start(req);
    // The hit is handed over directly, with no terminal text to recognise, and its 0 means an
    // unknown reset time. A failed start gives a null pointer, which callers assert on.
    if (s) m->limitHit(s, provider::Hit{true, 0, "Usage limit reached", "x"});
    return s;
  }

  // A missing event or an unreadable payload gives a null JSON value, so the caller's comparison
  // fails there.
  base::json lastPayload(const std::string& id, std::string_view type) {
    auto evs = ofType(id, type);
    if (evs.empty()) return base::json();
    auto v = base::parse_json(evs.back().Payload);
    return v ? *v : base::json();
  }

  // Guards notes: the OnNotify callback takes it to append and the test takes it to read.
  std::mutex mu;
  std::vector<Notify> notes;
};

// The rows go down the ranking one rule at a time: not near the limit, then known windows, then
// headroom, then priority, then id. Each winner has a worse value in a weaker rule where that can
// show the order, as with the profile at 20 percent that beats one at 50 despite priority 5
// against 0.
TEST_F(FailoverTest, PickProfile) {
  struct P {
    std::string id, provider;
    int64_t priority;
    double pct;        // its window's used percentage; negative: no windows
    int64_t cooldown;  // relative to now; 0: none
  };
  struct Case {
    const char* name;
    std::string tag;
    std::vector<P> profiles;  // the first is the one that hit its limit
    std::string want;         // empty: none, with reason and retry
    std::string reason;
    // An absolute time, unlike the cooldowns above, and compared only for rows without a winner.
    // It stays 0 where waiting would not help, as in the row without another installed profile.
    int64_t retry = 0;
  };
  const int64_t hour = 60 * kMinute;
  // Each row has a tag of its own because profiles of earlier rows stay in the manager. The first
  // two rows enclose the near-limit mark: 85 percent loses to a profile without windows, while 70
  // still beats one. With cooldowns ending after 5, 30 and 60 minutes, the retry is the one after
  // 5.
  const std::vector<Case> cases{
      {"near its limit loses against any other", "t1",
       {{"old", "claude", 0, -1, hour}, {"near", "claude", 0, 85, 0}, {"unknown", "claude", 9, -1, 0}},
       "unknown"},
      {"known windows win over none", "t2",
       {{"old", "claude", 0, -1, hour}, {"nothing", "claude", 0, -1, 0}, {"known", "claude", 9, 70, 0}},
       "known"},
      {"more headroom first", "t3",
       {{"old", "claude", 0, -1, hour}, {"fuller", "claude", 0, 50, 0}, {"emptier", "claude", 5, 20, 0}},
       "emptier"},
      {"then the smaller priority", "t4",
       {{"old", "claude", 0, -1, hour}, {"b", "claude", 5, 20, 0}, {"c", "claude", 1, 20, 0}},
       "c"},
      {"then the smaller id", "t5",
       {{"old", "claude", 0, -1, hour}, {"b", "claude", 1, 20, 0}, {"a", "claude", 1, 20, 0}},
       "a"},
      {"the group spans providers", "t6", {{"old", "claude", 0, -1, hour}, {"cx", "codex", 0, -1, 0}}, "cx"},
      {"shell and programs not installed never take part", "t7",
       {{"old", "antigravity", 0, -1, hour}, {"sh", "shell", 0, -1, 0}, {"agy", "antigravity", 0, -1, 0}},
       "", "no other installed profile in tag group \"t7\""},
      {"all cooling: the earliest end", "t\"8",
       {{"old", "claude", 0, -1, hour}, {"soon", "claude", 0, -1, 5 * kMinute}, {"later", "codex", 0, -1, hour / 2}},
       "", "every profile in tag group \"t\\\"8\" is cooling down", kT + 5 * kMinute},
      {"alone: its own cooldown is the retry", "t9", {{"old", "claude", 0, -1, hour}}, "",
       "every profile in tag group \"t9\" is cooling down", kT + hour},
      {"alone, cooldown over: itself", "t10", {{"old", "claude", 0, -1, 0}}, "old"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse short names such as "old" and "b", so the prefix keeps ids unique. It is the same
    // within a row and so leaves the id order alone: c5-a still sorts before c5-b.
    const std::string pre = "c" + std::to_string(++n) + "-";
    for (const auto& p : c.profiles) {
      profile(pre + p.id, p.provider, c.tag, p.priority);
      used(pre + p.id, p.provider, p.pct);
      if (p.cooldown) setCooldown(pre + p.id, kT + p.cooldown);
    }
    Pick got = m->pickProfile(pre + c.profiles[0].id);
    if (c.want.empty()) {
      EXPECT_FALSE(got.profile);
      EXPECT_EQ(got.reason, c.reason);
      EXPECT_EQ(got.retry, c.retry);
    } else {
      // Stops here on an empty pick, since the next line dereferences it, and prints the reason
      // that was given instead.
      ASSERT_TRUE(got.profile) << got.reason;
      EXPECT_EQ(got.profile->ID, pre + c.want);
    }
  }
  // A profile deleted since its hit: its group is the one without a tag.
  Pick gone = m->pickProfile("deleted");
  // The rows above all use a tag, so the untagged profile found here existed before them.
  ASSERT_TRUE(gone.profile);
  EXPECT_EQ(gone.profile->Tag, "");
}

// Follows the whole path from limit text in the terminal to a second session: the hit, the note,
// the block, the timer and the continuation on b.
TEST_F(FailoverTest, BlockedWhileTheGroupCoolsThenContinuedAtTheRetry) {
  // Needed before the hit, because without a vault the note cannot be written and the failover is
  // blocked for good.
  openVault();
  profile("a", "claude", "team");
  profile("b", "claude", "team", 1);
  setCooldown("b", kT + 3 * kMinute);
  CreateReq req;
  req.Profile = "a";
  req.Failover = true;
  req.Title = "Refactor";
  req.Task = "split the module";
  // Set so that the checks on the next session can tell a carried-over mode from a dropped one.
  req.Permission = "plan";
  auto s = start(req);
  ASSERT_TRUE(s);
  s->scanText("Some work\r\nUsage limit reached\r\n");  // no report: confirmed
  settle();

  // Stopped, note written, blocked until b's cooldown ends.
  EXPECT_EQ(s->Info().Status, "exited");
  auto blocked = lastPayload(s->ID(), eventlog::kFailoverBlocked);
  EXPECT_EQ(blocked["reason"], "every profile in tag group \"team\" is cooling down");
  EXPECT_EQ(blocked["retry_at"], kT + 3 * kMinute);
  std::string path;
  {
    // The braces give the session's lock back before the test calls the manager again.
    std::lock_guard lk(s->mu);
    path = s->handoff;
    EXPECT_TRUE(s->failing);
    // The same moment as the event's retry_at: the session keeps in memory what the log records.
    EXPECT_EQ(s->blocked, kT + 3 * kMinute);
  }
  EXPECT_EQ(path, "handoffs/2026-03-10 Refactor.md");
  EXPECT_EQ(lastPayload(s->ID(), eventlog::kHandoffWritten)["path"], path);
  auto note = vault->Note(path);
  ASSERT_TRUE(note);
  // The terminal's CRLF has become a plain line feed, and the limit line is replaced, not just
  // dropped.
  EXPECT_THAT(note->Content, HasSubstr("```text\nSome work\n"));
  EXPECT_THAT(note->Content, HasSubstr("\n[limit message removed]\n```"));
  // Later steps append to the note, so the newest one is at its end. kT is 17:00:00Z, which puts
  // the retry three minutes later at 17:03:00Z.
  EXPECT_TRUE(note->Content.ends_with(
      "\n- 2026-03-10T17:00:00Z: blocked: every profile in tag group \"team\" is cooling down; retrying at "
      "2026-03-10T17:03:00Z.\n"));

  // The timer fires 50 ms after the cooldown's end.
  clock->store(kT + 3 * kMinute + 49);
  // Storing a time wakes nobody by itself; the poke makes the timers look at the clock again. At
  // 49 ms they must still hold back, one millisecond early.
  m->timers->poke();
  settle();
  EXPECT_TRUE(s->Info().FailoverTo.empty());
  clock->store(kT + 3 * kMinute + 50);
  m->timers->poke();
  const std::string to = waitFailoverTo(s);
  ASSERT_FALSE(to.empty());

  auto started = lastPayload(s->ID(), eventlog::kFailoverStarted);
  // Comparing the whole object also catches a key too many or too few.
  EXPECT_EQ(started, base::json({{"from", "a"}, {"session", to}, {"to", "b"}}));
  auto next = get(to);
  Info ni = next->Info();
  EXPECT_EQ(ni.FailoverFrom, s->ID());
  EXPECT_EQ(ni.Profile, "b");
  EXPECT_EQ(ni.Title, "Refactor");
  EXPECT_EQ(ni.Task, "split the module");
  EXPECT_TRUE(ni.Failover);
  // It asked before, so it asks again; the mode itself stays behind.
  EXPECT_TRUE(ni.AskPermissions);
  EXPECT_EQ(ni.Permission, "");
  // Index 1 is the event right after the session's first one.
  EXPECT_EQ(types(to)[1], "failover.completed");
  {
    std::lock_guard lk(next->mu);
    EXPECT_THAT(next->given, HasSubstr("You are taking over a task"));
  }
  note = vault->Note(path);
  // The clock is 50 ms past 17:03:00, but the note's times show whole seconds.
  EXPECT_TRUE(note->Content.ends_with("\n- 2026-03-10T17:03:00Z: continued on profile b (claude), session " + to +
                                      ".\n"));
  std::lock_guard lk(mu);
  // A count of one also shows that the block before it sent no notification.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, "failover");
  EXPECT_EQ(notes[0].Profile, "b");
  EXPECT_EQ(notes[0].Text, "\"Refactor\" moved from a to b");
}

// Both rows end with a retry time of 0 in the event and in the session, so no timer is left that
// could continue them.
TEST_F(FailoverTest, FailuresThatBlockForGood) {
  struct Case {
    const char* name;
    bool vault;
    bool deleteNote;  // before the retry
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no vault", false, false, "writing the handoff note failed: no notes vault"},
      {"the note deleted before the retry", true, true, "reading the handoff note failed: not found"},
  };
  profile("a", "claude", "team");
  profile("b", "claude", "team");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without a vault has to come first, since a vault once opened stays for the rows
    // after it.
    if (c.vault && !vault) openVault();
    // Clears what an earlier hit on a may have left, so each row starts from the same state.
    setCooldown("a", 0);
    // With b cooling, the first attempt of the second row ends in a block with a retry, which
    // leaves time to delete the note. The time is taken from the clock because a row may move it.
    setCooldown("b", clock->load() + kMinute);
    auto s = hitOnA();
    ASSERT_TRUE(s);
    settle();
    if (c.deleteNote) {
      std::string path;
      {
        std::lock_guard lk(s->mu);
        path = s->handoff;
      }
      ASSERT_TRUE(vault->Delete(path));
      // Two minutes take the clock past the end of b's one-minute cooldown.
      clock->store(clock->load() + 2 * kMinute);
      m->timers->poke();
      // The first blocked event is the cooldown, the second is the failed read of the note.
      waitUntil([&] { return ofType(s->ID(), eventlog::kFailoverBlocked).size() >= 2; });
      settle();
    }
    auto all = types(s->ID());
    EXPECT_EQ(all.back(), "failover.blocked");
    auto blocked = lastPayload(s->ID(), eventlog::kFailoverBlocked);
    EXPECT_THAT(blocked.value("reason", ""), HasSubstr(c.reason));
    EXPECT_EQ(blocked["retry_at"], 0);
    EXPECT_TRUE(s->Info().FailoverTo.empty());
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->blocked, 0);
  }
}

TEST_F(FailoverTest, OnlyOneFailoverPerSession) {
  openVault();
  profile("a", "claude", "team");
  profile("b", "claude", "team");
  auto s = hitOnA();
  ASSERT_TRUE(s);
  const std::string to = waitFailoverTo(s);
  ASSERT_FALSE(to.empty());
  // A later hit, once the session is quiet no more, records but starts nothing.
  clock->store(kT + 16 * kMinute);
  m->limitHit(s, provider::Hit{true, 0, "Usage limit reached", "x"});
  settle();
  // Both hits are on record, yet the number of started failovers stays at one.
  EXPECT_EQ(hits(s->ID()).size(), 2u);
  EXPECT_EQ(ofType(s->ID(), eventlog::kFailoverStarted).size(), 1u);
  // Calls the continuation directly, without a timer. Two sessions, the old one and its successor,
  // must remain two.
  m->continueFailover(s->ID());
  EXPECT_EQ(m->List().size(), 2u);
  // A session that failed over is not removed.
  auto removed = m->Remove(s->ID());
  ASSERT_FALSE(removed);
  EXPECT_TRUE(base::is(removed.error(), ErrNotRunning));
}

// The link between two sessions is stored on both sides: in the old session's started event and in
// the new session's own start. This takes the first away and checks that the second is enough.
TEST_F(FailoverTest, TheReplayKnowsAContinuationWhoseStartWasNotRecorded) {
  openVault();
  profile("a", "claude", "team");
  profile("b", "claude", "team");
  // The cooldown holds the failover between its block and its start, which is when the trigger
  // goes in.
  setCooldown("b", kT + kMinute);
  auto s = hitOnA();
  ASSERT_TRUE(s);
  settle();
  ASSERT_EQ(ofType(s->ID(), eventlog::kFailoverBlocked).size(), 1u);
  // A TEMP trigger belongs to this database connection and is not stored in the file. It refuses
  // one event type, so the new session's own events still get through.
  ASSERT_TRUE(m->DB().lease().exec(
      "CREATE TEMP TRIGGER no_start BEFORE INSERT ON events WHEN NEW.type = 'failover.started' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  clock->store(kT + 2 * kMinute);
  m->timers->poke();
  const std::string to = waitFailoverTo(s);
  ASSERT_FALSE(to.empty());  // in memory, though the event was refused
  // Confirms that the trigger worked; with the event stored, the replay below would prove nothing.
  EXPECT_TRUE(ofType(s->ID(), eventlog::kFailoverStarted).empty());

  // A restart: the continuation's own start names the old session.
  auto again = NewManager(*log, data.string());
  ASSERT_TRUE(again);
  auto old = (*again)->Get(s->ID());
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->Info().FailoverTo, to);
  std::lock_guard lk((*old)->mu);
  // The replayed blocked event still carries a retry time. It must not count once a continuation
  // is known, or the session would look as if it were still waiting.
  EXPECT_EQ((*old)->blocked, 0);
}

}  // namespace
}  // namespace kiv::session
