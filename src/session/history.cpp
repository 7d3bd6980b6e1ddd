// The usage history over the event log: the token rows of the stored usage
// snapshots and the sessions' limit and failover events, summed per bucket.
#include "session/history.h"

#include <map>
#include <tuple>
#include <utility>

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

}  // namespace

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
  // (profile, day) -> the rows of that day in the latest snapshot holding it.
  std::map<std::pair<std::string, std::string>, std::vector<provider::Row>> days;
  for (const auto& ev : *snaps) {
    std::string_view sid = ev.SessionID;
    if (!sid.starts_with(eventlog::kUsagePrefix)) continue;
    auto snap = decodeSnapshot(ev.Payload);
    if (!snap) continue;
    std::string profile(sid.substr(eventlog::kUsagePrefix.size()));
    std::map<std::string, std::vector<provider::Row>> mine;
    for (auto& r : snap->rows) mine[r.Day].push_back(std::move(r));
    for (auto& [day, rows] : mine) days[{profile, day}] = std::move(rows);
  }
  for (const auto& [pd, rows] : days) {
    const auto& [profile, day] = pd;
    auto t = base::parse_local_day(day);
    if (!t || *t < lower || *t > to) continue;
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
