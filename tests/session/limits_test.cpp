// Usage-limit detection in sessions with a fake claude whose usage report
// the test writes, and the manager's clock driven by the test: which
// messages count, when they count again, and what a counted hit stores.
#include <thread>

#include "base/sqlite.h"
#include "limit_fixture.h"
#include "provider/limits.h"
#include "session/timers.h"
#include "tests/support/log_capture.h"

namespace kiv::session {
namespace {

using namespace testing_term;

std::string report(std::initializer_list<double> pcts) {
  std::string limits;
  for (double p : pcts) {
    if (!limits.empty()) limits += ",";
    limits += R"({"group":"session","percent":)" + std::to_string(p) + "}";
  }
  return R"({"type":"assistant","usage_report":{"rate_limits":{"limits":[)" + limits + "]}}}\n";
}

using LimitTest = LimitFixture;

TEST_F(LimitTest, TerminalMessageCountsOnlyWhenTheReportShowsAFullWindow) {
  kiv::testing::LogCapture logs;
  auto s = start();
  ASSERT_TRUE(s);
  write_file(root / "report", report({40, 70}));
  s->scanText("\x1b[1mUsage limit reached\x1b[0m\r\n");
  settle();
  EXPECT_TRUE(hits(s->ID()).empty());
  EXPECT_EQ(asked(), 1);
  EXPECT_NE(logs.text().find("session " + s->ID() +
                             ": a limit message in the TUI is not confirmed by claude's usage report; ignored"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(cooldown("claude"), 0);

  // Muted for ten minutes: the message, still on screen, asks nothing.
  clock->store(kT + 10 * kMinute - 1);
  s->scanText("more output\r\n");
  settle();
  EXPECT_EQ(asked(), 1);

  // Then a fresh report decides again.
  write_file(root / "report", report({40, 96}));
  clock->store(kT + 10 * kMinute);
  s->scanText("more output\r\n");
  settle();
  EXPECT_EQ(asked(), 2);
  auto got = hits(s->ID());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, R"({"profile":"claude","raw":"Usage limit reached","resets_at":0})");
  EXPECT_EQ(cooldown("claude"), kT + 10 * kMinute + 15 * kMinute);
}

TEST_F(LimitTest, SplitMessageConfirmedByAFailedReportCountsAgainOnlyAfterItsCooldown) {
  auto s = start();
  ASSERT_TRUE(s);
  // No report file: the report cannot be read, which confirms.
  s->scanText("working on it\r\nUsage limit ");
  settle();
  EXPECT_EQ(asked(), 0);
  s->scanText("reached\r\n");
  settle();
  EXPECT_EQ(asked(), 1);
  ASSERT_EQ(hits(s->ID()).size(), 1u);
  const int64_t until = kT + 15 * kMinute;
  EXPECT_EQ(cooldown("claude"), until);
  {
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->hitUntil, until);
  }

  // Still on screen: found with every batch, ignored until the cooldown ends.
  clock->store(until - 1);
  s->scanText("x\r\n");
  settle();
  EXPECT_EQ(hits(s->ID()).size(), 1u);
  clock->store(until);
  s->scanText("y\r\n");
  settle();
  EXPECT_EQ(hits(s->ID()).size(), 2u);
  EXPECT_EQ(cooldown("claude"), until + 15 * kMinute);
}

TEST_F(LimitTest, EchoesOfWhatTheDaemonGaveAreIgnored) {
  struct Case {
    std::string prompt, raw;
    bool echoed;
  };
  const std::vector<Case> cases{
      {"If you see \"Usage   limit\n reached\", stop.", "Usage limit reached", true},
      {"Usage limit reached", "Usage\tlimit reached", true},
      {"carry on", "Usage limit reached", false},
      {"Usage limit", "Usage limit reached", false},
      {"anything", "  \n ", false},
  };
  for (const auto& c : cases) {
    CreateReq req;
    req.Prompt = c.prompt;
    auto s = start(req);
    ASSERT_TRUE(s);
    provider::Hit h;
    h.Hit = true;
    h.Raw = c.raw;
    EXPECT_EQ(s->echoed(h), c.echoed) << c.prompt << " / " << c.raw;
  }
  // An echoed message in the terminal neither asks nor counts.
  CreateReq req;
  req.Prompt = "Tell me when you read: Usage limit reached";
  auto s = start(req);
  s->scanText("Usage limit reached\r\n");
  s->scanExit(1);
  settle();
  EXPECT_EQ(asked(), 0);
  EXPECT_TRUE(hits(s->ID()).empty());
}

TEST_F(LimitTest, ShellSessionsAreNeverMatched) {
  auto info = startScript("sleep 600");
  ASSERT_TRUE(info);
  auto s = get(info->ID);
  s->scanText("Usage limit reached\r\nYou've hit your limit\r\n");
  s->scanExit(1);
  settle();
  EXPECT_TRUE(hits(s->ID()).empty());
  EXPECT_EQ(cooldown("shell"), 0);
}

TEST_F(LimitTest, HeadlessExitWithTheMessageOnStandardErrorCountsAtOnce) {
  CreateReq req;
  req.Mode = "headless";
  req.Prompt = "exit-limit";
  auto s = start(req);
  ASSERT_TRUE(s);
  waitDone(s->ID());
  settle();
  EXPECT_EQ(asked(), 0);
  auto all = types(s->ID());
  auto hit = std::find(all.begin(), all.end(), std::string(eventlog::kLimitHit));
  ASSERT_NE(hit, all.end()) << ::testing::PrintToString(all);
  EXPECT_EQ(all.back(), "session.exited");
  EXPECT_EQ(cooldown("claude"), kT + 15 * kMinute);
}

TEST_F(LimitTest, TwoSimultaneousHitsRecordOneEvent) {
  auto s = start();
  ASSERT_TRUE(s);
  provider::Hit h{true, 0, "Usage limit reached", "usage-limit"};
  std::thread a([&] { m->limitHit(s, h); });
  std::thread b([&] { m->limitHit(s, h); });
  a.join();
  b.join();
  settle();
  EXPECT_EQ(hits(s->ID()).size(), 1u);
}

TEST_F(LimitTest, CooldownOnlyMovesLater) {
  struct Case {
    const char* name;
    int64_t stored;   // the profile's cooldown before the hit
    int64_t resets;   // the message's reset time
    int64_t expect;   // the cooldown after it
  };
  const std::vector<Case> cases{
      {"reset time ahead", 0, kT + 3 * 60 * kMinute, kT + 3 * 60 * kMinute},
      {"reset time passed: default cooldown", 0, kT - kMinute, kT + 15 * kMinute},
      {"no reset time", 0, 0, kT + 15 * kMinute},
      {"a later cooldown stays", kT + 5 * 60 * kMinute, kT + 60 * kMinute, kT + 5 * 60 * kMinute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m->DB().lease().exec("UPDATE profiles SET cooldown_until = " + std::to_string(c.stored) +
                                     " WHERE id = 'claude'"));
    auto s = start();
    ASSERT_TRUE(s);
    m->limitHit(s, provider::Hit{true, c.resets, "Usage limit reached", "usage-limit"});
    settle();
    auto got = hits(s->ID());
    ASSERT_EQ(got.size(), 1u);
    // The payload keeps the message's own reset time, even a passed one.
    EXPECT_EQ(got[0].Payload, R"({"profile":"claude","raw":"Usage limit reached","resets_at":)" +
                                  std::to_string(c.resets) + "}");
    EXPECT_EQ(cooldown("claude"), c.expect);
  }
}

TEST_F(LimitTest, AFailedRecordLeavesTheCooldownAndStartsNothing) {
  kiv::testing::LogCapture logs;
  CreateReq req;
  req.Failover = true;
  auto s = start(req);
  ASSERT_TRUE(s);
  // The insert fails after the cooldown update of the same transaction ran.
  ASSERT_TRUE(m->DB().lease().exec(
      "CREATE TEMP TRIGGER no_hits BEFORE INSERT ON events WHEN NEW.type = 'limit.hit' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const size_t timers = m->timers->pending();
  m->limitHit(s, provider::Hit{true, 0, "Usage limit reached", "usage-limit"});
  EXPECT_EQ(m->tasks->running(), 0);
  EXPECT_EQ(m->timers->pending(), timers);
  EXPECT_EQ(cooldown("claude"), 0);
  EXPECT_TRUE(hits(s->ID()).empty());
  EXPECT_NE(logs.text().find("session " + s->ID() + ": record limit hit: "), std::string::npos) << logs.text();
  std::lock_guard lk(s->mu);
  EXPECT_EQ(s->hitUntil, kT + 15 * kMinute);
  EXPECT_FALSE(s->failing);
  EXPECT_EQ(s->info.Status, "running");
}

TEST_F(LimitTest, AMessageCutInsideACharacterIsStillRecorded) {
  auto s = start();
  ASSERT_TRUE(s);
  // Cut inside "’" and inside "·".
  std::vector<std::string> raws{"You\xe2\x80", "Usage limit reached \xc2"};
  for (size_t i = 0; i < raws.size(); ++i) {
    {
      std::lock_guard lk(s->mu);
      s->hitUntil = 0;
    }
    m->limitHit(s, provider::Hit{true, 0, raws[i], "usage-limit"});
    settle();
    auto got = hits(s->ID());
    ASSERT_EQ(got.size(), i + 1);
    auto v = base::parse_json(got[i].Payload);
    ASSERT_TRUE(v) << got[i].Payload;
    EXPECT_EQ((*v)["profile"], "claude");
  }
}

// The shutdown waits for a confirmation under way and ends its report run,
// so nothing is recorded once the event log may be closed.
TEST_F(LimitTest, StopEndsAConfirmationUnderWay) {
  auto s = start();
  ASSERT_TRUE(s);
  write_file(root / "hang", "");
  s->scanText("Usage limit reached\r\n");
  ASSERT_TRUE(waitUntil([&] { return asked() == 1; }));
  m->StopUsage();
  EXPECT_EQ(m->tasks->running(), 0);
  EXPECT_TRUE(hits(s->ID()).empty());
  EXPECT_EQ(cooldown("claude"), 0);
}

}  // namespace
}  // namespace kiv::session
