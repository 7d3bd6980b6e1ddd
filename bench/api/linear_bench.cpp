// Linear's file proxy: a 25 MiB file through GET /v1/linear/file from a
// local upload host, beside the same file fetched directly with libcurl in
// the same run. The status of every integration (GET /v1/integrations, a
// fake gh and the real keyring on a private bus) beside each status alone;
// the route's three run at once, so it should cost about the slowest one,
// and with GitHub's answer kept, about the keyring's.
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "api/server.h"
#include "base/query.h"
#include "client.h"
#include "stack.h"
#include "eventlog/log.h"
#include "integrations/service.h"
#include "session/session.h"
#include "tests/support/fake_http.h"
#include "tests/support/keyring.h"
#include "vault/vault.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One Daemon, built on first use, serves all benchmarks here: its Linear files come from a local
// fake host, its gh is a script placed first in PATH, and its keyring sits on a bus of its own.
// The file benchmarks fetch the same body through the proxy and straight from the host, and check
// its size. The status benchmarks time single calls through median_of. Those that want gh asked
// every time set GitHubStatusKeep to zero and put it back afterwards, because the next benchmark
// uses the same service.
const std::string kToken = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
constexpr size_t kFile = 25u << 20;

// Member order matters: integ is declared after secrets, which it is built on, and so is destroyed
// before it.
struct Daemon : bench::ApiStack {
  kiv::testing::Keyring keyring;
  kiv::testing::FakeHTTP upload;
  std::unique_ptr<integrations::Keychain> secrets;
  std::unique_ptr<integrations::Service> integ;
  std::string file_url;

  Daemon() : ApiStack("kiv-linear-bench") {
    if (!keyring.ready) abort();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address.c_str(), 1);
    fs::create_directories(root / "bin");
    // Prints a fixed line and succeeds whatever its arguments, so asking gh costs the start of a
    // process and no network.
    std::ofstream(root / "bin/gh") << "#!/bin/sh\necho octo\n";
    fs::permissions(root / "bin/gh", fs::perms::owner_all);
    // The old PATH stays behind the fake's directory so that other commands are still found; an
    // unset one adds nothing.
    const char* path = getenv("PATH");
    ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
    upload.reply(kiv::testing::http_reply(200, "OK", "image/png", std::string(kFile, 'p')));
    file_url = "http://" + upload.addr() + "/files/big.png";

    start(kToken);
    secrets = std::make_unique<integrations::Keychain>(integrations::KeychainService((root / "data").string(), ""));
    if (!secrets->Set("linear", "lin_api_bench_key")) abort();
    integ = std::move(*integrations::Service::New((root / "data").string(), *secrets, *vault, mgr.get()));
    // file_url begins with this prefix, which points the proxy at the fake host.
    integ->LinearFiles = "http://" + upload.addr() + "/files/";
    // Attached before listen(), so the first request already finds the integrations in place.
    server->Integrate(*integ);
    listen();
  }
  // The base class's destructor runs only after the members here are gone, which would be too late
  // to stop a server that still refers to integ.
  ~Daemon() {
    // The integrations go between the server and what they use.
    stop_server();
    integ.reset();
  }
};

Daemon& daemon_() {
  static Daemon d;
  return d;
}

void BM_ProxyFile(benchmark::State& state) {
  Daemon& d = daemon_();
  // The file's address is itself a query value, so its colon and slashes are escaped.
  std::string target = "/v1/linear/file?url=" + base::query_escape(d.file_url);
  for (auto _ : state) {
    auto r = apitest::get(d.port, target, kToken);
    if (!r || r->status != 200 || r->body.size() != kFile) state.SkipWithError("proxy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_ProxyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl hands over the body in pieces. Returning any count other than size * n would make it
// fail the transfer.
size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_CurlDirect(benchmark::State& state) {
  Daemon& d = daemon_();
  for (auto _ : state) {
    std::string body;
    // A new handle each time means no connection is carried over from the previous iteration.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, d.file_url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Keeps libcurl from using signals, which act on the whole process, and the daemon's threads
    // run in it.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(c) != CURLE_OK || body.size() != kFile) state.SkipWithError("transfer failed");
    curl_easy_cleanup(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_CurlDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration timed alone; the median goes out as p50_ms.
template <class F>
void median_of(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: the third of four.
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

// GitHubStatusKeep is left as it is, so requests after the first can be answered from the kept
// GitHub status.
void BM_StatusRoute(benchmark::State& state) {
  Daemon& d = daemon_();
  median_of(state, [&] {
    auto r = apitest::get(d.port, "/v1/integrations", kToken);
    if (!r || r->status != 200) state.SkipWithError("status failed");
  });
}
BENCHMARK(BM_StatusRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with gh asked on every request.
void BM_StatusRouteAskingGh(benchmark::State& state) {
  Daemon& d = daemon_();
  const auto keep = d.integ->GitHubStatusKeep;
  d.integ->GitHubStatusKeep = std::chrono::milliseconds(0);
  median_of(state, [&] {
    auto r = apitest::get(d.port, "/v1/integrations", kToken);
    if (!r || r->status != 200) state.SkipWithError("status failed");
  });
  d.integ->GitHubStatusKeep = keep;
}
BENCHMARK(BM_StatusRouteAskingGh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitHubStatusAlone(benchmark::State& state) {
  // This call also builds the daemon if no benchmark has yet, which keeps the setup out of the
  // timed calls.
  const auto keep = daemon_().integ->GitHubStatusKeep;
  daemon_().integ->GitHubStatusKeep = std::chrono::milliseconds(0);
  median_of(state, [] { benchmark::DoNotOptimize(daemon_().integ->GitHubStatus()); });
  daemon_().integ->GitHubStatusKeep = keep;
}
BENCHMARK(BM_GitHubStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinearStatusAlone(benchmark::State& state) {
  // Calls the service directly, so the figure holds no HTTP round trip, unlike that of the route.
  median_of(state, [] { benchmark::DoNotOptimize(daemon_().integ->LinearStatus()); });
}
BENCHMARK(BM_LinearStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriveStatusAlone(benchmark::State& state) {
  median_of(state, [] { benchmark::DoNotOptimize(daemon_().integ->DriveStatus()); });
}
BENCHMARK(BM_DriveStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
