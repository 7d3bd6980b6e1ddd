// A board on its own manager over a temporary event database, and the p50
// counter the board's benchmarks report beside their mean.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "eventlog/log.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace kiv::bench_board {

struct Store {
  explicit Store(const char* name) : dir(name) {
    log = std::move(*eventlog::Log::Open(dir.str() + "/events.db"));
    m = std::move(*session::NewManager(*log, dir.str()));
    b = std::move(*board::Board::Open(*m, [] {}));
  }
  ~Store() {
    b.reset();
    m.reset();
    std::ignore = log->Close();
  }
  kiv::testing::TempDir dir;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<session::Manager> m;
  std::shared_ptr<board::Board> b;
};

inline void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

}  // namespace kiv::bench_board
