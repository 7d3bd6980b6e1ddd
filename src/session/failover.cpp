// Failover: a session started with failover that hit its usage limit is
// stopped, leaves a handoff note, and its work continues in a new session on
// another profile of its tag group, at once or when a cooldown ends.
#include "session/failover.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/log.h"
#include "base/quote.h"
#include "eventlog/types.h"
#include "provider/limits.h"
#include "session/handoff.h"
#include "session/output.h"
#include "session/session.h"
#include "session/tasks.h"
#include "session/timers.h"
#include "session/usage.h"
#include "vault/vault.h"

namespace kiv::session {

using namespace std::chrono_literals;

bool better(const cand& a, const cand& b) {
  // Each test decides only when the ones before it tie. known must come before left: a profile
  // without windows keeps left at 100 and would otherwise beat a measured one with 60 left. The id
  // at the end makes the choice independent of the list's order.
  if (a.near != b.near) return !a.near;
  if (a.known != b.known) return a.known;
  if (a.left != b.left) return a.left > b.left;
  if (a.p.Priority != b.p.Priority) return a.p.Priority < b.p.Priority;
  return a.p.ID < b.p.ID;
}

namespace {

// Waits for the latch up to limit; gives up early once the manager stops,
// whose shutdown waits for this task.
void waitUnlessStopped(Latch& l, std::chrono::milliseconds limit, const std::atomic<bool>& stopped) {
  // The steady clock keeps the limit right when the wall clock is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopped.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waiting in slices of at most 50 ms lets the loop look at stopped again soon, however long
    // the limit is.
    if (left <= 0ms || l.wait_for(std::min(left, std::chrono::milliseconds(50)))) return;
  }
}

}  // namespace

// Stops the session, writes the handoff note, commits the worktree and passes on to
// continueFailover. Stopped is checked again between the slow steps, so a shutdown is not held up
// by work still to come.
void Manager::failover(std::string_view id, const provider::Hit& hit) {
  if (stopped.load()) return;
  auto got = Get(id);
  if (!got) return;
  std::shared_ptr<Session> s = *got;
  std::shared_ptr<Latch> done;
  {
    // The latch is copied under the lock and waited for without it. A session that is no longer
    // running leaves done null, and both the kill and the wait are skipped.
    std::lock_guard lk(s->mu);
    if (s->info.Status == kRunning) done = s->done;
  }
  if (done && s->Kill()) waitUnlessStopped(*done, FailoverKillWait, stopped);
  if (stopped.load()) return;

  Info info;
  std::vector<std::string> msgs;
  std::string text;
  {
    // Taken after the wait, so output that arrived while the session was ending still reaches the
    // note.
    std::lock_guard lk(s->mu);
    info = s->info;
    msgs = s->msgs;
    text = s->text;
  }
  std::string note = handoffNote(hit, text, info, msgs);
  if (stopped.load()) return;
  auto path = saveHandoff(note, info);
  if (!path) {
    // A retry of 0 sets no timer: a later attempt would find no note path and return at once.
    blocked(s, "writing the handoff note failed: " + path.error().message(), 0);
    return;
  }
  {
    // continueFailover reads the path from here, also when a timer calls it much later, so it has
    // to be set before the call below.
    std::lock_guard lk(s->mu);
    s->handoff = *path;
    if (auto st = s->appendLocked(eventlog::handoff_written(*path)); !st)
      base::logf("session {}: append handoff.written: {}", s->ID(), st.error());
  }
  // Runs after the note is built, because the note's diff and untracked files show the state
  // before the commit. A failed commit is added to the note and does not stop the failover.
  if (info.Worktree) {
    if (stopped.load()) return;
    if (auto st = commitWorktree(info.Worktree->Path); !st)
      noteLine(*path, "- Commit failed, changes left uncommitted: " + oneLine(st.error().message()));
  }
  continueFailover(id);
}

// Reached from failover and again from the retry timer, so it takes just the id and reads its
// state anew. The result is a started session, or a call to blocked that may plan the next
// attempt.
void Manager::continueFailover(std::string_view id) {
  if (stopped.load()) return;
  auto got = Get(id);
  if (!got) return;
  std::shared_ptr<Session> s = *got;
  Info info;
  std::string path;
  {
    std::lock_guard lk(s->mu);
    info = s->info;
    path = s->handoff;
  }
  // Keeps a repeated call from starting a second continuation, and ends the call when no note was
  // saved.
  if (!info.FailoverTo.empty() || path.empty()) return;

  Pick pick = pickProfile(info.Profile);
  if (!pick.profile) {
    blocked(s, pick.reason, pick.retry);
    return;
  }
  const Profile& to = *pick.profile;
  if (stopped.load()) return;
  // Read back from the vault, so lines added or edits made during a cooldown are part of the
  // prompt.
  auto note = Vault ? Vault->Note(path) : base::Result<vault::Note>(base::fail_plain("no notes vault"));
  if (!note) {
    blocked(s, "reading the handoff note failed: " + note.error().message(), 0);
    return;
  }

  CreateReq req;
  req.Profile = to.ID;
  req.Cwd = info.Cwd;
  req.Title = info.Title;
  req.Cols = info.Cols;
  req.Rows = info.Rows;
  req.Mode = info.Mode;
  req.Task = info.Task;
  // The mode itself may not exist for the next provider, but a session that
  // asked before never continues without asking.
  req.AskPermissions = info.AskPermissions || (!info.Permission.empty() && info.Permission != "bypass");
  req.Prompt = handoffPrompt(path, note->Content, info);
  req.Failover = true;
  // The new session works in the old one's worktree, and from and base carry over the old id and
  // base commit.
  req.InWorktree = info.Worktree;
  req.from = info.ID;
  req.base = info.BaseCommit;
  if (stopped.load()) return;
  auto made = Create(std::move(req));
  if (!made) {
    blocked(s, fmt::format("starting {} failed: {}", to.ID, made.error()), 0);
    return;
  }

  Info copy;
  base::Status st;
  {
    std::lock_guard lk(s->mu);
    st = s->appendLocked(eventlog::failover_started(info.Profile, made->ID, to.ID));
    // Also when the event is lost: the continuation runs, and no later call
    // may start another one in the same worktree.
    s->info.FailoverTo = made->ID;
    s->blocked = 0;
    // A copy made under the lock lets the callbacks below run without holding it.
    copy = s->info;
  }
  if (!st) {
    base::logf("session {}: append failover.started: {}", s->ID(), st.error());
    return;
  }
  noteLine(path, fmt::format("- {}: continued on profile {} ({}), session {}.", base::rfc3339_local(now()), to.ID,
                             to.Provider, made->ID));
  if (OnChange) OnChange(copy);
  if (OnNotify)
    OnNotify(Notify{"failover", to.ID, fmt::format("{} moved from {} to {}", base::quote(info.Title), info.Profile, to.ID)});
}

// Records why the failover cannot go on in the event log, the session and, once there is one, the
// note. A positive retry, in Unix ms, also sets a timer; 0 or less leaves the session as it is.
void Manager::blocked(std::shared_ptr<Session> s, std::string_view reason, int64_t retry) {
  if (retry < 0) retry = 0;
  std::string path;
  base::Status st;
  {
    std::lock_guard lk(s->mu);
    st = s->appendLocked(eventlog::failover_blocked(reason, retry));
    s->blocked = retry;
    path = s->handoff;
  }
  if (!st) base::logf("session {}: append failover.blocked: {}", s->ID(), st.error());
  if (!path.empty()) {
    std::string next = retry > 0 ? "retrying at " + base::rfc3339_local(retry)
                                 : std::string("no retry (fix the cause and start a session by hand)");
    noteLine(path, fmt::format("- {}: blocked: {}; {}.", base::rfc3339_local(now()), reason, next));
  }
  // The extra 50 ms put the next look past the cooldown's end: a retry of 1000000 runs at 1000050,
  // when pickProfile no longer counts that profile as cooling down.
  if (retry > 0) retryFailover(s->ID(), retry + 50);
}

void Manager::retryFailover(std::string id, int64_t at) {
  // The timer only starts the task: a failover runs git and starts a
  // session, which must not hold up the other timers.
  timers->at(at, [this, id = std::move(id)] { tasks->run([this, id] { continueFailover(id); }); });
}

// Filters the profiles by tag group, then takes the best candidate by better. With no candidate,
// the earliest cooldown end becomes the retry time.
Pick Manager::pickProfile(std::string_view oldProfile) {
  Pick out;
  auto profiles = Profiles();
  if (!profiles) {
    out.reason = profiles.error().message();
    return out;
  }
  // Stays empty when the old profile is gone from the list, and then matches the profiles without
  // a tag.
  std::string tag;
  for (const Profile& p : *profiles)
    if (p.ID == oldProfile) tag = p.Tag;
  const int64_t t = now();
  std::vector<cand> cands;
  std::optional<int64_t> earliest;
  for (const Profile& p : *profiles) {
    // The old profile passes through the same tests as the others, so it can be picked again once
    // its cooldown is over.
    if (p.Provider == "shell" || p.Tag != tag || !p.Installed) continue;
    if (p.CooldownUntil > t) {
      if (!earliest || p.CooldownUntil < *earliest) earliest = p.CooldownUntil;
      continue;
    }
    session::Usage u = lastUsage(p.ID);
    cand c{p};
    c.near = u.Status == kNearLimit;
    c.known = !u.Windows.empty();
    // The fullest window decides: with 30 and 85 percent used, left goes from 100 to 70 to 15.
    for (const auto& w : u.Windows) c.left = std::min(c.left, 100 - w.UsedPct);
    cands.push_back(std::move(c));
  }
  if (!cands.empty()) {
    // better takes the place of less-than, so the minimum is the preferred profile.
    out.profile = std::min_element(cands.begin(), cands.end(), better)->p;
    return out;
  }
  if (!earliest) {
    out.reason = fmt::format("no other installed profile in tag group {}", base::quote(tag));
  } else {
    out.reason = fmt::format("every profile in tag group {} is cooling down", base::quote(tag));
    out.retry = *earliest;
  }
  return out;
}

}  // namespace kiv::session
