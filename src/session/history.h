// The usage history: tokens, messages, limit hits and failovers per local day
// or week, computed on request from what the event log holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "eventlog/types.h"
#include "provider/logs.h"

namespace kiv::session {

// One line of the history. All figures are estimates.
struct Bucket {
  int64_t Start = 0;  // 00:00 local time of the day, or of the week's Monday
  std::string Key;    // profile id, project or model; empty for counts without one
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Messages = 0;
  int64_t LimitHits = 0;
  int64_t Failovers = 0;
  std::string Source = "estimated";
};
// Every key, always: start, key, input, output, messages, limit_hits,
// failovers, source.
void to_json(base::ordered_json& j, const Bucket& b);

// (profile, day) -> the rows of that day in the latest usage snapshot that
// holds it, for the days whose 00:00 local time lies in [lower, to].
using DayRows = std::map<std::pair<std::string, std::string>, std::vector<provider::Row>>;
// The snapshots as the log's query orders them (oldest first).
DayRows latestDayRows(const std::vector<eventlog::Event>& snaps, int64_t lower, int64_t to);

}  // namespace kiv::session
