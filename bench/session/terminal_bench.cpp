// What users feel of a terminal session: how fast a program's output is
// stored (beside a plain event-log append of the same pieces, and beside the
// same command read straight from a pseudo-terminal, the floors the session
// path is measured against), that none of it is lost, how long one
// keystroke takes from Input to its stored echo (alone, and while another
// session floods its terminal), and the daemon's CPU time per megabyte of a
// line-oriented flood. The stored output and the keystroke also run on a
// claude session (a fake claude running the same command), whose terminal
// output is scanned for usage-limit messages, beside the shell session,
// which is never scanned.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "eventlog/log.h"
#if __has_include("eventlog/checkpoint.h")
#include "eventlog/checkpoint.h"
#define KIV_HAS_CHECKPOINTER 1
#endif
#include "eventlog/types.h"
#include "session/output.h"
#include "session/pty.h"
#include "base/process.h"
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
#ifdef KIV_HAS_CHECKPOINTER
  std::unique_ptr<eventlog::Checkpointer> ck;
#endif
  std::unique_ptr<session::Manager> m;
  bool ok = false;
  Daemon() {
    setenv("KIV_SHELL", "/bin/sh", 1);
    auto l = eventlog::Log::Open((dir.path / "events.db").string());
    if (!l) return;
    log = std::move(*l);
#ifdef KIV_HAS_CHECKPOINTER
    // As the daemon runs it.
    auto c = eventlog::Checkpointer::Start(*log, (dir.path / "events.db").string());
    if (!c) return;
    ck = std::move(*c);
#endif
    auto mm = session::NewManager(*log, dir.path.string());
    if (!mm) return;
    m = std::move(*mm);
    // The fake claude runs the command of the session being started.
    m->BaseEnv = {"HOME=" + dir.path.string(), "PATH=" + (dir.path / "bin").string() + ":/usr/bin:/bin", "LANG=C"};
    fs::create_directories(dir.path / "bin");
    const fs::path fake = dir.path / "bin" / "claude";
    if (FILE* f = std::fopen(fake.c_str(), "w")) {
      std::fputs("#!/bin/sh\nexec /bin/sh \"$HOME/claude-script\"\n", f);
      std::fclose(f);
    }
    fs::permissions(fake, fs::perms::owner_all);
    m->LoginPath = (dir.path / "bin").string() + ":/usr/bin:/bin";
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
#ifdef KIV_HAS_CHECKPOINTER
    if (ck) ck->Stop();
#endif
    if (log) std::ignore = log->Close();
  }
  // A shell session running script, or with claude a claude session whose
  // program runs it.
  base::Result<session::Info> start(const std::string& script, bool claude = false) {
    session::CreateReq req;
    req.Cwd = dir.path.string();
    if (claude) {
      req.Provider = "claude";
      if (FILE* f = std::fopen((dir.path / "claude-script").c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
      }
    } else {
      req.Provider = "shell";
      req.argv = {"/bin/sh", "-c", script};
    }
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

// A shell session (a claude session when state.range(1) is 1) printing
// state.range(0) bytes as fast as it can, from Create to the recorded end.
void BM_SessionOutputStored(benchmark::State& state) {
  const int64_t size = state.range(0);
  size_t stored = 0;
  double secs = 0;
  for (auto _ : state) {
    Daemon d;
    if (!d.ok) return state.SkipWithError("cannot open the event log");
    auto t0 = Clock::now();
    // NUL bytes pass the terminal unchanged, so the stored count must match.
    auto info = d.start("head -c " + std::to_string(size) + " /dev/zero", state.range(1) == 1);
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
BENCHMARK(BM_SessionOutputStored)
    ->ArgsProduct({{200 << 20}, {0, 1}})
    ->ArgNames({"bytes", "claude"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A shell command on a terminal of its own, read straight from the
// terminal: the floors the session path is measured against.
struct OnTerminal {
  std::shared_ptr<session::Pty> term;
  std::unique_ptr<base::Process> proc;
};
base::Result<OnTerminal> onTerminal(const std::string& script) {
  auto opened = session::Pty::open(80, 24);
  if (!opened) return std::unexpected(opened.error());
  base::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = opened->slave.get();
  spec.detach = base::Detach::Session;
  spec.controlling_tty = true;
  auto proc = base::spawn(spec);
  if (!proc) return std::unexpected(proc.error());
  opened->slave.reset();
  return OnTerminal{std::move(opened->master), std::move(*proc)};
}

// The floor: the same command on a pseudo-terminal, read straight from it
// in reads of 32 KiB and dropped.
void BM_PtyFloor(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto run = onTerminal("head -c " + std::to_string(size) + " /dev/zero");
    if (!run) return state.SkipWithError(run.error().message().c_str());
    std::string buf(session::kReadBuffer, '\0');
    int64_t got = 0;
    for (;;) {
      auto n = run->term->read(buf.data(), buf.size());
      if (!n) break;
      got += static_cast<int64_t>(*n);
    }
    run->proc->wait();
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(t);
    state.counters["read_MB/s"] = static_cast<double>(got) / 1e6 / t;
  }
}
BENCHMARK(BM_PtyFloor)->Arg(200 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A line-oriented flood (base64's 76-character lines): the daemon's CPU
// seconds per stored megabyte (the child's own time is not counted).
void BM_LineFloodCpu(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    Daemon d;
    if (!d.ok) return state.SkipWithError("cannot open the event log");
    double cpu0 = cpuSeconds();
    auto info = d.start("head -c " + std::to_string(size) + " /dev/zero | base64");
    if (!info) return state.SkipWithError(info.error().message().c_str());
    auto s = *d.m->Get(info->ID);
    s->done->wait();
    double cpu = cpuSeconds() - cpu0;
    size_t stored = storedBytes(*d.log, info->ID);
    state.counters["cpu_s_per_MB"] = cpu / (static_cast<double>(stored) / 1e6);
    state.counters["stored_MB"] = static_cast<double>(stored) / 1e6;
  }
}
BENCHMARK(BM_LineFloodCpu)->Arg(24 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);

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

// A keystroke as the WebSocket connection writes it: at once when nothing
// else is being written, else through the input queue. (A template, so the
// benchmark still builds on a tree without the first.)
template <class S>
bool type(S& s, const std::string& key) {
  std::string in = key;
  if constexpr (requires { s.TryInput("bench", 1, in); }) {
    if (auto now = s.TryInput("bench", 1, in)) return bool(*now);
  }
  return bool(s.Input("bench", 1, in));
}

// One keystroke into `cat` on a raw terminal, from Input until its echo is
// stored and a follower has read it (the batching delay included).
// First arg 1: while another session floods its terminal with base64 lines.
// Second arg 1: the session typed into is a claude session.
void BM_KeystrokeEcho(benchmark::State& state) {
  Daemon d;
  if (!d.ok) return state.SkipWithError("cannot open the event log");
  if (state.range(0) == 1) {
    auto flood = d.start("base64 /dev/zero");
    if (!flood) return state.SkipWithError(flood.error().message().c_str());
  }
  auto info = d.start("stty raw -echo && echo READY && exec cat", state.range(1) == 1);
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
    if (!type(*s, k)) return state.SkipWithError("input refused");
    if (!readUntil(k)) return state.SkipWithError("no echo");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  sub.cancel();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // Beyond the 10 ms batching window, which the echo waits by design.
  auto beyond = [&](size_t i) { return (ms[std::min(ms.size() - 1, i)] - 10.0) * 1000.0; };
  state.counters["p50_us_beyond"] = beyond(ms.size() / 2);
  state.counters["p90_us_beyond"] = beyond(ms.size() * 90 / 100);
  state.counters["p99_us_beyond"] = beyond(ms.size() * 99 / 100);
}
BENCHMARK(BM_KeystrokeEcho)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"flood", "claude"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1});

// The floor of the keystroke: the same `cat` on a raw terminal, one byte
// written and its echo read straight from the terminal, after the same
// 10 ms of quiet that the batching window leaves between keystrokes.
void BM_PtyEchoFloor(benchmark::State& state) {
  auto run = onTerminal("stty raw -echo && echo READY && exec cat");
  if (!run) return state.SkipWithError(run.error().message().c_str());
  auto& term = *run->term;
  std::string got;
  char buf[256];
  while (!got.ends_with("READY\r\n") && !got.ends_with("READY\n")) {
    auto n = term.read(buf, sizeof buf);
    if (!n) return state.SkipWithError("the program did not start");
    got.append(buf, *n);
  }
  std::vector<double> us;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto t0 = Clock::now();
    if (!term.write_all("x")) return state.SkipWithError("write failed");
    if (auto n = term.read(buf, sizeof buf); !n || *n == 0) return state.SkipWithError("no echo");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  term.close();
  run->proc->wait();
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 90 / 100];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_PtyEchoFloor)->Iterations(300)->Unit(benchmark::kMillisecond);

// What the usage-limit scan of a claude session adds to one batch of its
// output, outside the session's tasks: a keystroke's echo (1 byte) and a
// full batch (32 KiB of base64 lines with terminal line ends).
void BM_ScanBatch(benchmark::State& state) {
  Daemon d;
  if (!d.ok) return state.SkipWithError("cannot open the event log");
  auto info = d.start("exec sleep 600", true);
  if (!info) return state.SkipWithError(info.error().message().c_str());
  auto s = *d.m->Get(info->ID);
  const size_t size = static_cast<size_t>(state.range(0));
  std::string batch;
  while (batch.size() < size) batch += std::string(76, 'Q') + "\r\n";
  batch.resize(size);
  for (auto _ : state) s->scanText(batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScanBatch)->Arg(1)->Arg(32768)->Unit(benchmark::kMicrosecond);

}  // namespace
