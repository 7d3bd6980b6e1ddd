// The daemon told to stop while it makes the first index of a large notes
// folder (large_corpus.h): the time from SIGTERM, sent one second after
// kivd was started, to the end of its process. Set KIVD_OTHER to a second
// kivd (another build) to measure it beside this one in the same run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/kivd/daemon.h"
#include "bench/vault/large_corpus.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

void shutdownDuringFirstIndex(benchmark::State& state, const std::string& kivd) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Kivd d;
    large::writeCorpus(d.data().parent_path() / "notes");
    auto t0 = Clock::now();
    if (!d.start(kivd)) {
      state.SkipWithError("kivd did not answer");
      break;
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
    auto s0 = Clock::now();
    d.stop();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    state.ResumeTiming();
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["exit_ms_median"] = ms[ms.size() / 2];
  state.counters["exit_ms_max"] = ms.back();
}

void BM_ShutdownDuringFirstIndex(benchmark::State& state) { shutdownDuringFirstIndex(state, KIVD_BIN); }
BENCHMARK(BM_ShutdownDuringFirstIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShutdownDuringFirstIndexOther(benchmark::State& state) {
  const char* other = bench::other_kivd();
  if (!other) {
    state.SkipWithError("KIVD_OTHER not set");
    return;
  }
  shutdownDuringFirstIndex(state, other);
}
BENCHMARK(BM_ShutdownDuringFirstIndexOther)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
