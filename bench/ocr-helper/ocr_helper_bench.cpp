// One scanned page through kiv-ocr beside `tesseract <png> stdout` on the same
// picture (wall time, with tesseract's threads as they come and limited to
// one), and kiv-ocr's peak memory on a page whose box is 200 by 200 inches.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/pdf.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kiv::testing;

struct Files {
  TempDir tmp{"kiv-ocr-bench"};
  fs::path png, poster;
  Files() {
    fs::path words = tmp.path / "words.pdf";
    write_file(words, make_pdf({{.lines = {"PELICAN HARBOUR"}}}));
    png = tmp.path / "scan.png";
    write_file(png, render_page(words, 100, "-png"));
    poster = tmp.path / "poster.pdf";
    write_file(poster, make_pdf({{.picture = render_gray(words, 100), .width = 14400, .height = 14400}}));
  }
};

const Files& files() {
  static Files f;
  return f;
}

void run(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<std::string> env = kiv::base::environ_list();
  if (state.range(0) == 1) env.push_back("OMP_THREAD_LIMIT=1");
  auto r = kiv::base::run({.argv = std::move(argv), .env = env});
  if (!r || !r->ok() || r->out.find("PELICAN") == std::string::npos) state.SkipWithError("no text recognised");
}

void BM_KivOcrHugePage(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) run(state, {KIV_OCR_BIN, f.poster.string()});
  // The largest child so far; this benchmark runs first, before any other child.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_KivOcrScannedPage(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) run(state, {KIV_OCR_BIN, f.png.string()});
}

void BM_TesseractScannedPage(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) run(state, {"tesseract", f.png.string(), "stdout"});
}

// range(0): 1 sets OMP_THREAD_LIMIT=1 for the child, 0 leaves the environment as it is.
BENCHMARK(BM_KivOcrHugePage)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KivOcrScannedPage)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractScannedPage)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
