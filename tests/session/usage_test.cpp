// The usage state of the profiles on a temporary event log, with the
// manager's clock and timers driven by the test, and usage reports from
// fake agent programs.
#include <signal.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "provider/output.h"
#include "session/profile.h"
#include "session/timers.h"
#include "session/usage.h"
#include "term_fixture.h"
#include "tests/support/log_capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session {
namespace {

using namespace testing_term;
using provider::Window;

constexpr int64_t kT = 1773162000000;  // 2026-03-10T17:00:00Z

// What the hooks were told, awaited with a deadline.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  int usages = 0;
  std::vector<Notify> notes;
  void install(Manager& m) {
    m.OnUsage = [this](const std::vector<Usage>&) {
      std::lock_guard lk(mu);
      ++usages;
      cv.notify_all();
    };
    m.OnNotify = [this](const Notify& n) {
      std::lock_guard lk(mu);
      notes.push_back(n);
      cv.notify_all();
    };
  }
  bool waitNote(const std::string& kind) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] {
      for (auto& n : notes)
        if (n.Kind == kind) return true;
      return false;
    });
  }
};

class UsageTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    clock = std::make_shared<std::atomic<int64_t>>(kT);
    m->WallClock = [c = clock] { return c->load(); };
    heard.install(*m);
  }

  // A headless line of the agy profile reporting one window.
  void report(double pct, int64_t resets = 0) {
    Info info;
    info.Profile = "antigravity";
    info.Provider = "antigravity";
    info.Cwd = "/src/app-0123456789abcdef0123";
    provider::ParsedLine line;
    line.Windows = {Window{"5h", pct, resets, "reported"}};
    m->observe(info, line);
  }

  size_t snapshots(const std::string& profile) {
    auto r = log->Since("usage:" + profile, 0, 1000);
    return r ? r->size() : 0;
  }

  std::shared_ptr<std::atomic<int64_t>> clock;
  Heard heard;
};

TEST_F(UsageTest, ChangesAreStoredOnceAndARestartStoresNothing) {
  report(50);
  EXPECT_EQ(snapshots("antigravity"), 1u);
  EXPECT_EQ(heard.usages, 1);
  m->RefreshUsage();
  m->RefreshUsage({"antigravity"});
  EXPECT_EQ(snapshots("antigravity"), 1u);
  Usage u = m->lastUsage("antigravity");
  EXPECT_EQ(u.Status, "available");
  ASSERT_EQ(u.Windows.size(), 1u);
  EXPECT_EQ(u.LastUsedAt, kT);

  // Profiles with no news get their first snapshot once too.
  size_t claude = snapshots("claude");
  EXPECT_EQ(claude, 1u);
  EXPECT_EQ(snapshots("shell"), 0u);

  auto again = NewManager(*log, data.string());
  ASSERT_TRUE(again);
  auto& m2 = *again;
  m2->BaseEnv = m->BaseEnv;
  m2->LoginPath = m->LoginPath;
  m2->WallClock = m->WallClock;
  Heard heard2;
  heard2.install(*m2);
  EXPECT_EQ(m2->lastUsage("antigravity").Windows.size(), 1u);  // loaded before any refresh
  m2->RefreshUsage();
  EXPECT_EQ(snapshots("antigravity"), 1u);
  EXPECT_EQ(snapshots("claude"), claude);
  EXPECT_EQ(heard2.usages, 0);
  EXPECT_TRUE(heard2.notes.empty());
}

// Token counts are the agent's own: rows of several lines and the day's
// total over several rows stop at the type's limit instead of wrapping.
TEST_F(UsageTest, TokensOfTheDayStopAtTheLimit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const char* cwd : {"/src/a", "/src/a", "/src/b"}) {
    Info info;
    info.Profile = "antigravity";
    info.Provider = "antigravity";
    info.Cwd = cwd;
    provider::ParsedLine line;
    line.Tokens = provider::Tokens{kMax, kMax, "reported"};
    m->observe(info, line);
  }
  Usage u = m->lastUsage("antigravity");
  EXPECT_EQ(u.TokensToday.Input, kMax);
  EXPECT_EQ(u.TokensToday.Output, kMax);
}

TEST_F(UsageTest, NearLimitIsToldOnceUntilItDropsAndRisesAgain) {
  report(79.9);
  EXPECT_TRUE(heard.notes.empty());
  EXPECT_EQ(m->lastUsage("antigravity").Status, "available");
  report(80.0);
  ASSERT_EQ(heard.notes.size(), 1u);
  EXPECT_EQ(heard.notes[0].Kind, "near_limit");
  EXPECT_EQ(heard.notes[0].Text, "Default (antigravity): 5h window at 80% (reported)");
  EXPECT_EQ(m->lastUsage("antigravity").Status, "near_limit");
  report(95);
  EXPECT_EQ(heard.notes.size(), 1u);
  report(10);
  report(81);
  EXPECT_EQ(heard.notes.size(), 2u);
  // An expired window leaves the summary at the next refresh.
  report(90, kT + 1000);
  clock->store(kT + 1000);
  m->RefreshUsage();
  EXPECT_TRUE(m->lastUsage("antigravity").Windows.empty());
  EXPECT_EQ(m->lastUsage("antigravity").Status, "unknown");
}

TEST_F(UsageTest, CooldownEndsWithAvailableAgainFromTheTimer) {
  ASSERT_TRUE(m->DB().lease().exec("UPDATE profiles SET cooldown_until = " + std::to_string(kT + 60'000) +
                                   " WHERE id = 'antigravity'"));
  report(20);
  Usage u = m->lastUsage("antigravity");
  EXPECT_EQ(u.Status, "cooling_down");
  EXPECT_EQ(u.CooldownUntil, kT + 60'000);
  m->cooldownTimer("antigravity", kT + 60'000);
  m->timers->poke();
  EXPECT_EQ(m->timers->pending(), 1u);
  clock->store(kT + 60'050);
  m->timers->poke();
  ASSERT_TRUE(heard.waitNote("available_again"));
  EXPECT_EQ(m->lastUsage("antigravity").CooldownUntil, 0);
}

TEST_F(UsageTest, RefusedSnapshotIsRetriedAtTheNextRefresh) {
  ASSERT_TRUE(m->DB().lease().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events "
                                   "WHEN NEW.type = 'usage.snapshot' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  report(85);
  EXPECT_EQ(snapshots("antigravity"), 0u);
  EXPECT_EQ(heard.usages, 0);
  EXPECT_TRUE(heard.notes.empty());
  EXPECT_EQ(m->lastUsage("antigravity").Status, "unknown");
  ASSERT_TRUE(m->DB().lease().exec("DROP TRIGGER refuse"));
  m->RefreshUsage();
  EXPECT_EQ(snapshots("antigravity"), 1u);
  EXPECT_EQ(heard.notes.size(), 1u);
}

TEST(MergeWindowsTest, LaterWinsButNeverOverAReportedOne) {
  const int64_t now = 1000;
  std::vector<Window> held{{"5h", 10, 0, "reported"}, {"7d", 20, 0, "estimated"}, {"old", 30, 1000, "reported"}};
  std::vector<Window> fresh{{"5h", 50, 0, "estimated"}, {"7d", 60, 5000, "reported"}, {"1d", 1, 999, "reported"}};
  auto got = mergeWindows(held, fresh, now);
  EXPECT_EQ(got, (std::vector<Window>{{"5h", 10, 0, "reported"}, {"7d", 60, 5000, "reported"}}));
  EXPECT_TRUE(mergeWindows({}, {}, now).empty());
}

TEST(ProjectNameTest, DropsTheSessionSuffix) {
  struct Case {
    std::string folder, want;
  } cases[] = {{"/src/app-0123456789abcdef0123", "app"},
               {"/src/app-0123456789abcdef012", "app-0123456789abcdef012"},
               {"/src/app-0123456789ABCDEF0123", "app-0123456789ABCDEF0123"},
               {"", "."},
               {"/src/bad\xff", "bad\xEF\xBF\xBD"}};
  for (auto& c : cases) EXPECT_EQ(projectName(c.folder), c.want) << c.folder;
}

class ReportTest : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    m->BaseEnv.push_back("KIV_TEST_DIR=" + root.string());
  }
  void agy(const std::string& body) { write_script(bin / "agy", "#!/bin/sh\necho run >> \"$KIV_TEST_DIR/agy-runs\"\n" + body); }
  int runs() {
    std::string s = read_file(root / "agy-runs");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  void waitBatch() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (m->asking.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(m->asking.load());
  }
  Profile agyProfile() {
    auto p = m->profile("antigravity");
    EXPECT_TRUE(p);
    return *p;
  }
};

constexpr const char* kAgyReport =
    R"(echo '{"command":{"name":"usage","data":{"groups":[{"buckets":[{"id":"gemini","remaining_fraction":0.1}]}]}}}')";

TEST_F(ReportTest, BatchAsksInstalledProfilesOnceAtATime) {
  agy(std::string("while [ ! -e \"$KIV_TEST_DIR/go\" ]; do sleep 0.05; done\n") + kAgyReport + "\n");
  m->AskUsage();
  m->AskUsage();  // one batch at a time: this one returns at once
  write_file(root / "go", "");
  waitBatch();
  EXPECT_EQ(runs(), 1);  // claude and codex are not installed, shell never asked
  Usage u = m->lastUsage("antigravity");
  ASSERT_EQ(u.Windows.size(), 1u);
  EXPECT_EQ(u.Windows[0].Name, "gemini");
  EXPECT_DOUBLE_EQ(u.Windows[0].UsedPct, 90);
  EXPECT_EQ(u.Status, "near_limit");
}

TEST_F(ReportTest, FailuresAreReadUntilTheTimeLimit) {
  // The report never comes and a child of its own session holds the pipe.
  agy("setsid sleep 30 & echo $! > \"$KIV_TEST_DIR/holder\"\necho '{\"status\":\"working\"}'\nsleep 30\n");
  m->ReportTimeout = 300ms;
  auto [wins, ok] = m->askProfile(agyProfile());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(wins.empty());
  std::string holder = read_file(root / "holder");
  if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
  {
    std::lock_guard lk(m->umu);
    EXPECT_TRUE(m->state("antigravity").reportFailed);
  }
  agy(std::string(kAgyReport) + "\n");
  auto [wins2, ok2] = m->askProfile(agyProfile());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(wins2.size(), 1u);
  std::lock_guard lk(m->umu);
  EXPECT_FALSE(m->state("antigravity").reportFailed);
}

// A report that ended in an exception once left its run behind: every later
// report of that profile, and any caller that had joined it, got a broken
// promise instead of an answer.
TEST_F(ReportTest, ReportThatThrowsFreesItsProfile) {
  agy(std::string(kAgyReport) + "\n");
  const Profile p = agyProfile();
  // The environment of the report waits for the login shell's, which fails.
  std::promise<std::vector<std::string>> login;
  m->LoginEnvLater = login.get_future().share();
  auto first = std::async(std::launch::async, [&] { return m->askShared(p); });
  auto registered = [&] {
    std::lock_guard lk(m->runs->mu);
    return m->runs->running.contains(p.ID);
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !registered() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  // Joins the first run, or runs its own when that one has ended: either
  // way it meets the same failure.
  auto second = std::async(std::launch::async, [&] { return m->askShared(p); });
  login.set_exception(std::make_exception_ptr(std::runtime_error("login shell gone")));
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);

  m->LoginEnvLater = {};
  auto [wins, ok] = m->askProfile(p);
  EXPECT_TRUE(ok);
  EXPECT_EQ(wins.size(), 1u);
  std::lock_guard lk(m->runs->mu);
  EXPECT_TRUE(m->runs->running.empty());
}

// A profile whose report keeps failing once wrote a log line at every poll.
TEST_F(ReportTest, RunOfFailuresIsLoggedOnceAndTheRecoveryOnce) {
  kiv::testing::LogCapture logged;
  auto batch = [&] {
    m->AskUsage();
    waitBatch();
  };
  agy("exit 1\n");
  batch();
  batch();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(logged.count("usage antigravity: the CLI's usage report could not be read"), 1u) << logged.text();
  EXPECT_EQ(logged.count("usage antigravity: the CLI's usage report could not be read, keeping the last snapshot: "
                         "agy /usage: no usage report (EOF)\n"),
            1u)
      << logged.text();
  agy(std::string(kAgyReport) + "\n");
  batch();
  batch();
  EXPECT_EQ(logged.count("usage antigravity: the CLI's usage report reads again"), 1u) << logged.text();
  agy("exit 1\n");
  batch();
  EXPECT_EQ(logged.count("usage antigravity: the CLI's usage report could not be read"), 2u) << logged.text();
}

TEST_F(ReportTest, LoopAsksOnTheFirstConnectOnlyWhileWatched) {
  agy(std::string(kAgyReport) + "\n");
  std::atomic<bool> watching{false};
  std::atomic<int> looked{0};
  m->Watching = [&] {
    ++looked;
    return watching.load();
  };
  auto lookedAt = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (looked.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return looked.load() >= n;
  };
  m->StartUsage();
  m->ClientConnected();
  ASSERT_TRUE(lookedAt(1));
  EXPECT_EQ(m->lastAsk.load(), 0);  // nobody watches: the signal changes nothing
  watching = true;
  m->ClientConnected();
  ASSERT_TRUE(lookedAt(2));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && runs() < 1) std::this_thread::sleep_for(10ms);
  waitBatch();
  EXPECT_EQ(runs(), 1);
  m->ClientConnected();  // within the report interval: no second batch
  ASSERT_TRUE(lookedAt(3));
  waitBatch();
  EXPECT_EQ(runs(), 1);
  m->StopUsage();
  m->StopUsage();
}

TEST_F(ReportTest, SessionStartDoesNotWaitForARefresh) {
  // A refresh holds the usage lock; a shell session still starts. A start
  // that waited for the lock is let go at the deadline, so that it fails
  // here rather than hanging the test.
  std::unique_lock held(m->umu);
  auto start = std::async(std::launch::async, [&] { return startScript("exit 0"); });
  bool started = start.wait_for(60s) == std::future_status::ready;
  held.unlock();
  auto info = start.get();
  ASSERT_TRUE(started) << "the start waited for the usage lock";
  ASSERT_TRUE(info) << info.error().message();
  waitDone(info->ID);
}

}  // namespace
}  // namespace kiv::session
