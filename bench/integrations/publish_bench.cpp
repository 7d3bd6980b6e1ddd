// A publish pass over 2,000 marked notes that did not change, beside the
// vault's own listing of the same vault in the same run: the pass should
// cost little more than the listing it starts from (no file read, no
// request).
//
// docMarkdown of a note that embeds 20 MiB of pictures, beside a plain
// base64 encoding of the same bytes.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/id.h"
#include "integrations/service.h"
#include "tests/support/files.h"
#include "tests/support/memory_secrets.h"
#include "tests/support/temp_dir.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

constexpr int kNotes = 2000;

struct World {
  testing::TempDir dir{"kiv-bench-publish"};
  testing::MemorySecrets secrets;
  std::unique_ptr<vault::Vault> v;
  std::unique_ptr<integrations::Service> svc;

  World() {
    for (int i = 0; i < kNotes; ++i)
      testing::write_file(dir.path / "notes" / ("f" + std::to_string(i % 20)) / ("n" + std::to_string(i) + ".md"),
                          "# Note " + std::to_string(i) + "\n\nSome text of the note, #tag" + std::to_string(i % 7) +
                              ", and a [[link]].\n");
    fs::create_directories(dir.path / "data");
    v = std::move(*vault::Vault::Open((dir.path / "notes").string(), (dir.path / "data/index.db").string(), nullptr));
    (void)v->Reindex();
    svc = std::move(*integrations::Service::New((dir.path / "data").string(), secrets, *v, nullptr));
    // Signed in, everything marked, and every note published and backed up.
    secrets.items["google"] = R"({"client_id":"c","client_secret":"s","refresh_token":"r"})";
    svc->GoogleAPI = "http://127.0.0.1:9";  // any request would fail loudly
    auto l = v->List("");
    (void)svc->changeState([&](integrations::State& st) {
      st.marks = std::vector<std::string>{""};
      for (const auto& n : l->Notes) {
        st.docs[n.Path] = integrations::Doc{"d" + n.Etag.substr(0, 8), "u", n.Etag, 1, "", 1};
        st.backup[n.Path] = integrations::Raw{"b" + n.Etag.substr(0, 8), n.Etag, "d" + n.Etag.substr(0, 8)};
      }
    });
  }
  ~World() {
    svc.reset();
    (void)v->Close();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_VaultList2000(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto l = w.v->List("");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_VaultList2000)->Unit(benchmark::kMicrosecond);

void BM_PassOverUnchanged2000(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) w.svc->SyncOnce();
  auto st = w.svc->state();
  for (const auto& [path, d] : st.docs)
    if (!d.error.empty()) state.SkipWithError(("a note was not skipped: " + path).c_str());
}
BENCHMARK(BM_PassOverUnchanged2000)->Unit(benchmark::kMicrosecond);

constexpr size_t kPictureBytes = size_t{4} << 20;  // five of them: 20 MiB

struct Pictures {
  testing::TempDir dir{"kiv-bench-pictures"};
  std::string note = "# Pictures\n\n";
  std::string all;
  Pictures() {
    for (int i = 0; i < 5; ++i) {
      std::string bytes = base::random_bytes(kPictureBytes);
      std::string name = "p" + std::to_string(i) + ".png";
      testing::write_file(dir.path / name, bytes);
      note += "![[" + name + "]]\n";
      all += bytes;
    }
  }
};

Pictures& pictures() {
  static Pictures p;
  return p;
}

void BM_DocMarkdown20MiB(benchmark::State& state) {
  auto& p = pictures();
  auto open = [&](std::string_view name) -> base::Result<base::Fd> {
    int fd = ::open((p.dir.path / std::string(name)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail_plain("open");
    return base::Fd(fd);
  };
  for (auto _ : state) {
    std::string md = integrations::docMarkdown(p.note, open);
    if (md.find("[picture5]") == std::string::npos) state.SkipWithError("pictures were not embedded");
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.all.size()));
}
BENCHMARK(BM_DocMarkdown20MiB)->Unit(benchmark::kMillisecond);

void BM_Base64Of20MiB(benchmark::State& state) {
  auto& p = pictures();
  for (auto _ : state) {
    std::string b = base::base64_encode(p.all);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.all.size()));
}
BENCHMARK(BM_Base64Of20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
