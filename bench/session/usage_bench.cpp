// A shell session's start while the first usage refresh reads about 200 MB
// of claude logs, beside the same starts with no refresh running: the
// refresh holds the usage lock for its whole reading, and a start must not
// wait for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/provider/claude_logs.h"
#include "eventlog/log.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
using kiv::testing::TempDir;

// Arg 0: starts alone; arg 1: starts during the first refresh of the logs.
void BM_ShellStartDuringFirstRefresh(benchmark::State& state) {
  const bool refreshing = state.range(0) == 1;
  TempDir dir;
  setenv("KIV_SHELL", "/bin/sh", 1);
  kiv::bench::writeLogs(dir.path / "home" / ".claude", 100, 3400);
  for (auto _ : state) {
    TempDir data;
    auto log = eventlog::Log::Open((data.path / "events.db").string());
    if (!log) return state.SkipWithError(log.error().message().c_str());
    auto mm = session::NewManager(**log, data.str());
    if (!mm) return state.SkipWithError(mm.error().message().c_str());
    auto& m = *mm;
    m->BaseEnv = {"HOME=" + (dir.path / "home").string(), "PATH=/usr/bin:/bin", "LANG=C"};

    std::atomic<bool> reading{refreshing};
    std::thread refresh;
    double refreshSecs = 0;
    if (refreshing)
      refresh = std::thread([&] {
        auto t0 = Clock::now();
        m->RefreshUsage();
        refreshSecs = std::chrono::duration<double>(Clock::now() - t0).count();
        reading = false;
      });
    std::vector<double> ms;
    std::vector<std::string> ids;
    // While the refresh reads (or as many starts alone), at most 400.
    while (ms.size() < 400 && (!refreshing || reading.load())) {
      session::CreateReq req;
      req.Provider = "shell";
      req.Cwd = dir.str();
      req.argv = {"/bin/sh", "-c", "exit 0"};
      auto t0 = Clock::now();
      auto info = m->Create(req);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!info) return state.SkipWithError(info.error().message().c_str());
      ids.push_back(info->ID);
      if (!refreshing && ms.size() >= 200) break;
    }
    if (refresh.joinable()) refresh.join();
    for (auto& id : ids)
      if (auto s = m->Get(id); s && (*s)->Ended()) (*s)->Ended()->wait();
    m.reset();
    std::ignore = (*log)->Close();
    std::sort(ms.begin(), ms.end());
    state.counters["starts"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    if (refreshing) state.counters["refresh_s"] = refreshSecs;
  }
}
BENCHMARK(BM_ShellStartDuringFirstRefresh)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
