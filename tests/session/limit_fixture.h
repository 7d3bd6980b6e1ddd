// What the usage-limit, handoff and failover tests share: a fake claude
// whose usage report the test writes, the manager's clock in the test's
// hand, local time in UTC, a notes vault, and a wait for the manager's
// limit-handling tasks.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "eventlog/types.h"
#include "session/profile.h"
#include "session/tasks.h"
#include "term_fixture.h"
#include "vault/vault.h"

namespace kiv::session::testing_term {

inline constexpr int64_t kT = 1773162000000;  // 2026-03-10T17:00:00Z
inline constexpr int64_t kMinute = 60'000;

// "-p /usage" prints the report file, if any, and counts the asks (or
// hangs while a "hang" file exists); a
// headless run whose prompt is "exit-limit" fails with a limit message on
// its standard error; everything else waits (an interactive agent) and
// records its arguments in argv-<its config folder's name>.
inline constexpr const char* kFakeClaude = R"SH(#!/bin/sh
if [ "$2" = "/usage" ]; then
  echo x >> "$KIV_TEST_DIR/asked"
  [ -f "$KIV_TEST_DIR/hang" ] && exec sleep 600
  [ -f "$KIV_TEST_DIR/report" ] && cat "$KIV_TEST_DIR/report"
  exit 0
fi
for a in "$@"; do last="$a"; done
case "$last" in
exit-limit) echo 'working' ; echo 'Usage limit reached' >&2 ; exit 1 ;;
esac
printf '%s\n' "$@" > "$KIV_TEST_DIR/argv-$(basename "${CLAUDE_CONFIG_DIR:-default}")"
exec sleep 600
)SH";

class LimitFixture : public TermTest {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    TermTest::SetUp();
    write_script(bin / "claude", kFakeClaude);
    m->BaseEnv.push_back("KIV_TEST_DIR=" + root.string());
    clock = std::make_shared<std::atomic<int64_t>>(kT);
    m->WallClock = [c = clock] { return c->load(); };
  }

  void TearDown() override {
    if (m) m->StopUsage();
    TermTest::TearDown();
    if (vault) std::ignore = vault->Close();
    vault.reset();
    if (savedTZ) setenv("TZ", savedTZ->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  void openVault() {
    auto v = vault::Vault::Open((root / "notes").string(), (data / "index.db").string(), nullptr);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    m->Vault = vault.get();
  }

  std::shared_ptr<Session> start(CreateReq req = {}) {
    if (req.Provider.empty() && req.Profile.empty()) req.Provider = "claude";
    if (req.Cwd.empty()) req.Cwd = root.string();
    auto info = m->Create(req);
    EXPECT_TRUE(info) << info.error().message();
    return info ? get(info->ID) : nullptr;
  }

  // Waits until pred holds; false at the deadline.
  template <class Pred>
  bool waitUntil(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Waits until no confirmation, refresh or failover task runs.
  void settle() { ASSERT_TRUE(waitUntil([&] { return m->tasks->running() == 0; })) << "tasks still running"; }

  std::vector<eventlog::Event> ofType(const std::string& id, std::string_view type) {
    std::vector<eventlog::Event> out;
    for (auto& e : events(id))
      if (e.Type == type) out.push_back(e);
    return out;
  }
  std::vector<eventlog::Event> hits(const std::string& id) { return ofType(id, eventlog::kLimitHit); }

  int64_t cooldown(const std::string& profile) {
    auto p = m->profile(profile);
    EXPECT_TRUE(p);
    return p ? p->CooldownUntil : -1;
  }
  void setCooldown(const std::string& profile, int64_t until) {
    ASSERT_TRUE(m->DB().lease().exec("UPDATE profiles SET cooldown_until = " + std::to_string(until) +
                                     " WHERE id = '" + profile + "'"));
  }

  int asked() {
    auto t = read_file(root / "asked");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }

  std::shared_ptr<std::atomic<int64_t>> clock;
  std::unique_ptr<vault::Vault> vault;
  std::optional<std::string> savedTZ;
};

}  // namespace kiv::session::testing_term
