// What users feel of a terminal session: how fast a program's output is
// stored (beside a plain event-log append of the same pieces, the floor the
// session path is measured against), that none of it is lost, and how long
// one keystroke takes from Input to its stored echo.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "eventlog/log.h"
#include "eventlog/types.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kiv::testing::TempDir;

struct Daemon {
  TempDir dir;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<session::Manager> m;
  bool ok = false;
  Daemon() {
    setenv("KIV_SHELL", "/bin/sh", 1);
    auto l = eventlog::Log::Open((dir.path / "events.db").string());
    if (!l) return;
    log = std::move(*l);
    auto mm = session::NewManager(*log, dir.path.string());
    if (!mm) return;
    m = std::move(*mm);
    m->BaseEnv = {"HOME=" + dir.path.string(), "PATH=/usr/bin:/bin", "LANG=C"};
    ok = true;
  }
  ~Daemon() {
    for (auto& i : m ? m->List() : std::vector<session::Info>{}) {
      auto s = m->Get(i.ID);
      if (!s) continue;
      if ((*s)->Info().Status == session::kRunning) std::ignore = (*s)->Kill();
      if ((*s)->ended) (*s)->ended->wait();
    }
    m.reset();
    if (log) std::ignore = log->Close();
  }
  base::Result<session::Info> start(const std::string& script) {
    session::CreateReq req;
    req.Provider = "shell";
    req.Cwd = dir.path.string();
    req.argv = {"/bin/sh", "-c", script};
    return m->Create(req);
  }
};

size_t storedBytes(eventlog::Log& log, const std::string& id) {
  size_t total = 0;
  int64_t after = 0;
  for (;;) {
    auto page = log.Since(id, after, 500);
    if (!page || page->empty()) return total;
    for (auto& e : *page) {
      after = e.Seq;
      if (e.Type != eventlog::kPtyOutput) continue;
      auto j = base::parse_json(e.Payload);
      std::string data;
      if (j && base::base64_decode(j->value("data", ""), data)) total += data.size();
    }
  }
}

// A shell session printing state.range(0) bytes as fast as it can, from
// Create to the recorded end.
void BM_SessionOutputStored(benchmark::State& state) {
  const int64_t size = state.range(0);
  size_t stored = 0;
  double secs = 0;
  for (auto _ : state) {
    Daemon d;
    if (!d.ok) return state.SkipWithError("cannot open the event log");
    auto t0 = Clock::now();
    // NUL bytes pass the terminal unchanged, so the stored count must match.
    auto info = d.start("head -c " + std::to_string(size) + " /dev/zero");
    if (!info) return state.SkipWithError(info.error().message().c_str());
    auto s = *d.m->Get(info->ID);
    s->done->wait();
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(t);
    secs += t;
    stored += storedBytes(*d.log, info->ID);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stored_MB/s"] = static_cast<double>(stored) / n / 1e6 / (secs / n);
  state.counters["lost_bytes"] = static_cast<double>(size) - static_cast<double>(stored) / n;
}
BENCHMARK(BM_SessionOutputStored)->Arg(200 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same bytes appended straight to the event log in pieces of 32 KiB, one
// transaction each: the floor of the session path.
void BM_RawOutputAppend(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string piece(session::kPieceMax, '\0');
  for (auto _ : state) {
    TempDir dir;
    auto log = eventlog::Log::Open((dir.path / "events.db").string());
    if (!log) return state.SkipWithError(log.error().message().c_str());
    const std::string id = base::NewID();
    auto t0 = Clock::now();
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(piece.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, piece.size()));
      auto r = (*log)->Append(id, "shell", {eventlog::pty_output(std::string_view(piece).substr(0, n))});
      if (!r) return state.SkipWithError(r.error().message().c_str());
    }
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(t);
    state.counters["stored_MB/s"] = static_cast<double>(size) / 1e6 / t;
    std::ignore = (*log)->Close();
  }
}
BENCHMARK(BM_RawOutputAppend)->Arg(200 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// One keystroke into `cat` on a raw terminal, from Input until its echo is
// stored and a follower has read it (the batching delay included).
void BM_KeystrokeEcho(benchmark::State& state) {
  Daemon d;
  if (!d.ok) return state.SkipWithError("cannot open the event log");
  auto info = d.start("stty raw -echo && echo READY && exec cat");
  if (!info) return state.SkipWithError(info.error().message().c_str());
  auto s = *d.m->Get(info->ID);
  if (!s->Attach("bench")) return state.SkipWithError("no lease");
  auto sub = s->Subscribe();
  int64_t after = 0;
  std::string out;
  // Reads stored output until it ends with want.
  auto readUntil = [&](const std::string& want) {
    for (;;) {
      auto page = s->Events(after, 500);
      if (!page) return false;
      for (auto& e : *page) {
        after = e.Seq;
        if (e.Type != eventlog::kPtyOutput) continue;
        auto j = base::parse_json(e.Payload);
        std::string data;
        if (j && base::base64_decode(j->value("data", ""), data)) out += data;
      }
      if (out.ends_with(want)) return true;
      if (!sub.wake->wait_for(std::chrono::seconds(10))) return false;
    }
  };
  if (!readUntil("READY\n")) return state.SkipWithError("the program did not start");

  std::vector<double> ms;
  char key = 'a';
  for (auto _ : state) {
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
    std::string k(1, key);
    auto t0 = Clock::now();
    if (!s->Input("bench", 1, k)) return state.SkipWithError("input refused");
    if (!readUntil(k)) return state.SkipWithError("no echo");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  sub.cancel();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_KeystrokeEcho)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
