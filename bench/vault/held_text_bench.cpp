// The memory a first index takes for the recognised text of attachments,
// 8 MiB of it per attachment (a long scanned PDF): 24 notes that embed one
// each, one note that embeds 24 and one that embeds 48. The figure is how
// far the process's resident memory rises above what it held before the
// pass (rise_MiB: the peak, VmHWM, less VmRSS before).
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/temp_dir.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace heldtext {
namespace {

constexpr size_t kSidecarBytes = size_t{8} << 20;

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in MiB.
double statusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

bool scanOnce(const fs::path& top) {
  auto v = vault::Vault::Open((top / "notes").string(), (top / "index.db").string(), nullptr);
  if (!v) return false;
  bool ok = static_cast<bool>((*v)->Scan());
  return (*v)->Close() && ok;
}

// Words of 2 to 12 letters, drawn from a vocabulary of 20,000, as recognised
// text reads to the full-text index.
std::string recognisedText() {
  std::mt19937 rng(8);
  std::vector<std::string> vocab(20000);
  for (auto& w : vocab)
    for (size_t n = 2 + rng() % 11; n > 0; --n) w += static_cast<char>('a' + rng() % 26);
  std::string text;
  text.reserve(kSidecarBytes + 16);
  while (text.size() < kSidecarBytes) {
    text += vocab[rng() % vocab.size()];
    text += text.size() % 80 < 10 ? '\n' : ' ';
  }
  text.resize(kSidecarBytes);
  return text;
}

void heldText(benchmark::State& state, int notes, int embedsEach) {
  kiv::testing::TempDir tmp{"kivbench-held"};
  fs::path attachments = tmp.path / "notes" / "attachments";
  fs::create_directories(attachments);
  // One text on disk, under every sidecar's name.
  std::ofstream(attachments / ".text") << recognisedText();
  int k = 0;
  for (int n = 0; n < notes; ++n) {
    std::string body = "# note " + std::to_string(n) + "\n";
    for (int e = 0; e < embedsEach; ++e, ++k) {
      std::string name = "scan" + std::to_string(k) + ".png";
      fs::create_hard_link(attachments / ".text", attachments / (name + ".ocr.txt"));
      body += "![[" + name + "]]\n";
    }
    std::ofstream(tmp.path / "notes" / ("note" + std::to_string(n) + ".md")) << body;
  }
  double before = 0, rise = 0;
  for (auto _ : state) {
    fs::remove(tmp.path / "index.db");
    // What earlier work freed goes back to the system first, and the peak
    // starts over at what is left.
    ::malloc_trim(0);
    before = statusMiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    if (!scanOnce(tmp.path)) state.SkipWithError("the pass failed");
    rise = statusMiB("VmHWM:") - before;
  }
  state.counters["rise_MiB"] = rise;
  state.counters["before_MiB"] = before;
  state.counters["text_MiB"] = static_cast<double>(notes * embedsEach * (kSidecarBytes >> 20));
}

void BM_HeldText24NotesOfOneEmbed(benchmark::State& state) { heldText(state, 24, 1); }
BENCHMARK(BM_HeldText24NotesOfOneEmbed)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HeldTextOneNoteOf24Embeds(benchmark::State& state) { heldText(state, 1, 24); }
BENCHMARK(BM_HeldTextOneNoteOf24Embeds)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HeldTextOneNoteOf48Embeds(benchmark::State& state) { heldText(state, 1, 48); }
BENCHMARK(BM_HeldTextOneNoteOf48Embeds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace heldtext
