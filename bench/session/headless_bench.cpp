// A headless agent's output on its way into the event log, and the limit
// scan that terminal output goes through: lines stored per second (one event
// and one transaction each) beside the plain append of the same payloads,
// and StripANSI plus Detect beside the append of the same terminal batches.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "eventlog/log.h"
#include "eventlog/types.h"
#include "provider/limits.h"
#include "provider/output.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using kiv::testing::TempDir;

// About 300 bytes of one stream-json assistant line.
std::string line(int i) {
  // The same 200 letters as in the fake claude's script below; change both together, or the two
  // benchmarks no longer store the same payloads.
  std::string text(200, 'w');
  return R"({"type":"assistant","session_id":"5e7c0b1a-1d2e-4c3b-9a8f-0123456789ab","message":{"content":[{"type":"text","text":")" +
         text + " " + std::to_string(i) + R"("}]}})";
}

void BM_HeadlessLinesStored(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets its own folder and database, so no run appends to a log that an earlier
    // one filled.
    TempDir dir;
    auto bin = dir.path / "bin";
    std::string text(200, 'w');
    // The escapes pass through two readers: C++ leaves \" and \n in the script, and awk turns them
    // into a quote and a line end. The shell's single quotes keep it from touching either. With n
    // at 200000, awk prints the numbers 0 to 199999, one line each.
    kiv::testing::write_script(
        bin / "claude",
        "#!/bin/sh\nawk 'BEGIN{for(i=0;i<" + std::to_string(n) +
            ";i++) printf \"{\\\"type\\\":\\\"assistant\\\",\\\"session_id\\\":\\\"5e7c0b1a-1d2e-4c3b-9a8f-0123456789ab\\\","
            "\\\"message\\\":{\\\"content\\\":[{\\\"type\\\":\\\"text\\\",\\\"text\\\":\\\"" +
            text + " %d\\\"}]}}\\n\", i}'\n");
    auto l = kiv::eventlog::Log::Open((dir.path / "events.db").string());
    if (!l) abort();
    auto mm = kiv::session::NewManager(**l, dir.str());
    if (!mm) abort();
    auto& m = *mm;
    // The script's folder comes first in PATH, so the name claude finds the fake one; the system
    // folders after it supply awk.
    m->BaseEnv = {"HOME=" + dir.str(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
    state.ResumeTiming();
    // The timed part starts here, so it includes starting the process and awk's own printing, not
    // just the storing.
    auto info = m->Create(kiv::session::CreateReq{.Provider = "claude", .Cwd = dir.str(), .Mode = "headless", .Prompt = "go"});
    if (!info) abort();
    auto s = m->Get(info->ID);
    (*s)->Ended()->wait();
    state.PauseTiming();
    // The manager was built on the log, so it goes first, while the log is still open.
    m.reset();
    (void)(*l)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HeadlessLinesStored)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainAppendOfTheSameLines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto l = kiv::eventlog::Log::Open((dir.path / "events.db").string());
  if (!l) abort();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      std::string ln = line(i);
      // One event per call, so each line pays for a transaction of its own, as on the session's
      // path.
      auto r = (*l)->Append("000000000001aaaaaaaa", "claude",
                            {kiv::eventlog::agent_message("assistant", "assistant", std::string(200, 'w'), ln)});
      if (!r) abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  (void)(*l)->Close();
}
BENCHMARK(BM_PlainAppendOfTheSameLines)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 KiB of coloured terminal output such as an agent's screen.
std::string batch() {
  std::string s;
  int i = 0;
  while (s.size() < 32768) {
    // The colour index wraps at 255 while the line number keeps growing, so the text does not
    // simply repeat.
    s += "\x1b[38;5;" + std::to_string(i % 255) + "m  ⎿  Reading file src/session/start.cpp line " + std::to_string(i) +
         "\x1b[0m\x1b[K\r\n\x1b[2C";
    ++i;
  }
  // The loop stops at or past 32768 bytes; the cut makes the size exact, even if it falls inside
  // an escape sequence or a character.
  s.resize(32768);
  return s;
}

void BM_StripAndDetect32K(benchmark::State& state) {
  const std::string b = batch();
  // A fixed time gives Detect the same input on every run.
  int64_t now = 1773162000000;
  for (auto _ : state) {
    auto plain = kiv::provider::StripANSI(b);
    auto hit = kiv::provider::Detect("claude", plain, -1, now);
    benchmark::DoNotOptimize(hit);
  }
  // Counts the raw batch, not the shorter stripped text, so the rate compares with the append
  // below.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_StripAndDetect32K)->Unit(benchmark::kMicrosecond);

void BM_AppendPtyOutputOfTheSameBatch(benchmark::State& state) {
  const std::string b = batch();
  TempDir dir;
  auto l = kiv::eventlog::Log::Open((dir.path / "events.db").string());
  if (!l) abort();
  for (auto _ : state) {
    auto r = (*l)->Append("000000000001aaaaaaaa", "claude", {kiv::eventlog::pty_output(b)});
    if (!r) abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
  (void)(*l)->Close();
}
// Wall time, because an append may wait for the disk, which CPU time would leave out.
BENCHMARK(BM_AppendPtyOutputOfTheSameBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
