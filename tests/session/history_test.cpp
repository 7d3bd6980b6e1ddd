// The usage history over a temporary event log holding hand-written usage
// snapshots and limit and failover events, in the Berlin time zone.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <limits>

#include "base/clock.h"
#include "eventlog/types.h"
#include "history_reference.h"
#include "session/history.h"
#include "term_fixture.h"
#include "tests/support/events.h"
#include "tests/support/zone_scope.h"

namespace kiv::session {
namespace {

using namespace testing_term;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns milliseconds since the epoch. A text that does not parse fails the test without stopping
// it and yields 0, because a fatal ASSERT cannot be used in a function that returns a value.
int64_t at(const char* local) {
  // Every time in these tests is Berlin summer time.
  auto t = base::parse_rfc3339(std::string(local) + "+02:00");
  EXPECT_TRUE(t) << local;
  return t.value_or(0);
}

// A plain aggregate, so a test writes a row as a brace list in this field order. The day is free
// text, which lets a test store one that is no date.
struct Tok {
  const char* day;
  const char* project;
  const char* model;
  int64_t input, output, messages;
};

class HistoryTest : public TermTest {
 protected:
  // Stores an event as it would have been stored at ts.
  void put(const std::string& sid, const std::string& profile, std::string_view type, const std::string& payload,
           int64_t ts) {
    // Goes straight to the database with the caller's ts, so a test can place events at chosen
    // moments and in days long past.
    kiv::testing::insert_event(m->DB(), sid, profile, type, payload, ts);
  }
  // The moment ts and the days inside the rows are independent: the first decides which snapshot
  // is the later one, the second which day a row belongs to.
  void snapshot(const std::string& profile, int64_t ts, std::vector<Tok> rows) {
    // Starts as an array so that a call without rows stores [] rather than null.
    base::ordered_json list = base::ordered_json::array();
    for (const auto& r : rows)
      list.push_back({{"day", r.day},       {"project", r.project}, {"model", r.model},
                      {"input", r.input},   {"output", r.output},   {"messages", r.messages}});
    base::ordered_json doc{{"usage", {{"profile", profile}, {"status", "available"}}}, {"rows", list}};
    put("usage:" + profile, profile, eventlog::kUsageSnapshot, base::dump(doc), ts);
  }
  // The payload names profile "x" while the tests expect the hit under the profile passed here, so
  // the count has to come from the event's own profile and not from its payload.
  void hit(const std::string& sid, const std::string& profile, int64_t ts) {
    put(sid, profile, eventlog::kLimitHit, R"({"profile":"x","raw":"limit","resets_at":0})", ts);
  }
  void failover(const std::string& sid, const std::string& profile, int64_t ts) {
    put(sid, profile, eventlog::kFailoverStarted, R"({"from":"a","session":"b","to":"c"})", ts);
  }

  // One line per bucket: "day key: input/output/messages hits failovers".
  std::vector<std::string> history(int64_t from, int64_t to, std::string_view bucket, std::string_view by) {
    // A failed request is reported and then read as an empty list, so the caller's comparison
    // still runs.
    auto r = m->UsageHistory(from, to, bucket, by);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    for (const auto& b : r.value_or(std::vector<Bucket>{})) {
      EXPECT_EQ(b.Source, "estimated");
      out.push_back(fmt::format("{} {}: {}/{}/{} {}h {}f", base::local_day(b.Start), b.Key, b.Input, b.Output,
                                b.Messages, b.LimitHits, b.Failovers));
    }
    return out;
  }

  // googletest builds the members before it calls SetUp, so the zone is already in force there.
  // Day borders hang on it: Monday 2024-05-20 00:00 in Berlin is still Sunday 22:00 in UTC and
  // would land in another day and week.
  kiv::testing::ZoneScope zone{"Europe/Berlin"};
  // The week of Monday 2024-05-13.
  const int64_t mon = at("2024-05-13T00:00:00"), sunEnd = at("2024-05-19T23:59:59.999");
};

TEST_F(HistoryTest, EachDayTakesItsRowsFromTheLatestSnapshotHoldingIt) {
  snapshot("claude", at("2024-05-15T10:00:00"),
           {{"2024-05-14", "/src/app", "opus", 100, 10, 1}, {"2024-05-15", "/src/app", "opus", 10, 1, 1}});
  // The later snapshot replaces Wednesday and no longer holds Tuesday.
  snapshot("claude", at("2024-05-15T20:00:00"), {{"2024-05-15", "/src/app", "opus", 30, 3, 2}});
  // Neither a payload that does not decode nor a row day that is no date
  // replaces anything.
  put("usage:claude", "claude", eventlog::kUsageSnapshot, "{not json", at("2024-05-15T21:00:00"));
  // Valid JSON, unlike the payload before it, but with a row that is no object; if it counted as
  // an empty snapshot or a partial one, the two failures would no longer be told apart from
  // success.
  put("usage:claude", "claude", eventlog::kUsageSnapshot, R"({"usage":{},"rows":[1]})", at("2024-05-15T21:30:00"));
  snapshot("claude", at("2024-05-15T22:00:00"), {{"15.05.2024", "/src/app", "opus", 999, 0, 0}});
  // A snapshot under a session's own id is not a profile's.
  snapshot("codex", at("2024-05-16T08:00:00"), {{"2024-05-15", "/src/app", "gpt", 7, 0, 1}});
  put("0000000000010000000a", "codex", eventlog::kUsageSnapshot,
      R"({"usage":{},"rows":[{"day":"2024-05-15","input":500}]})", at("2024-05-16T09:00:00"));
  // Hits and failovers count on the day of their own timestamp. This one joins Wednesday's token
  // bucket, while the failover on Thursday has no tokens beside it and must still produce a
  // bucket, with 0/0/0.
  hit("0000000000010000000a", "claude", at("2024-05-15T12:00:00"));
  failover("0000000000010000000a", "claude", at("2024-05-16T12:00:00"));

  EXPECT_THAT(history(mon, sunEnd, "day", "profile"),
              ElementsAre("2024-05-14 claude: 100/10/1 0h 0f", "2024-05-15 claude: 30/3/2 1h 0f",
                          "2024-05-15 codex: 7/0/1 0h 0f", "2024-05-16 claude: 0/0/0 0h 1f"));
}

TEST_F(HistoryTest, WeekFromAWednesdayCountsTokensFromItsDateAndEventsFromFrom) {
  // Token rows carry only a date, so Wednesday counts whole although the span starts at noon: 5 +
  // 2 = 7 input from the 15th and the 19th. Events have exact times, so the hit at 08:00 is left
  // out and the one at 13:00 counts.
  const int64_t wedNoon = at("2024-05-15T12:00:00");
  snapshot("claude", at("2024-05-17T10:00:00"),
           {{"2024-05-13", "/src/app", "opus", 1000, 0, 1},
            {"2024-05-14", "/src/app", "opus", 1000, 0, 1},
            {"2024-05-15", "/src/app", "opus", 5, 1, 1},
            {"2024-05-19", "/src/app", "opus", 2, 1, 1},
            {"2024-05-20", "/src/app", "opus", 1000, 0, 1}});
  hit("0000000000010000000a", "claude", at("2024-05-15T08:00:00"));  // before from
  hit("0000000000010000000a", "claude", at("2024-05-15T13:00:00"));
  failover("0000000000010000000a", "claude", at("2024-05-19T23:00:00"));  // Sunday: the same week
  hit("0000000000010000000a", "claude", at("2024-05-20T00:00:00"));       // Monday 00:00: the next

  EXPECT_THAT(history(wedNoon, sunEnd, "week", "profile"), ElementsAre("2024-05-13 claude: 7/2/2 1h 1f"));
  // The end is inclusive. Moving it by one millisecond to Monday 00:00 brings in the hit at that
  // very moment and the whole row of the 20th, and with them a second week.
  EXPECT_THAT(history(wedNoon, at("2024-05-20T00:00:00"), "week", "profile"),
              ElementsAre("2024-05-13 claude: 7/2/2 1h 1f", "2024-05-20 claude: 1000/0/1 1h 0f"));
}

TEST_F(HistoryTest, ByModelPutsEventsUnderTheEmptyKey) {
  // The two sonnet rows differ only in project and counts, so grouping by model has to add them: 3
  // + 5 = 8 input.
  snapshot("claude", at("2024-05-15T10:00:00"),
           {{"2024-05-15", "/src/app", "sonnet", 3, 1, 1}, {"2024-05-15", "/src/web", "opus", 4, 1, 1},
            {"2024-05-15", "/src/web", "sonnet", 5, 1, 1}});
  hit("0000000000010000000a", "claude", at("2024-05-15T11:00:00"));
  failover("0000000000010000000a", "claude", at("2024-05-15T11:00:01"));
  EXPECT_THAT(history(mon, sunEnd, "day", "model"),
              ElementsAre("2024-05-15 : 0/0/0 1h 1f", "2024-05-15 opus: 4/1/1 0h 0f",
                          "2024-05-15 sonnet: 8/2/2 0h 0f"));
}

TEST_F(HistoryTest, ByProjectCountsWorktreesUnderTheirRepositoryAndRemovedSessionsUnderNone) {
  fs::create_directories(root / "shop");
  // A hit carries no project of its own; it is found through the session's working directory, so a
  // real session has to run in a directory named shop. It has ended by the time of the query but
  // is not removed, which is enough.
  CreateReq req;
  req.Cwd = (root / "shop").string();
  auto live = startScript("exit 0", req);
  ASSERT_TRUE(live) << live.error().message();
  waitDone(live->ID);

  snapshot("claude", at("2024-05-15T10:00:00"),
           {{"2024-05-15", "/home/u/.kiv/worktrees/shop-0123456789abcdef0123", "opus", 2, 0, 1},
            {"2024-05-15", "/src/shop", "opus", 4, 0, 1},
            {"2024-05-15", "/src/web", "opus", 1, 0, 1}});
  // Joins the bucket in which the worktree row and the /src/shop row are added up, 2 + 4 = 6 input
  // and two messages. The failover below uses an id that this test never starts, so it falls under
  // the empty key.
  hit(live->ID, "claude", at("2024-05-15T11:00:00"));
  failover("00000000000f0000000b", "claude", at("2024-05-15T12:00:00"));  // removed long ago
  EXPECT_THAT(history(mon, sunEnd, "day", "project"),
              ElementsAre("2024-05-15 : 0/0/0 0h 1f", "2024-05-15 shop: 6/0/2 1h 0f",
                          "2024-05-15 web: 1/0/1 0h 0f"));
}

TEST_F(HistoryTest, SpansAtTheirEdges) {
  // With these limits, widening the span by a margin or rounding it to a midnight could overflow;
  // the cases below pin the answers at both ends.
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  const int64_t t = at("2024-05-15T12:00:00");
  snapshot("claude", at("2024-05-15T10:00:00"), {{"2024-05-15", "/src/app", "opus", 3, 1, 1}});
  hit("0000000000010000000a", "claude", t);
  const std::string both = "2024-05-13 claude: 3/1/1 1h 0f";  // the week's Monday
  // The row belongs to the 15th and the hit to noon of that day, so a span sees both or neither.
  // Even one that starts and ends at noon gets the tokens, since its start is taken back to
  // midnight for them.
  struct Case {
    const char* what;
    int64_t from, to;
    std::vector<std::string> want;
  } cases[] = {
      {"from equal to to", t, t, {both}},
      {"the last moment of the day before", mon, at("2024-05-14T23:59:59.999"), {}},
      {"a span without data", at("2030-01-01T00:00:00"), at("2030-02-01T00:00:00"), {}},
      {"the whole range", lo, hi, {both}},
      {"from at the smallest value", lo, t, {both}},
      {"to at the largest value", t, hi, {both}},
      {"both at the smallest value", lo, lo, {}},
      {"both at the largest value", hi, hi, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(history(c.from, c.to, "week", "profile"), c.want) << c.what;
}

TEST_F(HistoryTest, RequestsAreCheckedBucketFirstThenGroupingThenSpan) {
  // The first case is wrong in all three ways and must name the bucket; the fourth has a good
  // bucket and must name the grouping. "Day" and "Profile" show that case matters. In the last
  // case, to minus from would overflow, so the two have to be compared directly.
  struct Case {
    const char* bucket;
    const char* by;
    int64_t from, to;
    const char* want;
  } cases[] = {
      {"Day", "session", 2, 1, "bad request: bucket must be day or week"},
      {"month", "profile", 0, 1, "bad request: bucket must be day or week"},
      {"", "profile", 0, 1, "bad request: bucket must be day or week"},
      {"week", "session", 2, 1, "bad request: by must be profile, project or model"},
      {"day", "Profile", 0, 1, "bad request: by must be profile, project or model"},
      {"day", "model", 1, 0, "bad request: from is after to"},
      {"day", "model", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
       "bad request: from is after to"},
  };
  for (const auto& c : cases) {
    auto r = m->UsageHistory(c.from, c.to, c.bucket, c.by);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(base::is(r.error(), ErrBadRequest)) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The history reads only the snapshots that can still add a day it lacks;
// whatever it passes over must be what decoding every snapshot would have
// lost to a later one. Snapshots of three profiles over twelve days across
// the change to summer time, each holding a varying set of the days before
// it, some with escaped or odd-cased texts, some that do not decode.
TEST_F(HistoryTest, PassingOverOlderSnapshotsPicksTheSameRowsAsDecodingThemAll) {
  const char* const profiles[] = {"claude", "codex", "work"};
  const char* const projects[] = {"/src/app", "/src/web"};
  const char* const models[] = {"opus", "sonnet", "gpt"};
  uint32_t seed = 12345;
  // A fixed seed and wrapping unsigned arithmetic give the same data on every run. The upper half
  // is used because the low bits of such a generator repeat quickly. The first draw is 54236, and
  // 54236 % 3 = 2 picks "work". Adding or dropping one draw changes all the data after it.
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const int64_t start = at("2024-03-25T08:00:00");
  // Two hours apart, the last snapshot lies 9 days and 22 hours after the first, on 4 April, so
  // the series crosses the clock change of 31 March. Time rises with i, which gives the
  // oldest-first order that decodeEveryDayRows needs.
  for (int i = 0; i < 120; ++i) {
    const std::string profile = profiles[next(3)];
    const int64_t ts = start + int64_t(i) * 7'200'000;
    base::ordered_json rows = base::ordered_json::array();
    for (int back = 0; back <= 9; ++back) {
      if (next(3) == 0) continue;  // a day this snapshot does not hold
      // Steps by calendar days, not by 24 hours, so the day of the clock change is neither skipped
      // nor doubled.
      const std::string day = base::local_day(base::add_local_days(ts, -back));
      // One to three rows a day. Input i * 100 + back marks where a row came from: 702 is snapshot
      // 7, two days back. A row taken from the wrong snapshot therefore cannot compare equal.
      for (uint32_t k = 0, n = 1 + next(3); k < n; ++k)
        rows.push_back({{"day", day}, {"project", projects[next(2)]}, {"model", models[next(3)]},
                        {"input", i * 100 + back}, {"output", k}, {"messages", 1 + next(4)}});
    }
    std::string payload =
        base::dump(base::ordered_json{{"usage", {{"profile", profile}, {"status", "available"}}}, {"rows", rows}});
    std::string sid = "usage:" + profile;
    switch (next(12)) {
      case 0:  // a day spelled with an escape
        // The value starts 7 characters after pos, so pos + 16 is the last digit of the date. Once
        // decoded, 2024-03-25 reads 2024-03-20, a day that a search of the raw text would not
        // find.
        if (auto pos = payload.find("\"day\":\""); pos != std::string::npos) payload.replace(pos + 16, 1, "\\u0030");
        break;
      case 1:  // keys in another case
        // Ends because the replacement no longer matches the search.
        for (size_t pos; (pos = payload.find("\"day\"")) != std::string::npos;) payload.replace(pos, 5, "\"DAY\"");
        break;
      case 2:  // a row that is not an object spoils the whole snapshot
        payload.replace(payload.find("\"rows\":[") + 8, 0, "1,");
        break;
      case 3:
        payload.resize(payload.size() / 2);
        break;
      case 4:  // a day that is no date
        // Overwrites month and day, leaving 2024-02-30: right in shape, but not in the calendar.
        if (auto pos = payload.find("\"day\":\""); pos != std::string::npos) payload.replace(pos + 12, 5, "02-30");
        break;
      case 5:
        // Still of the snapshot type, so the query returns it, but without the usage prefix it
        // must be passed over.
        sid = "00000000000100000001";
        break;
      default:
        break;
    }
    put(sid, profile, eventlog::kUsageSnapshot, payload, ts);
  }

  struct Span {
    const char* name;
    int64_t from, to;
  } spans[] = {
      {"one day", at("2024-03-28T00:00:00"), at("2024-03-28T23:59:59.999")},
      {"seven days to the end", at("2024-03-29T10:00:00"), at("2024-04-05T10:00:00")},
      {"across the clock change", at("2024-03-30T12:00:00"), at("2024-04-01T12:00:00")},
      {"everything", at("2024-03-20T00:00:00"), at("2024-04-10T00:00:00")},
      {"before any data", at("2024-01-01T00:00:00"), at("2024-01-05T00:00:00")},
      {"too long to list its days", 0, at("2030-01-01T00:00:00")},
  };
  for (const auto& sp : spans) {
    // Reads nine days before the span and one after it. Both ways of picking get this same list,
    // so the comparison does not depend on how wide the margin is.
    auto snaps = log->Query({std::string(eventlog::kUsageSnapshot)}, sp.from - 9 * 86'400'000, sp.to + 86'400'000);
    ASSERT_TRUE(snaps) << snaps.error().message();
    // Rows are dated by day, so the lower bound is the midnight that begins the first day.
    const int64_t lower = base::local_midnight(sp.from);
    const DayRows want = decodeEveryDayRows(*snaps, lower, sp.to);
    EXPECT_EQ(latestDayRows(*snaps, lower, sp.to), want) << sp.name;
    if (std::string_view(sp.name) == "everything") {
      // Keeps the comparison from passing merely because both sides are nearly empty.
      EXPECT_GT(want.size(), 30u);
    }
  }
}

TEST_F(HistoryTest, AQueryFailureIsAnsweredUnchanged) {
  // The arguments below are valid, so the request gets past its checks and fails at the closed
  // log. The caller must be able to recognise that error, not a bad request or an empty history.
  ASSERT_TRUE(log->Close());
  auto r = m->UsageHistory(mon, sunEnd, "day", "profile");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), eventlog::ErrClosed)) << r.error().message();
}

}  // namespace
}  // namespace kiv::session
