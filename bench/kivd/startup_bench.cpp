// The daemon's start: from starting kivd on a fresh data folder to its first
// answer to GET /v1/health, and its resident memory once it is idle. Set
// KIVD_OTHER to a second kivd (another build) to measure it beside this one
// in the same run.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "tests/support/free_port.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// True once GET /v1/health on the port answers 200 to the daemon's token.
bool healthy(int port, const fs::path& tokenFile) {
  std::string token;
  if (std::ifstream in(tokenFile); !(in >> token)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ok = n >= 12 && std::string_view(buf, static_cast<size_t>(n)).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void startToHealth(benchmark::State& state, const std::string& kivd) {
  double ms = 0, rss = 0;
  int runs = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/kiv-start-bench-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    for (auto d : {"home", "data", "notes"}) fs::create_directories(root / d);
    const int port = testing::free_port();
    base::SpawnSpec spec;
    spec.argv = {kivd, "-addr", "127.0.0.1:" + std::to_string(port), "-data-dir", (root / "data").string(),
                 "-notes-dir", (root / "notes").string()};
    spec.env = {"HOME=" + (root / "home").string(), "SHELL=/bin/sh", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    spec.stderr_fd = devnull;
    auto t0 = std::chrono::steady_clock::now();
    auto child = base::spawn(spec);
    ::close(devnull);
    if (!child) {
      state.SkipWithError("cannot start kivd");
      break;
    }
    bool up = false;
    while (!up && std::chrono::steady_clock::now() - t0 < 20s) {
      up = healthy(port, root / "data" / "daemon.token");
      if (!up) std::this_thread::sleep_for(200us);
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Idle: what start-up left behind once its work after the listener ends.
    state.PauseTiming();
    std::this_thread::sleep_for(1500ms);
    rss += rssMiB((*child)->pid());
    (*child)->signal_group(SIGTERM);
    (*child)->wait();
    fs::remove_all(root);
    state.ResumeTiming();
    ++runs;
    if (!up) {
      state.SkipWithError("no answer from /v1/health");
      break;
    }
  }
  if (runs) {
    state.counters["health_ms"] = ms / runs;
    state.counters["idle_rss_MiB"] = rss / runs;
  }
}

// The floor: the same program started to print its version and end, which
// loads its libraries and runs its static set-up but nothing of the daemon.
void BM_StartToVersion(benchmark::State& state) {
  for (auto _ : state) {
    base::RunSpec spec;
    spec.argv = {KIVD_BIN, "-version"};
    spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    auto r = base::run(spec);
    if (!r || !r->ok()) {
      state.SkipWithError("kivd -version failed");
      break;
    }
  }
}
BENCHMARK(BM_StartToVersion)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_StartToHealth(benchmark::State& state) { startToHealth(state, KIVD_BIN); }
BENCHMARK(BM_StartToHealth)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_StartToHealthOther(benchmark::State& state) {
  const char* other = getenv("KIVD_OTHER");
  if (!other || !*other) {
    state.SkipWithError("KIVD_OTHER not set");
    return;
  }
  startToHealth(state, other);
}
BENCHMARK(BM_StartToHealthOther)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
