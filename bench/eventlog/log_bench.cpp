// Storing terminal output and replaying it: what a user feels as "the agent
// prints fast" and "a long session opens quickly". The raw insert beside the
// log's append shows what the per-session sequence number and the encoding
// cost on top of SQLite itself.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "eventlog/log.h"
#include "eventlog/types.h"
#include "tests/support/temp_dir.h"

namespace {

using kiv::eventlog::Log;
using kiv::testing::TempDir;

std::string output_chunk(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("abcdefghij\r\n\x1b[0m"[i % 16]);
  return s;
}

std::unique_ptr<Log> open_log(const std::string& dir) {
  auto l = Log::Open(dir + "/events.db");
  if (!l) abort();
  return std::move(*l);
}

void BM_AppendPtyOutput32K(benchmark::State& state) {
  TempDir dir;
  auto log = open_log(dir.str());
  const std::string chunk = output_chunk(32768);
  for (auto _ : state) {
    auto r = log->Append("000000000001aaaaaaaa", "claude", {kiv::eventlog::pty_output(chunk)});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  (void)log->Close();
}
BENCHMARK(BM_AppendPtyOutput32K)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A keystroke's echo stored alone: one byte of output appended after the
// 10 ms of quiet a keystroke's batch leaves (only the append is timed).
void BM_AppendEchoAfterQuiet(benchmark::State& state) {
  TempDir dir;
  auto log = open_log(dir.str());
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = log->Append("000000000001aaaaaaaa", "claude", {kiv::eventlog::pty_output("x")});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 90 / 100];
  (void)log->Close();
}
BENCHMARK(BM_AppendEchoAfterQuiet)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The same rows through a plain prepared INSERT with the sequence number
// known in advance, one transaction each, on a database opened the same way.
void BM_PlainSqliteInsert32K(benchmark::State& state) {
  TempDir dir;
  const std::string chunk = output_chunk(32768);
  auto payload = kiv::eventlog::encode_payload(kiv::eventlog::pty_output(chunk).Payload);
  if (!payload) abort();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir.path / "events.db").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE events(session_id TEXT NOT NULL, seq INTEGER NOT NULL, profile TEXT "
               "NOT NULL, type TEXT NOT NULL, payload BLOB NOT NULL, ts INTEGER NOT NULL, "
               "PRIMARY KEY(session_id, seq))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
  int64_t seq = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, "000000000001aaaaaaaa", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, ++seq);
    sqlite3_bind_text(st, 3, "claude", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "pty.output", -1, SQLITE_STATIC);
    sqlite3_bind_blob64(st, 5, payload->data(), payload->size(), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, kiv::base::now_ms());
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainSqliteInsert32K)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A client replaying a session: pages of 500 events after the last one seen.
// The log also holds other sessions, as it does after a day of work.
void BM_SincePages500(benchmark::State& state) {
  TempDir dir;
  auto log = open_log(dir.str());
  const int64_t total = state.range(0);
  const std::string piece = output_chunk(256);
  std::vector<kiv::eventlog::Item> batch(500, kiv::eventlog::pty_output(piece));
  for (int64_t n = 0; n < total; n += 500) {
    for (const char* id : {"000000000001aaaaaaaa", "000000000002bbbbbbbb"})
      if (!log->Append(id, "claude", batch)) abort();
  }
  int64_t events = 0;
  for (auto _ : state) {
    int64_t after = 0;
    for (;;) {
      auto page = log->Since("000000000001aaaaaaaa", after, 500);
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        break;
      }
      events += static_cast<int64_t>(page->size());
      if (page->empty()) break;
      after = page->back().Seq;
      if (page->size() < 500) break;
    }
  }
  state.SetItemsProcessed(events);
  (void)log->Close();
}
BENCHMARK(BM_SincePages500)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
