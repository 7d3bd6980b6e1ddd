// Events written straight into an event database, with the time stamp the
// test chooses (the log itself stamps an append with the current time).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace kiv::testing {

inline void insert_event(base::Db& db, std::string_view sid, std::string_view profile, std::string_view type,
                         std::string_view payload, int64_t ts) {
  auto l = db.lease();
  auto st = l.prepare(
      "INSERT INTO events(session_id, seq, profile, type, payload, ts) "
      "SELECT ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ?, ? FROM events WHERE session_id = ?");
  ASSERT_TRUE(st) << st.error().message();
  (*st)->bind(1, sid).bind(2, profile).bind(3, type).bind_blob(4, payload).bind(5, ts).bind(6, sid);
  auto r = (*st)->run();
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace kiv::testing
