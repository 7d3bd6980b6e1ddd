// The usage state of the account profiles: loading the last stored summary,
// taking in what headless runs report, computing and storing the summary
// when it changes, and the notifications of a window near its limit and of
// a cooldown's end.
#include "session/usage.h"

#include <re2/re2.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "eventlog/types.h"
#include "session/profile.h"
#include "session/timers.h"

namespace kiv::session {

using provider::Row;
using provider::Window;

void to_json(base::ordered_json& j, const Usage& u) {
  base::ordered_json wins = base::ordered_json::array();
  for (const auto& w : u.Windows) wins.push_back(w);
  j = base::ordered_json{{"profile", u.Profile},
                         {"provider", u.Provider},
                         {"label", u.Label},
                         {"plan", u.Plan},
                         {"status", u.Status},
                         {"cooldown_until", u.CooldownUntil},
                         {"last_used_at", u.LastUsedAt},
                         {"windows", std::move(wins)},
                         {"tokens_today", u.TokensToday}};
}

void to_json(base::ordered_json& j, const Notify& n) {
  j = base::ordered_json{{"kind", n.Kind}, {"profile", n.Profile}, {"text", n.Text}};
}

// RefreshUsage compares these bytes with the last stored ones to decide whether anything changed,
// so equal content has to come out in equal order: windows sorted by name, rows in a fixed order.
std::string encodeSnapshot(const usageSnapshot& s) {
  base::ordered_json rows = base::ordered_json::array();
  for (const auto& r : s.rows) rows.push_back(r);
  return base::dump(base::ordered_json{{"usage", s.usage}, {"rows", std::move(rows)}});
}

// Missing or mistyped fields fall back to an empty string or 0, so a payload with fewer keys still
// loads. A payload that is no object, has no usage object, or holds a window or row that is no
// object is refused as a whole.
std::optional<usageSnapshot> decodeSnapshot(std::string_view payload) {
  auto v = base::parse_json(payload);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* u = base::find_ci(*v, "usage");
  if (!u || !u->is_object()) return std::nullopt;
  auto s = [&](const base::json& o, const char* k) { return base::get_string(o, k).value_or(""); };
  auto i = [&](const base::json& o, const char* k) { return base::get_int(o, k).value_or(0); };
  usageSnapshot snap;
  Usage& us = snap.usage;
  us.Profile = s(*u, "profile");
  us.Provider = s(*u, "provider");
  us.Label = s(*u, "label");
  us.Plan = s(*u, "plan");
  us.Status = s(*u, "status");
  us.CooldownUntil = i(*u, "cooldown_until");
  us.LastUsedAt = i(*u, "last_used_at");
  if (const auto* ws = base::find_ci(*u, "windows"); ws && ws->is_array()) {
    for (const auto& w : *ws) {
      if (!w.is_object()) return std::nullopt;
      us.Windows.push_back(Window{s(w, "name"), base::get_number(w, "used_pct").value_or(0), i(w, "resets_at"),
                                  s(w, "source")});
    }
  }
  if (const auto* t = base::find_ci(*u, "tokens_today"); t && t->is_object())
    us.TokensToday = provider::Tokens{i(*t, "input"), i(*t, "output"), s(*t, "source")};
  if (const auto* rs = base::find_ci(*v, "rows"); rs && rs->is_array()) {
    for (const auto& r : *rs) {
      if (!r.is_object()) return std::nullopt;
      snap.rows.push_back(Row{s(r, "day"), s(r, "project"), s(r, "model"), i(r, "input"), i(r, "output"),
                              i(r, "messages")});
    }
  }
  return snap;
}

// Example: a reported window at 60% in first stays when second has an estimated one of the same
// name at 70%. Had the reported one reset by now, it would be dropped before the comparison and
// the estimated one would be kept.
std::vector<Window> mergeWindows(const std::vector<Window>& first, const std::vector<Window>& second, int64_t now) {
  std::map<std::string, Window> byName;
  for (const auto* list : {&first, &second}) {
    for (const Window& w : *list) {
      // A reset time of 0 means none is known, so such a window does not expire here.
      if (w.ResetsAt > 0 && w.ResetsAt <= now) continue;
      auto it = byName.find(w.Name);
      if (it != byName.end() && it->second.Source == "reported" && w.Source != "reported") continue;
      byName.insert_or_assign(w.Name, w);
    }
  }
  std::vector<Window> out;
  for (auto& [_, w] : byName) out.push_back(std::move(w));
  return out;
}

// A window is announced when it rises to the limit, not while it stays there: going 79, 80, 85
// gives one notification at 80, and falling to 75 takes the name out of above, so the next rise is
// announced again.
std::vector<Notify> crossings(usageState& st, const Usage& u) {
  std::vector<Notify> out;
  std::set<std::string> above;
  for (const Window& w : u.Windows) {
    if (w.UsedPct < kNearPct) continue;
    above.insert(w.Name);
    if (!st.above.contains(w.Name))
      out.push_back(Notify{"near_limit", u.Profile,
                           fmt::format("{} ({}): {} window at {:.0f}% ({})", u.Label, u.Profile, w.Name, w.UsedPct,
                                       w.Source)});
  }
  st.above = std::move(above);
  // st.usage must still hold the previous summary here, so the caller replaces it only after this
  // call. Without a previous summary there is no cooldown to have ended.
  if (st.usage && st.usage->Status == kCoolingDown && u.Status != kCoolingDown)
    out.push_back(Notify{"available_again", u.Profile, fmt::format("{} ({}) is available again", u.Label, u.Profile)});
  return out;
}

// Takes the suffix off so that folders differing only in it share one name:
// "app-0123456789abcdef0123" becomes "app". Upper-case digits or another length do not match and
// stay.
std::string projectName(std::string_view folder) {
  static const re2::RE2 suffix("-[0-9a-f]{20}$");
  // A folder name that is not UTF-8 gets replacement characters here, so a
  // row read back after a restart keeps its key.
  std::string name = base::sanitize_utf8(provider::lastElement(folder));
  re2::RE2::Replace(&name, suffix, "");
  return name;
}

// Sessions in worktrees count towards the repository they were made from, not towards a project
// per worktree.
std::string projectOf(const Info& info) {
  return projectName(info.Worktree ? info.Worktree->Repo : info.Cwd);
}

// Returns the profile's state, loading it from the last stored snapshot on first use; the caller
// holds umu. The entry is added before the log is read, so a failed read or an undecodable payload
// leaves an empty state and is not tried again.
usageState& Manager::state(std::string_view profile) {
  auto it = usage.find(profile);
  if (it != usage.end()) return *it->second;
  auto& st = *usage.emplace(std::string(profile), std::make_shared<usageState>()).first->second;
  auto ev = log->Last(std::string(eventlog::kUsagePrefix) + std::string(profile));
  if (!ev || !*ev || (*ev)->Type != eventlog::kUsageSnapshot) return st;
  auto snap = decodeSnapshot((*ev)->Payload);
  if (!snap) return st;
  // Keeping the stored bytes lets the first refresh after a restart append nothing when the
  // summary is still the same.
  st.last = (*ev)->Payload;
  st.usage = snap->usage;
  st.plan = snap->usage.Plan;
  st.lastUsed = snap->usage.LastUsedAt;
  for (const Window& w : snap->usage.Windows) {
    st.windows.insert_or_assign(w.Name, w);
    // Windows already near the limit count as announced, so a restart does not notify about them
    // again.
    if (w.UsedPct >= kNearPct) st.above.insert(w.Name);
  }
  for (const Row& r : snap->rows) st.rows.insert_or_assign(provider::RowKey{r.Day, r.Project, r.Model}, r);
  return st;
}

void Manager::touchUsage(std::string_view profile, int64_t at) {
  // A leaf lock of its own: a refresh reading large logs under umu never
  // holds up a session start; compute folds this in as a maximum.
  std::lock_guard lk(tumu);
  auto [it, fresh] = touched.try_emplace(std::string(profile), at);
  if (!fresh) it->second = std::max(it->second, at);
}

// Takes in the windows and tokens of one output line. Tokens count only for a provider without a
// collector; with one, compute gets the rows from the agent's own logs, and adding them here as
// well would count them twice.
void Manager::observe(const Info& info, const provider::ParsedLine& line) {
  const bool collector = provider::Collectors().contains(info.Provider);
  if (line.Windows.empty() && (!line.Tokens || collector)) return;
  const int64_t t = now();
  {
    std::lock_guard lk(umu);
    usageState& st = state(info.Profile);
    st.lastUsed = t;
    for (const Window& w : line.Windows) st.windows.insert_or_assign(w.Name, w);
    if (line.Tokens && !collector) {
      // The rows kept here name no model, so a day has one row per project.
      provider::RowKey key{base::local_day(t), projectOf(info), ""};
      auto [it, fresh] = st.rows.try_emplace(key);
      if (fresh) it->second = Row{std::get<0>(key), std::get<1>(key), ""};
      // The counts are the agent's: they add up at the type's limit.
      it->second.Input = base::saturating_add(it->second.Input, line.Tokens->Input);
      it->second.Output = base::saturating_add(it->second.Output, line.Tokens->Output);
      it->second.Messages = base::saturating_add(it->second.Messages, 1);
    }
  }
  // RefreshUsage locks umu itself, so the block above has to release it first.
  RefreshUsage({info.Profile});
}

// Looks the folder up in the environment built for the profile's child processes, so a profile
// that sets its own folder has its own logs read. An empty variable counts as unset; other
// providers get an empty path.
std::string Manager::logHome(const Profile& p) const {
  auto env = childEnv("", p);
  auto value = [&](const char* name) { return base::env_get(env, name).value_or(""); };
  if (p.Provider == "claude") {
    std::string dir = value("CLAUDE_CONFIG_DIR");
    if (!dir.empty()) return dir;
    std::string home = value("HOME");
    return home.empty() ? ".claude" : home + "/.claude";
  }
  if (p.Provider == "codex") {
    std::string dir = value("CODEX_HOME");
    if (!dir.empty()) return dir;
    std::string home = value("HOME");
    return home.empty() ? ".codex" : home + "/.codex";
  }
  return "";
}

// Builds the summary from the collector's report or, without a collector, from the rows observe
// gathered. Runs under umu, since it changes the state: it drops old rows and updates the plan,
// the last use and the collector's cache.
usageSnapshot Manager::compute(usageState& st, int64_t t, const Profile& p) {
  provider::Report rep;
  auto col = provider::Collectors().find(p.Provider);
  if (col != provider::Collectors().end()) {
    rep = col->second(logHome(p), t, st.cache);
  } else {
    // Rows of today and the eight days before it stay: on the 20th the cutoff is the 12th, so the
    // 12th is kept and the 11th erased. The days are compared as text.
    const std::string cutoff = base::local_day(base::add_local_days(t, -8));
    std::vector<std::pair<std::string, Row>> keyed;
    for (auto it = st.rows.begin(); it != st.rows.end();) {
      if (it->second.Day < cutoff) {
        it = st.rows.erase(it);
        continue;
      }
      const Row& r = it->second;
      // Sorting by the text of the whole row makes the order depend on the content alone, so
      // unchanged rows encode to the same bytes.
      keyed.emplace_back(fmt::format("{{{} {} {} {} {} {}}}", r.Day, r.Project, r.Model, r.Input, r.Output, r.Messages),
                         r);
      ++it;
    }
    std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [_, r] : keyed) rep.Rows.push_back(std::move(r));
  }
  // A report without a plan leaves the last known one in place.
  if (!rep.Plan.empty()) st.plan = rep.Plan;
  {
    // tumu is taken inside umu here, while touchUsage takes it alone; taking umu under tumu
    // elsewhere could deadlock.
    std::lock_guard lk(tumu);
    if (auto it = touched.find(p.ID); it != touched.end()) st.lastUsed = std::max(st.lastUsed, it->second);
  }
  std::vector<Window> held;
  for (const auto& [_, w] : st.windows) held.push_back(w);

  usageSnapshot snap;
  session::Usage& u = snap.usage;
  u.Profile = p.ID;
  u.Provider = p.Provider;
  u.Label = p.Label;
  u.Plan = st.plan;
  u.LastUsedAt = std::max(rep.LastUsedAt, st.lastUsed);
  // The report goes second, so it replaces a held window of the same name unless only the held one
  // is reported.
  u.Windows = mergeWindows(held, rep.Windows, t);
  const std::string today = base::local_day(t);
  u.TokensToday.Source = "estimated";
  for (const Row& r : rep.Rows) {
    if (r.Day != today) continue;
    u.TokensToday.Input = base::saturating_add(u.TokensToday.Input, r.Input);
    u.TokensToday.Output = base::saturating_add(u.TokensToday.Output, r.Output);
  }
  // Each later check overrides the earlier ones: any window makes the profile available, one at
  // 80% or more makes it near its limit, and a running cooldown beats both.
  u.Status = std::string(kUnknown);
  if (!u.Windows.empty()) u.Status = std::string(kAvailable);
  for (const Window& w : u.Windows)
    if (w.UsedPct >= kNearPct) u.Status = std::string(kNearLimit);
  // The cooldown is over at the very millisecond it names; from then on CooldownUntil stays 0 in
  // the summary.
  if (t < p.CooldownUntil) {
    u.Status = std::string(kCoolingDown);
    u.CooldownUntil = p.CooldownUntil;
  }
  snap.rows = std::move(rep.Rows);
  return snap;
}

// Recomputes the named profiles, or all but the shell ones when ids is empty, and stores each
// summary that changed. An error while reading the profiles or storing a summary is logged, not
// returned.
void Manager::RefreshUsage(std::vector<std::string> ids) {
  if (stopped.load()) return;
  auto profiles = Profiles();
  if (!profiles) {
    base::logf("usage: {}", profiles.error());
    return;
  }
  const int64_t t = now();
  std::vector<Notify> notes;
  std::vector<session::Usage> list;
  bool changed = false;
  {
    std::lock_guard lk(umu);
    for (const Profile& p : *profiles) {
      if (p.Provider == "shell") continue;
      if (!ids.empty() && std::find(ids.begin(), ids.end(), p.ID) == ids.end()) continue;
      usageState& st = state(p.ID);
      usageSnapshot snap = compute(st, t, p);
      std::string bytes = encodeSnapshot(snap);
      // Nothing to announce either: the windows and the status that crossings looks at are part of
      // these bytes.
      if (bytes == st.last) continue;
      auto r = log->Append(std::string(eventlog::kUsagePrefix) + p.ID, p.ID,
                           {eventlog::Item{std::string(eventlog::kUsageSnapshot), eventlog::RawJSON{bytes}}});
      // The state is left as it was, so the next refresh finds the difference again, retries the
      // append and raises the notifications then.
      if (!r) {
        base::logf("usage {}: append snapshot: {}", p.ID, r.error());
        continue;
      }
      // crossings compares with the previous summary, so it has to run before st.usage is replaced
      // below.
      auto n = crossings(st, snap.usage);
      notes.insert(notes.end(), n.begin(), n.end());
      st.usage = std::move(snap.usage);
      st.last = std::move(bytes);
      changed = true;
    }
    if (changed) list = usageListLocked(*profiles);
  }
  // The callbacks run after umu is released, so they can call back into the manager's usage
  // methods without a deadlock.
  if (changed && OnUsage) OnUsage(list);
  if (OnNotify)
    for (const Notify& n : notes) OnNotify(n);
}

// Lists only summaries already in memory, in the order of profiles; a profile whose state was not
// loaded yet is left out. The caller holds umu.
std::vector<session::Usage> Manager::usageListLocked(const std::vector<Profile>& profiles) {
  std::vector<session::Usage> out;
  for (const Profile& p : profiles) {
    if (p.Provider == "shell") continue;
    auto it = usage.find(p.ID);
    if (it != usage.end() && it->second->usage) out.push_back(*it->second->usage);
  }
  return out;
}

base::Result<std::vector<session::Usage>> Manager::Usage() {
  RefreshUsage();
  auto profiles = Profiles();
  if (!profiles) return std::unexpected(profiles.error());
  std::lock_guard lk(umu);
  // Loads the stored summary of profiles the refresh did not reach, for example because the
  // manager is stopped, so that the list includes them.
  for (const Profile& p : *profiles)
    if (p.Provider != "shell") state(p.ID);
  return usageListLocked(*profiles);
}

// Gives the last stored summary without computing a new one. A profile that has none gets status
// unknown and otherwise empty fields.
session::Usage Manager::lastUsage(std::string_view profile) {
  std::lock_guard lk(umu);
  usageState& st = state(profile);
  if (st.usage) return *st.usage;
  session::Usage u;
  u.Status = std::string(kUnknown);
  return u;
}

void Manager::cooldownTimer(std::string_view profile, int64_t until) {
  // The 50 ms put the refresh past the end: for a cooldown until 10000 it runs from 10050, where
  // compute no longer sees a cooldown and crossings reports the profile as available. The id is
  // copied because the view may be gone by then; this must outlive the timer.
  timers->at(until + 50, [this, id = std::string(profile)] { RefreshUsage({id}); });
}

}  // namespace kiv::session
