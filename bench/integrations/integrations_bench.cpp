// A 50 MiB download through the integrations' request routine (capped
// reading into memory) beside libcurl writing into a callback that discards
// the bytes, from the same local server in the same run. The discarding run
// goes first: peak memory only grows, so its figure is the baseline.
#include <curl/curl.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "base/curl_init.h"
#include "integrations/service.h"
#include "tests/support/fake_http.h"
#include "tests/support/memory_secrets.h"
#include "tests/support/temp_dir.h"
#include "vault/vault.h"

namespace {

constexpr size_t kSize = 50u << 20;

kiv::testing::FakeHTTP& server() {
  static kiv::testing::FakeHTTP s;
  static bool once = [] {
    s.reply(kiv::testing::http_reply(200, "OK", "application/octet-stream", std::string(kSize, 'x')));
    return true;
  }();
  (void)once;
  return s;
}

double peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlDiscarding(benchmark::State& state) {
  kiv::base::init_curl_once();
  std::string url = "http://" + server().addr() + "/file";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_cleanup(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_MiB"] = peak_mib();
}
BENCHMARK(BM_CurlDiscarding)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendIntoMemory(benchmark::State& state) {
  kiv::testing::TempDir dir("kiv-bench-integ");
  auto v = kiv::vault::Vault::Open(dir.str() + "/notes", dir.str() + "/index.db", nullptr);
  kiv::testing::MemorySecrets secrets;
  auto svc = kiv::integrations::Service::New(dir.str() + "/data", secrets, **v, nullptr);
  kiv::integrations::OutRequest req;
  req.url = "http://" + server().addr() + "/file";
  for (auto _ : state) {
    auto r = (*svc)->send(req, kiv::integrations::kFileLimit);
    if (!r || r->body.size() != kSize) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_MiB"] = peak_mib();
  svc->reset();
  (void)(*v)->Close();
}
BENCHMARK(BM_SendIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
