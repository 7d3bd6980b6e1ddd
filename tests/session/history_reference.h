// The plain way of picking the token rows of the usage history: decode every
// snapshot, oldest first, and let each day take the rows of the latest one
// that holds it. The history's own pass reads less; this is what it must
// agree with, in the tests and in the benchmark that compares the two.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "eventlog/types.h"
#include "session/history.h"
#include "session/usage.h"

namespace kiv::session {

inline DayRows decodeEveryDayRows(const std::vector<eventlog::Event>& snaps, int64_t lower, int64_t to) {
  DayRows days;
  for (const auto& ev : snaps) {
    std::string_view sid = ev.SessionID;
    if (!sid.starts_with(eventlog::kUsagePrefix)) continue;
    auto snap = decodeSnapshot(ev.Payload);
    if (!snap) continue;
    std::string profile(sid.substr(eventlog::kUsagePrefix.size()));
    std::map<std::string, std::vector<provider::Row>> mine;
    for (auto& r : snap->rows) mine[r.Day].push_back(std::move(r));
    for (auto& [day, rows] : mine) days[{profile, day}] = std::move(rows);
  }
  std::erase_if(days, [&](const auto& kv) {
    auto t = base::parse_local_day(kv.first.second);
    return !t || *t < lower || *t > to;
  });
  return days;
}

}  // namespace kiv::session
