// Failover: the choice of the profile a session's work continues on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/profile.h"

namespace kiv::session {

// One profile a failover may continue on.
struct cand {
  Profile p;
  bool near = false;   // its last usage status is near_limit
  bool known = false;  // its last usage has windows
  double left = 100;   // headroom: 100 minus the highest used percentage
};
// Whether a is the better choice: not near its limit, known windows, more
// headroom, smaller priority, smaller id, in that order.
bool better(const cand& a, const cand& b);

// What pickProfile found: the profile, or why there is none and when to
// look again (Unix ms, 0 for never).
struct Pick {
  std::optional<Profile> profile;
  int64_t retry = 0;
  std::string reason;
};

}  // namespace kiv::session
