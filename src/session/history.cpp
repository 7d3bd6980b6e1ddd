// The usage history over the event log: the token rows of the stored usage
// snapshots and the sessions' limit and failover events, summed per bucket.
#include "session/history.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "eventlog/types.h"
#include "session/usage.h"

namespace kiv::session {

void to_json(base::ordered_json& j, const Bucket& b) {
  j = base::ordered_json{{"start", b.Start},         {"key", b.Key},
                         {"input", b.Input},         {"output", b.Output},
                         {"messages", b.Messages},   {"limit_hits", b.LimitHits},
                         {"failovers", b.Failovers}, {"source", b.Source}};
}

namespace {

constexpr int64_t kDayMs = 86'400'000;
// Snapshots are read from this long before the span: a snapshot holds the
// rows of the last eight days, so one written before the span may hold its
// first days.
constexpr int64_t kSnapshotLead = 9 * kDayMs;

// Counts may come from rows that someone else wrote: they add up at the
// type's limit rather than wrap.
void add_to(int64_t& total, int64_t n) { total = base::saturating_add(total, n); }

class Buckets {
 public:
  explicit Buckets(bool week) : week_(week) {}

  Bucket& at(int64_t t, const std::string& key) {
    int64_t start = week_ ? base::local_week_start(t) : base::local_midnight(t);
    auto [it, fresh] = map_.try_emplace({start, key});
    if (fresh) {
      it->second.Start = start;
      it->second.Key = key;
    }
    return it->second;
  }

  // Ordered by start, then by key as bytes: the map's own order.
  std::vector<Bucket> list() && {
    std::vector<Bucket> out;
    out.reserve(map_.size());
    for (auto& [k, b] : map_) out.push_back(std::move(b));
    return out;
  }

 private:
  bool week_;
  std::map<std::pair<int64_t, std::string>, Bucket> map_;
};

// Whether the text is a date as rows write their day: 4-2-2 digits.
bool dayShaped(std::string_view s) {
  auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!digit(i)) return false;
  return true;
}

// The days whose 00:00 lies in [lower, to], or none when the span is too
// long to list them. The walk starts and ends two days wide of the span's
// own dates, so a midnight that the zone moves still falls inside it.
std::optional<std::set<std::string>> daysInSpan(int64_t lower, int64_t to,
                                                const std::function<bool(const std::string&)>& inSpan) {
  constexpr int kMaxDays = 1000;
  namespace chr = std::chrono;
  const std::string first = base::local_day(lower), last = base::local_day(to);
  if (!dayShaped(first) || !dayShaped(last)) return std::nullopt;
  auto num = [](std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  };
  auto date = [&](const std::string& s) {
    return chr::sys_days{chr::year{num(s.substr(0, 4))} / chr::month(num(s.substr(5, 2))) / num(s.substr(8, 2))};
  };
  const chr::sys_days end = date(last) + chr::days{2};
  std::set<std::string> days;
  int steps = 0;
  for (chr::sys_days d = date(first) - chr::days{2}; d <= end; d += chr::days{1}) {
    if (++steps > kMaxDays) return std::nullopt;
    chr::year_month_day ymd{d};
    std::string text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    if (inSpan(text)) days.insert(std::move(text));
  }
  return days;
}

}  // namespace

DayRows latestDayRows(const std::vector<eventlog::Event>& snaps, int64_t lower, int64_t to) {
  std::map<std::string, bool, std::less<>> spanMemo;  // day text -> its 00:00 lies in the span
  auto inSpan = [&](const std::string& day) {
    auto it = spanMemo.find(day);
    if (it != spanMemo.end()) return it->second;
    auto t = base::parse_local_day(day);
    return spanMemo.emplace(day, t && *t >= lower && *t <= to).first->second;
  };
  // A profile needs no older snapshot once it knows every day of the span.
  const auto wanted = daysInSpan(lower, to, inSpan);
  std::map<std::string, size_t, std::less<>> known;  // profile -> days of wanted it has rows for

  DayRows out;
  // Newest first: the first snapshot that holds a day gives its rows, and
  // older ones are only read for days not known yet.
  for (auto ev = snaps.rbegin(); ev != snaps.rend(); ++ev) {
    std::string_view sid = ev->SessionID;
    if (!sid.starts_with(eventlog::kUsagePrefix)) continue;
    std::string_view profile = sid.substr(eventlog::kUsagePrefix.size());
    auto kn = known.find(profile);
    if (kn != known.end() && wanted && kn->second == wanted->size()) continue;

    // Without a backslash every string of the payload stands there as its
    // bytes, so a row's day appears as a quoted date. A payload that holds
    // no such date of the span that is still missing adds nothing, and is
    // passed over without decoding.
    std::string_view payload = ev->Payload;
    if (payload.find('\\') == std::string_view::npos) {
      bool useful = false;
      for (size_t q = payload.find('"'); q != std::string_view::npos && q + 11 < payload.size() && !useful;
           q = payload.find('"', q + 1)) {
        std::string_view cand = payload.substr(q + 1, 10);
        if (payload[q + 11] != '"' || !dayShaped(cand)) continue;
        std::string day(cand);
        useful = inSpan(day) && !out.contains({std::string(profile), day});
      }
      if (!useful) continue;
    }

    auto snap = decodeSnapshot(payload);
    if (!snap) continue;
    std::map<std::string, std::vector<provider::Row>> mine;
    for (auto& r : snap->rows) mine[r.Day].push_back(std::move(r));
    for (auto& [day, rows] : mine) {
      if (!inSpan(day)) continue;
      auto [it, fresh] = out.try_emplace({std::string(profile), day}, std::move(rows));
      if (fresh && wanted && wanted->contains(day)) ++known[std::string(profile)];
    }
  }
  return out;
}

base::Result<std::vector<Bucket>> Manager::UsageHistory(int64_t from, int64_t to, std::string_view bucket,
                                                        std::string_view by) {
  if (bucket != "day" && bucket != "week") return base::fail(ErrBadRequest, "bucket must be day or week");
  if (by != "profile" && by != "project" && by != "model")
    return base::fail(ErrBadRequest, "by must be profile, project or model");
  if (to < from) return base::fail(ErrBadRequest, "from is after to");

  Buckets buckets(bucket == "week");
  // Tokens count from the local date of from even when the week's bucket
  // starts earlier.
  const int64_t lower = base::local_midnight(from);

  auto snaps = log->Query({std::string(eventlog::kUsageSnapshot)}, base::saturating_add(from, -kSnapshotLead),
                          base::saturating_add(to, kDayMs));
  if (!snaps) return std::unexpected(snaps.error());
  const DayRows days = latestDayRows(*snaps, lower, to);
  for (const auto& [pd, rows] : days) {
    const auto& [profile, day] = pd;
    auto t = base::parse_local_day(day);
    if (!t) continue;
    for (const auto& r : rows) {
      const std::string key = by == "profile" ? profile : by == "project" ? projectName(r.Project) : r.Model;
      Bucket& b = buckets.at(*t, key);
      add_to(b.Input, r.Input);
      add_to(b.Output, r.Output);
      add_to(b.Messages, r.Messages);
    }
  }

  auto events = log->Query({std::string(eventlog::kLimitHit), std::string(eventlog::kFailoverStarted)}, from, to);
  if (!events) return std::unexpected(events.error());
  std::map<std::string, std::string, std::less<>> projects;  // session id -> project, per request
  auto projectOfSession = [&](const std::string& id) -> const std::string& {
    auto it = projects.find(id);
    if (it != projects.end()) return it->second;
    auto s = Get(id);
    // A session that was removed counts under the empty key.
    return projects.emplace(id, s ? projectOf((*s)->Info()) : std::string()).first->second;
  };
  for (const auto& ev : *events) {
    std::string key;
    if (by == "profile") key = ev.Profile;
    else if (by == "project") key = projectOfSession(ev.SessionID);
    Bucket& b = buckets.at(ev.TS, key);
    if (ev.Type == eventlog::kLimitHit) ++b.LimitHits;
    else ++b.Failovers;
  }
  return std::move(buckets).list();
}

}  // namespace kiv::session
