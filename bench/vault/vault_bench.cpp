// The vault on ten thousand generated notes (about 2 KB each, with tags and
// links): a first full index build, a scan that finds nothing changed, and a
// search for a word that about one note in a hundred holds, beside ripgrep
// listing the files that hold it in the same folder. Then the costs one
// request can impose: a note of many embeds parsed and saved (the time must
// grow linearly with their number), and searches of many terms, against the
// cap on terms and the time budget.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "vault/parse.h"
#include "vault/vault.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

constexpr int kNotes = 10000;
constexpr const char* kRare = "zephyrquartz";

class Corpus {
 public:
  Corpus() {
    top = tmp.path;
    notes = top / "notes";
    std::mt19937 rng(42);
    const char* words[] = {"alpha", "budget", "context", "deploy", "editor", "feature", "gradient", "handoff",
                           "index",  "journal", "kernel", "latency", "module", "network", "output", "planner",
                           "query",  "review", "session", "token",  "update", "vector", "window", "yield"};
    const char* tags[] = {"work", "home", "project/alpha", "idea", "todo", "reading", "meeting", "draft"};
    for (int i = 0; i < kNotes; ++i) {
      fs::path p = notes / ("area" + std::to_string(i % 20)) / ("note " + std::to_string(i) + ".md");
      fs::create_directories(p.parent_path());
      std::string s = "---\ntags: [" + std::string(tags[i % 8]) + ", " + tags[(i / 8) % 8] + "]\n---\n# Note " +
                      std::to_string(i) + "\n\n";
      while (s.size() < 2000) {
        for (int w = 0; w < 12; ++w) {
          s += words[rng() % 24];
          s += ' ';
        }
        s += "see [[note " + std::to_string(rng() % kNotes) + "]] #" + tags[rng() % 8] + "\n";
      }
      if (i % 100 == 7) s += "the word " + std::string(kRare) + " appears here\n";
      std::ofstream(p) << s;
    }
  }
  std::unique_ptr<vault::Vault> open(bool fresh) {
    if (fresh) {
      for (auto* f : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(top / f);
    }
    auto v = vault::Vault::Open(notes.string(), (top / "index.db").string(), nullptr);
    if (!v) std::abort();
    return std::move(*v);
  }
  kiv::testing::TempDir tmp{"kivbench"};
  fs::path top, notes;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_FirstReindex(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    auto v = c.open(true);
    state.ResumeTiming();
    auto r = v->Reindex();
    if (!r || r->notes != kNotes) state.SkipWithError("reindex failed");
    state.PauseTiming();
    (void)v->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstReindex)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ScanUnchanged(benchmark::State& state) {
  auto& c = corpus();
  auto v = c.open(false);
  if (!v->Scan()) state.SkipWithError("first scan failed");
  for (auto _ : state)
    if (!v->Scan()) state.SkipWithError("scan failed");
  (void)v->Close();
}
BENCHMARK(BM_ScanUnchanged)->Unit(benchmark::kMillisecond);

void BM_SearchRareWord(benchmark::State& state) {
  auto& c = corpus();
  auto v = c.open(false);
  if (!v->Scan()) state.SkipWithError("scan failed");
  size_t hits = 0;
  for (auto _ : state) {
    auto r = v->Search(kRare, 200);
    if (!r) state.SkipWithError("search failed");
    hits = r->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  (void)v->Close();
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RipgrepRareWord(benchmark::State& state) {
  auto& c = corpus();
  base::RunSpec spec;
  spec.argv = {"rg", "-l", kRare, c.notes.string()};
  spec.env = base::environ_list();
  size_t files = 0;
  for (auto _ : state) {
    auto r = base::run(spec);
    if (!r || r->code != 0) {
      state.SkipWithError("rg failed or missing");
      break;
    }
    files = static_cast<size_t>(std::count(r->out.begin(), r->out.end(), '\n'));
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_RipgrepRareWord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::string embeds(int64_t n) {
  std::string s;
  for (int64_t i = 0; i < n; ++i) s += "![[i" + std::to_string(i) + ".png]]\n";
  return s;
}

void BM_ParseEmbeds(benchmark::State& state) {
  std::string content = embeds(state.range(0));
  for (auto _ : state) {
    auto p = vault::parse(content);
    if (static_cast<int64_t>(p.embeds.size()) != state.range(0)) state.SkipWithError("embeds lost");
  }
  state.counters["bytes"] = static_cast<double>(content.size());
}
BENCHMARK(BM_ParseEmbeds)->Arg(40000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SaveEmbeds(benchmark::State& state) {
  kiv::testing::TempDir tmp{"kivbench-embeds"};
  auto v = vault::Vault::Open((tmp.path / "notes").string(), (tmp.path / "index.db").string(), nullptr);
  if (!v) std::abort();
  std::string content = embeds(state.range(0));
  int i = 0;
  for (auto _ : state) {
    auto n = (*v)->Save("e" + std::to_string(i++) + ".md", content, "");
    if (!n) state.SkipWithError(n.error().message().c_str());
  }
  (void)(*v)->Close();
}
BENCHMARK(BM_SaveEmbeds)->Arg(40000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Terms of one letter each match most of the corpus: 3,000 of them are
// refused at once; 64 (the cap) run within the budget or stop at it.
void BM_SearchManyTerms(benchmark::State& state) {
  auto& c = corpus();
  auto v = c.open(false);
  if (!v->Scan()) state.SkipWithError("scan failed");
  std::string q;
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  for (int64_t i = 0; i < state.range(0); ++i) {
    q += letters[i % 26];
    q += ' ';
  }
  bool refused = false;
  for (auto _ : state) {
    auto r = v->Search(q, 50);
    refused = !r;
  }
  state.counters["refused"] = refused ? 1 : 0;
  (void)v->Close();
}
BENCHMARK(BM_SearchManyTerms)->Arg(64)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
