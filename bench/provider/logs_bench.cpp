// Reading the agents' logs for usage: the first refresh over a large claude
// log folder beside a plain read of the same files, and a refresh with
// nothing changed over many files (what every 60 s costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "provider/logs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::testing::TempDir;

// files × lines of about 600 bytes each.
void writeLogs(const fs::path& home, int files, int lines) {
  const std::string ts = kiv::base::rfc3339_utc(kiv::base::now_ms() - 3'600'000);
  const std::string pad(380, 'p');
  for (int f = 0; f < files; ++f) {
    fs::path dir = home / "projects" / ("-src-app" + std::to_string(f % 20));
    fs::create_directories(dir);
    std::ofstream out(dir / ("conv-" + std::to_string(f) + ".jsonl"));
    for (int i = 0; i < lines; ++i)
      out << R"({"type":"assistant","timestamp":")" << ts << R"(","cwd":"/src/app","message":{"id":"m)" << f << '-'
          << i << R"(","model":"opus","usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":1,"cache_read_input_tokens":2},"content":")"
          << pad << "\"}}\n";
  }
}

int64_t folderBytes(const fs::path& home) {
  int64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

void BM_ClaudeFirstRefresh(benchmark::State& state) {
  TempDir tmp;
  writeLogs(tmp.path, 100, static_cast<int>(state.range(0)));
  const int64_t bytes = folderBytes(tmp.path);
  for (auto _ : state) {
    kiv::provider::Cache cache;
    auto r = kiv::provider::claudeLogs(tmp.str(), kiv::base::now_ms(), cache);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ClaudeFirstRefresh)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadOfTheSameLogs(benchmark::State& state) {
  TempDir tmp;
  writeLogs(tmp.path, 100, static_cast<int>(state.range(0)));
  const int64_t bytes = folderBytes(tmp.path);
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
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
BENCHMARK(BM_PlainReadOfTheSameLogs)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshWithNothingChanged(benchmark::State& state) {
  TempDir tmp;
  writeLogs(tmp.path, static_cast<int>(state.range(0)), 5);
  kiv::provider::Cache cache;
  kiv::provider::claudeLogs(tmp.str(), kiv::base::now_ms(), cache);
  for (auto _ : state) {
    auto r = kiv::provider::claudeLogs(tmp.str(), kiv::base::now_ms(), cache);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RefreshWithNothingChanged)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
