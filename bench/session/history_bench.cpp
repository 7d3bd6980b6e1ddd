// The usage history as the desktop application asks for it (the last 7 days
// by profile), on an event database that holds 5,000 usage snapshots among a
// growing amount of stored terminal output, with and without an index on
// (type, ts); beside it, the plain SQLite query of the same rows on a
// connection of its own. And what a small output append waits while history
// requests hold the log's single connection. Beside the history, the same
// request computed the way it was before it passed over older snapshots.
//
// Arguments: output events stored, index (1) or not (0).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "eventlog/log.h"
#include "eventlog/types.h"
#include "session/history.h"
#include "session/session.h"
#include "tests/session/history_reference.h"
#include "tests/support/temp_dir.h"

namespace {

using kiv::eventlog::Log;

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kSnapshots = 5000;
constexpr int64_t kSpanDays = 30;  // everything is spread over the last 30 days
const int64_t kNow = 1'780'000'000'000;
const char* const kProfiles[] = {"claude", "claude-work", "codex", "antigravity"};

std::string output_chunk(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("abcdefghij\r\n\x1b[0m"[i % 16]);
  return s;
}

// A snapshot as the usage state stores it: eight days of rows, three
// projects, two models.
std::string snapshot_payload(int64_t ts, int64_t salt) {
  std::string rows;
  for (int d = 0; d < 8; ++d) {
    std::string day = kiv::base::local_day(ts - d * kDay);
    for (const char* project : {"/src/app", "/src/web", "/home/u/.kiv/worktrees/app-0123456789abcdef0123"})
      for (const char* model : {"opus", "sonnet"})
        rows += fmt::format(R"({}{{"day":"{}","project":"{}","model":"{}","input":{},"output":{},"messages":{}}})",
                            rows.empty() ? "" : ",", day, project, model, 1000 + salt, 100 + d, 3);
  }
  return fmt::format(R"({{"usage":{{"profile":"p","status":"available"}},"rows":[{}]}})", rows);
}

// One database per amount of output, built once with plain SQLite.
struct Fixture {
  kiv::testing::TempDir dir{"kiv-history-bench"};
  std::unique_ptr<Log> log;
  std::unique_ptr<kiv::session::Manager> mgr;
  sqlite3* raw = nullptr;  // a connection of the peer's own
  bool indexed = false;

  explicit Fixture(int64_t outputs) {
    std::string path = (dir.path / "events.db").string();
    {
      auto l = Log::Open(path);  // the table as the log makes it
      if (!l) abort();
      (void)(*l)->Close();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DROP INDEX IF EXISTS events_type_ts", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
    auto put = [&](const std::string& sid, int64_t seq, const char* profile, const char* type,
                   const std::string& payload, int64_t ts) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, seq);
      sqlite3_bind_text(st, 3, profile, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, type, -1, SQLITE_STATIC);
      sqlite3_bind_blob64(st, 5, payload.data(), payload.size(), SQLITE_STATIC);
      sqlite3_bind_int64(st, 6, ts);
      if (sqlite3_step(st) != SQLITE_DONE) abort();
    };
    const int64_t start = kNow - kSpanDays * kDay;
    auto out = kiv::eventlog::encode_payload(kiv::eventlog::pty_output(output_chunk(256)).Payload);
    if (!out) abort();
    // Output of 100 sessions of 10,000 events each, interleaved in time.
    for (int64_t i = 0; i < outputs; ++i)
      put(fmt::format("{:012x}{:08x}", i % 100, i % 100), i / 100 + 1, "claude", "pty.output", *out,
          start + i * (kSpanDays * kDay) / std::max<int64_t>(outputs, 1));
    std::vector<int64_t> seqs(std::size(kProfiles), 0);
    for (int64_t i = 0; i < kSnapshots; ++i) {
      size_t p = static_cast<size_t>(i) % std::size(kProfiles);
      int64_t ts = start + i * (kSpanDays * kDay) / kSnapshots;
      put(std::string("usage:") + kProfiles[p], ++seqs[p], kProfiles[p], "usage.snapshot", snapshot_payload(ts, i), ts);
    }
    for (int64_t i = 0; i < 200; ++i)
      put("00000000ffff0000ffff", i + 1, kProfiles[i % 4], i % 2 ? "limit.hit" : "failover.started", "{}",
          start + i * (kSpanDays * kDay) / 200);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    auto l = Log::Open(path);
    if (!l) abort();
    log = std::move(*l);
    auto m = kiv::session::NewManager(*log, dir.str());
    if (!m) abort();
    mgr = std::move(*m);
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) abort();
    indexed = has_index();
  }
  ~Fixture() {
    sqlite3_close(raw);
    mgr.reset();
    (void)log->Close();
  }

  bool has_index() {
    auto l = log->DB().lease();
    auto st = l.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'events' "
                        "AND sql LIKE '%type%ts%'");
    if (!st || !(*st)->step().value_or(false)) abort();
    return (*st)->col_int(0) > 0;
  }

  // The index as the argument asks, whatever the log itself creates.
  void set_index(bool on) {
    auto l = log->DB().lease();
    if (on) {
      if (!l.exec("CREATE INDEX IF NOT EXISTS bench_events_type_ts ON events(type, ts)")) abort();
    } else {
      auto st = l.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'events' "
                          "AND sql LIKE '%type%ts%'");
      std::vector<std::string> names;
      if (!st || !(*st)->each([&] { names.push_back((*st)->col_text(0)); })) abort();
      for (const auto& n : names)
        if (!l.exec("DROP INDEX \"" + n + "\"")) abort();
    }
    indexed = on;
  }
};

Fixture& fixture(int64_t outputs, bool index) {
  static std::unique_ptr<Fixture> f;  // one database on disk at a time
  static int64_t built = -1;
  if (built != outputs) {
    f.reset();
    f = std::make_unique<Fixture>(outputs);
    built = outputs;
  }
  if (f->indexed != index) f->set_index(index);
  return *f;
}

const int64_t kTo = kNow, kFrom = kNow - 7 * kDay;

void BM_History7DaysByProfile(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  size_t buckets = 0;
  for (auto _ : state) {
    auto r = f.mgr->UsageHistory(kFrom, kTo, "day", "profile");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    buckets = r->size();
  }
  state.counters["buckets"] = static_cast<double>(buckets);
}

// The same request as it was computed before it passed over snapshots: both
// queries, every snapshot payload decoded.
void BM_History7DaysDecodingEverySnapshot(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  size_t days = 0;
  for (auto _ : state) {
    auto snaps = f.log->Query({std::string(kiv::eventlog::kUsageSnapshot)}, kFrom - 9 * kDay, kTo + kDay);
    auto events = f.log->Query({std::string(kiv::eventlog::kLimitHit), std::string(kiv::eventlog::kFailoverStarted)},
                               kFrom, kTo);
    if (!snaps || !events) {
      state.SkipWithError("query failed");
      break;
    }
    days = kiv::session::decodeEveryDayRows(*snaps, kiv::base::local_midnight(kFrom), kTo).size();
  }
  state.counters["profile_days"] = static_cast<double>(days);
}

// The two queries of one request, on a plain connection, reading the same
// columns; no decoding.
void BM_RawSqliteSameRows(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  const std::string sql = "SELECT session_id, seq, profile, type, payload, ts FROM events WHERE ts >= ? AND ts <= ? ";
  const std::string order = " ORDER BY ts, session_id, seq";
  sqlite3_stmt* snaps = nullptr;
  sqlite3_stmt* events = nullptr;
  if (sqlite3_prepare_v2(f.raw, (sql + "AND type IN (?)" + order).c_str(), -1, &snaps, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(f.raw, (sql + "AND type IN (?, ?)" + order).c_str(), -1, &events, nullptr) != SQLITE_OK)
    abort();
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    sqlite3_reset(snaps);
    sqlite3_bind_int64(snaps, 1, kFrom - 9 * kDay);
    sqlite3_bind_int64(snaps, 2, kTo + kDay);
    sqlite3_bind_text(snaps, 3, "usage.snapshot", -1, SQLITE_STATIC);
    while (sqlite3_step(snaps) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(snaps, 4));
      ++rows;
    }
    sqlite3_reset(events);
    sqlite3_bind_int64(events, 1, kFrom);
    sqlite3_bind_int64(events, 2, kTo);
    sqlite3_bind_text(events, 3, "limit.hit", -1, SQLITE_STATIC);
    sqlite3_bind_text(events, 4, "failover.started", -1, SQLITE_STATIC);
    while (sqlite3_step(events) == SQLITE_ROW) ++rows;
  }
  sqlite3_finalize(snaps);
  sqlite3_finalize(events);
  state.counters["rows"] = static_cast<double>(rows);
}

// 300 appends of 200 bytes of output, one every millisecond, while another
// thread runs history requests back to back (third argument 1) or nothing
// (0); the counters are the appends' median, 99th percentile and maximum.
void BM_AppendDuringHistory(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  const std::string piece = output_chunk(200);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> requests{0};
    std::thread reader;
    if (state.range(2)) reader = std::thread([&] {
      while (!stop) {
        (void)f.mgr->UsageHistory(kFrom, kTo, "day", "profile");
        ++requests;
      }
    });
    std::vector<double> waits;
    for (int i = 0; i < 300; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!f.log->Append("0000000000aa0000bbbb", "claude", {kiv::eventlog::pty_output(piece)})) abort();
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    if (reader.joinable()) reader.join();
    std::sort(waits.begin(), waits.end());
    state.counters["p50_ms"] = waits[waits.size() / 2];
    state.counters["p99_ms"] = waits[waits.size() * 99 / 100];
    state.counters["max_ms"] = waits.back();
    state.counters["requests"] = static_cast<double>(requests.load());
  }
}

// Registered grouped by size, so that each database is built once.
void Register() {
  const char* env = getenv("KIV_HISTORY_BENCH_MAX");
  int64_t max = env ? atoll(env) : 1'000'000;
  const int64_t sizes[] = {0, 100'000, 1'000'000};
  int64_t largest = 0;
  for (int64_t n : sizes)
    if (n <= max) largest = n;
  for (int64_t n : sizes) {
    if (n > max) continue;
    for (int index : {0, 1}) {
      benchmark::RegisterBenchmark("BM_History7DaysByProfile", BM_History7DaysByProfile)
          ->Args({n, index})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_History7DaysDecodingEverySnapshot", BM_History7DaysDecodingEverySnapshot)
          ->Args({n, index})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_RawSqliteSameRows", BM_RawSqliteSameRows)
          ->Args({n, index})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    if (n == largest)
      for (int index : {0, 1})
        for (int busy : {0, 1})
          benchmark::RegisterBenchmark("BM_AppendDuringHistory", BM_AppendDuringHistory)
              ->Args({n, index, busy})
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
  }
}

const int registered = (Register(), 0);

}  // namespace
