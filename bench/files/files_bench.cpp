// The file browser on a repository of 50,000 files: the tree listing beside
// git's own listing of the same files, and the session diff with 5,000
// modified files beside git's own line counts, in the same run.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "files/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

void sh(const fs::path& dir, const std::string& cmd) {
  base::RunSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  spec.env = base::environ_list();
  spec.env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  spec.env.push_back("GIT_AUTHOR_NAME=b");
  spec.env.push_back("GIT_AUTHOR_EMAIL=b@example.com");
  spec.env.push_back("GIT_COMMITTER_NAME=b");
  spec.env.push_back("GIT_COMMITTER_EMAIL=b@example.com");
  spec.dir = dir.string();
  auto r = base::run(spec);
  if (!r || !r->ok()) std::abort();
}

void write(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(p, std::ios::binary | mode);
  out << text;
  if (!out) std::abort();
}

// 50,000 files in 500 folders of 100, all committed; then 5,000 of them
// (the first ten of each folder) get one more line. Written from here: a
// shell loop takes minutes on a busy machine.
struct Repo {
  Repo() {
    repo = tmp.path / "repo";
    fs::create_directories(repo);
    for (int d = 0; d < 500; ++d) {
      fs::path dir = repo / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f)
        write(dir / ("f" + std::to_string(f) + ".txt"), "line " + std::to_string(d) + " " + std::to_string(f) + "\n");
    }
    sh(repo, "git init -q . && git add -A && git commit -q -m base");
    for (int d = 0; d < 500; ++d)
      for (int f = 0; f < 10; ++f)
        write(repo / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), "more\n", std::ios::app);
  }
  kiv::testing::TempDir tmp{"kivbench-files"};
  fs::path repo;
};

Repo& repo() {
  static Repo r;
  return r;
}

void git_alone(benchmark::State& state, std::vector<std::string> args) {
  auto& r = repo();
  for (auto _ : state) {
    base::RunSpec spec;
    spec.argv = {"git", "-C", r.repo.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = base::environ_list();
    auto out = base::run(spec);
    if (!out || !out->ok()) state.SkipWithError("git failed");
    benchmark::DoNotOptimize(out->out.size());
  }
}

void BM_ListTree(benchmark::State& state) {
  auto& r = repo();
  for (auto _ : state) {
    auto t = files::ListTree(r.repo.string(), {r.tmp.str()});
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t->Entries.size());
  }
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond);

void BM_GitLsFiles(benchmark::State& state) { git_alone(state, {"ls-files", "-co", "--exclude-standard", "-z"}); }
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond);

void BM_GitDiff(benchmark::State& state) {
  auto& r = repo();
  for (auto _ : state) {
    auto d = files::GitDiff(r.repo.string(), "HEAD");
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d->Files.size());
  }
}
BENCHMARK(BM_GitDiff)->Unit(benchmark::kMillisecond);

void BM_GitNumstat(benchmark::State& state) { git_alone(state, {"diff", "--numstat", "HEAD"}); }
BENCHMARK(BM_GitNumstat)->Unit(benchmark::kMillisecond);

}  // namespace
