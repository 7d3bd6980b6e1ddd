// Calendars: a listing of five accounts whose fake answers each after
// 200 ms, beside one account alone.
//
// A 50 MiB download through the integrations' request routine (capped
// reading into memory) beside libcurl writing into a callback that discards
// the bytes, from the same local server in the same run. The discarding run
// goes first: peak memory only grows, so its figure is the baseline.
#include <curl/curl.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "integrations/service.h"
#include "tests/support/fake_google.h"
#include "tests/support/fake_http.h"
#include "tests/support/files.h"
#include "tests/support/memory_secrets.h"
#include "tests/support/temp_dir.h"
#include "vault/vault.h"

namespace {

// 50 << 20 is 52,428,800 bytes, the exact body length the in-memory run checks for.
constexpr size_t kSize = 50u << 20;

// Both statics are initialised once, on the first call, so the reply is registered a single time
// however many benchmarks ask for the server. Its 50 MiB body is built in this process and so
// counts in both peak figures.
kiv::testing::FakeHTTP& server() {
  static kiv::testing::FakeHTTP s;
  static bool once = [] {
    s.reply(kiv::testing::http_reply(200, "OK", "application/octet-stream", std::string(kSize, 'x')));
    return true;
  }();
  (void)once;
  return s;
}

// Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. It is the whole process's high-water
// mark.
double peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// libcurl takes any other count than size * n as a write error and aborts the transfer, so the
// full count is claimed though nothing is kept.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlDiscarding(benchmark::State& state) {
  std::string url = "http://" + server().addr() + "/file";
  for (auto _ : state) {
    // A fresh handle each time: no connection is carried over, and every iteration pays for its
    // own connect.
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
// Wall time, because a transfer mostly waits on its socket and CPU time would leave that out.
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
    // A truncated body would pass for a faster transfer, so the exact length is checked too;
    // kFileLimit must therefore admit all of kSize.
    if (!r || r->body.size() != kSize) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_MiB"] = peak_mib();
  // The service was built on the vault, so it goes before the vault is closed.
  svc->reset();
  (void)(*v)->Close();
}
BENCHMARK(BM_SendIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --- calendars: every account is asked at once ---

namespace {

struct CalendarFixture {
  explicit CalendarFixture(int accounts) {
    google.on("GET /calendar/v3/calendars/primary/events", [](const kiv::testing::Recorded&) {
      return kiv::testing::FakeGoogle::json(200, R"({"items":[{"id":"e","summary":"s",
        "start":{"dateTime":"2025-03-01T09:00:00Z"},"end":{"dateTime":"2025-03-01T10:00:00Z"}}]})");
    });
    // Answered one after another, five delays of 200 ms would add up to about a second however the
    // service asks.
    google.http.concurrent(true);
    v = std::move(*kiv::vault::Vault::Open(dir.str() + "/notes", dir.str() + "/index.db", nullptr));
    kiv::testing::write_file(dir.path / "data" / "google-oauth.json",
                             R"({"installed":{"client_id":"gid","client_secret":"gs"}})");
    svc = std::move(*kiv::integrations::Service::New(dir.str() + "/data", secrets, *v, nullptr));
    svc->GoogleAPI = google.base();
    svc->SetGoogleOAuth(google.base());
    (void)svc->changeState([&](kiv::integrations::State& st) {
      for (int i = 0; i < accounts; ++i) {
        // Account 4 gets the id 000000000004, the address a4@x and the secret cal-000000000004-0;
        // the id in the state and in the secret's name must agree.
        std::string id = "00000000000" + std::to_string(i);
        st.calendars.push_back({id, "google", "a" + std::to_string(i) + "@x", 1});
        secrets.items["cal-" + id + "-0"] = "rt";
      }
    });
    (void)svc->CalendarEvents(kFrom, kFrom + 3600000);  // access tokens cached from here on
    // Set last, so that the untimed warm-up listing does not wait.
    google.http.delay(std::chrono::milliseconds(200));
  }
  ~CalendarFixture() {
    // Members are destroyed only after this body, so without the reset the service would outlive
    // the closed vault.
    svc.reset();
    (void)v->Close();
  }
  // 2025-03-01T00:00:00Z in milliseconds; listings ask for the hour from there. The fake's event
  // starts at 09:00, but its handler ignores the request and returns it anyway.
  static constexpr int64_t kFrom = 1740787200000;
  kiv::testing::TempDir dir{"kiv-bench-cal"};
  kiv::testing::FakeGoogle google;
  kiv::testing::MemorySecrets secrets;
  std::unique_ptr<kiv::vault::Vault> v;
  std::unique_ptr<kiv::integrations::Service> svc;
};

void BM_CalendarListing(benchmark::State& state) {
  CalendarFixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto l = f.svc->CalendarEvents(CalendarFixture::kFrom, CalendarFixture::kFrom + 3600000);
    // Each account yields one event, so five accounts must give five. Failures arrive beside the
    // events, hence the separate check on errors.
    if (!l || l->events.size() != static_cast<size_t>(state.range(0)) || !l->errors.empty())
      state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_CalendarListing)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
