// Reading the agents' logs for usage: the first refresh over a large claude
// log folder beside a plain read of the same files, and a refresh with
// nothing changed over many files (what every 60 s costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench/provider/claude_logs.h"
#include "provider/logs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::bench::writeLogs;
using kiv::testing::TempDir;

// Sums regular files only, since the walk also yields folders. The benchmarks use it as the bytes
// of one pass, which puts their rates on the same scale.
int64_t folderBytes(const fs::path& home) {
  int64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

void BM_ClaudeFirstRefresh(benchmark::State& state) {
  TempDir tmp;
  // With 3400 lines, 100 files give 340,000 lines, about 200 MB; writing them stays outside the
  // timed loop.
  writeLogs(tmp.path, 100, static_cast<int>(state.range(0)));
  const int64_t bytes = folderBytes(tmp.path);
  for (auto _ : state) {
    // A new cache for each pass keeps every one a first refresh. Declared outside the loop, it
    // would carry over what the pass before had read.
    kiv::provider::Cache cache;
    auto r = kiv::provider::claudeLogs(tmp.str(), kiv::base::now_ms(), cache);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ClaudeFirstRefresh)->Arg(3400)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass with every line decoded by nlohmann-json alone, as the
// collector read them before simdjson.
void BM_ClaudeFirstRefreshPlainReader(benchmark::State& state) {
  TempDir tmp;
  writeLogs(tmp.path, 100, static_cast<int>(state.range(0)));
  const int64_t bytes = folderBytes(tmp.path);
  std::vector<std::string> paths;
  for (auto& e : fs::recursive_directory_iterator(tmp.path))
    if (e.is_regular_file()) paths.push_back(e.path().string());
  // Directory iteration has no fixed order, so sorting makes the order of reading repeatable. The
  // list is made before the timing starts, so walking the folder is not part of this figure.
  std::sort(paths.begin(), paths.end());
  for (auto _ : state) {
    kiv::provider::Cache cache;
    const int64_t now = kiv::base::now_ms();
    auto r = kiv::provider::merge(cache.eachFile(paths, now, kiv::provider::claudeLineFn(kiv::provider::LineReader::Plain)), now);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ClaudeFirstRefreshPlainReader)->Arg(3400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadOfTheSameLogs(benchmark::State& state) {
  TempDir tmp;
  writeLogs(tmp.path, 100, static_cast<int>(state.range(0)));
  const int64_t bytes = folderBytes(tmp.path);
  // One buffer of 1 MiB serves all files, so its allocation is not timed.
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    // Unlike the list of paths above, this walk is inside the timed loop.
    for (auto& e : fs::recursive_directory_iterator(tmp.path)) {
      if (!e.is_regular_file()) continue;
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PlainReadOfTheSameLogs)->Arg(3400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshWithNothingChanged(benchmark::State& state) {
  TempDir tmp;
  // Here the argument counts files, not lines: 2000 files of 5 lines, 100 in each of the 20
  // folders.
  writeLogs(tmp.path, static_cast<int>(state.range(0)), 5);
  kiv::provider::Cache cache;
  // This untimed call fills the cache that the loop then reuses. Without it the first iteration
  // would read every file and be counted as a refresh with nothing changed.
  kiv::provider::claudeLogs(tmp.str(), kiv::base::now_ms(), cache);
  for (auto _ : state) {
    auto r = kiv::provider::claudeLogs(tmp.str(), kiv::base::now_ms(), cache);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RefreshWithNothingChanged)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
