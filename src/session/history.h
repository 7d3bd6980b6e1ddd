// The usage history: tokens, messages, limit hits and failovers per local day
// or week, computed on request from what the event log holds.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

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

}  // namespace kiv::session
