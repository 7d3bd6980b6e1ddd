// Usage-limit detection in sessions: which text is matched when, whether a
// match counts, and what a hit that counts records.
#include <algorithm>

#include "base/log.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "eventlog/types.h"
#include "provider/limits.h"
#include "provider/output.h"
#include "provider/reports.h"
#include "session/git.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/tasks.h"

namespace kiv::session {

namespace {

// The visible terminal text a session keeps, the part of it matched again
// with each new batch (so a message split across batches is found), and the
// part matched at the end.
constexpr size_t kTextKept = 8192;
constexpr size_t kTextWindow = 1024;
constexpr size_t kTextAtExit = 4096;
// A report at or above this percentage confirms a terminal message.
constexpr double kConfirmPct = 95.0;
// How long an unconfirmed terminal message mutes the session.
constexpr int64_t kMuteMs = 10 * 60 * 1000;

}  // namespace

void Session::scanText(std::string_view batch) {
  std::string visible = provider::StripANSI(batch);
  std::string window, provider;
  {
    std::lock_guard lk(mu);
    window.assign(base::tail_utf8(text, kTextWindow));
    window += visible;
    if (visible.size() >= kTextKept) {
      text = base::tail_utf8(visible, kTextKept);
    } else {
      text += visible;
      if (text.size() > kTextKept) text = std::string(base::tail_utf8(text, kTextKept));
    }
    provider = info.Provider;
  }
  if (provider == "shell") return;
  provider::Hit hit = provider::Detect(provider, window, -1, m->now());
  if (hit.Hit) m->suspectHit(shared_from_this(), hit);
}

void Session::scanExit(int code) {
  std::string all, provider;
  bool headless = false;
  {
    std::lock_guard lk(mu);
    all = base::tail_utf8(text, kTextAtExit);
    all += '\n';
    all += errTail;
    provider = info.Provider;
    headless = info.Mode == kHeadless;
  }
  if (provider == "shell") return;
  // A program's standard error may end inside a character or hold bytes
  // that are no text at all; the patterns read text.
  provider::Hit hit = provider::Detect(provider, base::sanitize_utf8(all), code, m->now());
  if (!hit.Hit) return;
  if (headless) m->limitHit(shared_from_this(), hit);
  else m->suspectHit(shared_from_this(), hit);
}

bool Session::echoed(const provider::Hit& hit) {
  std::string raw = oneLine(hit.Raw);
  if (raw.empty()) return false;
  std::lock_guard lk(mu);
  return given.find(raw) != std::string::npos;
}

void Manager::suspectHit(std::shared_ptr<Session> s, const provider::Hit& hit) {
  if (s->echoed(hit)) return;
  std::string profileID;
  {
    std::lock_guard lk(s->mu);
    if (s->verifying || now() < s->hitUntil) return;
    s->verifying = true;
    profileID = s->info.Profile;
  }
  bool started = tasks->run([this, s, hit, profileID] {
    if (stopped.load()) return;
    // No report read confirms the message: a limit is never dropped because
    // the report failed.
    bool confirmed = true;
    auto p = profile(profileID);
    if (p && p->Installed && provider::ReportArgv(p->Provider)) {
      auto [windows, read] = askProfile(*p);
      if (read)
        confirmed = std::any_of(windows.begin(), windows.end(),
                                [](const provider::Window& w) { return w.UsedPct >= kConfirmPct; });
    }
    if (stopped.load()) return;
    {
      std::lock_guard lk(s->mu);
      s->verifying = false;
      if (!confirmed) s->hitUntil = now() + kMuteMs;
    }
    if (confirmed) {
      limitHit(s, hit);
      return;
    }
    base::logf("session {}: a limit message in the TUI is not confirmed by {}'s usage report; ignored", s->ID(),
               profileID);
    RefreshUsage({profileID});
  });
  if (!started) {
    std::lock_guard lk(s->mu);
    s->verifying = false;
  }
}

void Manager::limitHit(std::shared_ptr<Session> s, const provider::Hit& hit) {
  if (s->echoed(hit)) return;
  const int64_t t = now();
  const int64_t until = hit.ResetsAt > t ? hit.ResetsAt : t + DefaultCooldown.count();
  std::string profileID;
  bool startFailover = false;
  base::Status st;
  {
    std::lock_guard lk(s->mu);
    if (t < s->hitUntil) return;
    s->hitUntil = until;
    profileID = s->info.Profile;
    // The cooldown and the event are stored together or not at all, and a
    // cooldown only ever moves later.
    eventlog::Step cool = [&](base::Tx& tx) -> base::Status {
      auto up = tx.lease().prepare("UPDATE profiles SET cooldown_until = MAX(cooldown_until, ?) WHERE id = ?");
      if (!up) return std::unexpected(up.error());
      return (*up)->bind(1, until).bind(2, profileID).run();
    };
    st = s->appendWithLocked(cool, {eventlog::limit_hit(profileID, hit.Raw, hit.ResetsAt)});
    if (st && s->info.Failover && s->info.FailoverTo.empty() && !s->failing) {
      s->failing = true;
      startFailover = true;
    }
  }
  if (!st) {
    base::logf("session {}: record limit hit: {}", s->ID(), st.error());
    return;
  }
  cooldownTimer(profileID, until);
  tasks->run([this, profileID] { RefreshUsage({profileID}); });
  if (startFailover) tasks->run([this, id = s->ID(), hit] { failover(id, hit); });
}

}  // namespace kiv::session
