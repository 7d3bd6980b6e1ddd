// The daemon's start: from starting kivd on a fresh data folder to its first
// answer to GET /v1/health, and its resident memory once it is idle. Set
// KIVD_OTHER to a second kivd (another build) to measure it beside this one
// in the same run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;

void startToHealth(benchmark::State& state, const std::string& kivd) {
  double rss = 0;
  std::vector<double> ms;
  int runs = 0;
  for (auto _ : state) {
    auto d = std::make_unique<bench::Kivd>();
    auto t0 = std::chrono::steady_clock::now();
    bool up = d->start(kivd);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Idle: what start-up left behind once its work after the listener ends.
    state.PauseTiming();
    std::this_thread::sleep_for(1500ms);
    if (up) rss += d->mib("VmRSS:");
    d.reset();
    state.ResumeTiming();
    ++runs;
    if (!up) {
      state.SkipWithError("no answer from /v1/health");
      break;
    }
  }
  if (runs) {
    // The median and the 90th percentile: one start slowed by the machine
    // would move a mean of twenty by more than the changes measured here.
    std::sort(ms.begin(), ms.end());
    state.counters["health_p50_ms"] = ms[ms.size() / 2];
    state.counters["health_p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["idle_rss_MiB"] = rss / runs;
  }
}

// The floor: the same program started to print its version and end, which
// loads its libraries and runs its static set-up but nothing of the daemon.
void BM_StartToVersion(benchmark::State& state) {
  for (auto _ : state) {
    base::RunSpec spec;
    spec.argv = {KIVD_BIN, "-version"};
    spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    auto r = base::run(spec);
    if (!r || !r->ok()) {
      state.SkipWithError("kivd -version failed");
      break;
    }
  }
}
BENCHMARK(BM_StartToVersion)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_StartToHealth(benchmark::State& state) { startToHealth(state, KIVD_BIN); }
BENCHMARK(BM_StartToHealth)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_StartToHealthOther(benchmark::State& state) {
  const char* other = bench::other_kivd();
  if (!other) {
    state.SkipWithError("KIVD_OTHER not set");
    return;
  }
  startToHealth(state, other);
}
BENCHMARK(BM_StartToHealthOther)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
