// What an agent team's lead waits for on every tmux call: the team's tmux
// (the program the daemon links as tmux for its teams), its request to the
// running daemon and the answer, beside kivd itself started as tmux and the
// real tmux answering -V in the same run.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/process.h"
#include "mcp/client.h"
#include "tests/support/free_port.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void script(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// A daemon in a temporary folder with one team lead (a fake claude that waits).
struct Team {
  fs::path root;
  std::unique_ptr<base::Process> daemon;
  std::string addr, lead;

  Team() {
    char tmpl[] = "/tmp/kiv-shim-bench-XXXXXX";
    root = mkdtemp(tmpl);
    for (auto d : {"home", "bin", "data", "notes"}) fs::create_directories(root / d);
    script(root / "bin" / "claude", "#!/bin/sh\nexec sleep 600\n");
    // The login shell's PATH, the fake agent first.
    std::ofstream(root / "home" / ".profile") << "export PATH=" << (root / "bin").string() << ":$PATH\n";
    addr = "127.0.0.1:" + std::to_string(testing::free_port());
    base::SpawnSpec spec;
    spec.argv = {KIVD_BIN, "-addr", addr, "-data-dir", (root / "data").string(), "-notes-dir",
                 (root / "notes").string()};
    spec.env = {"HOME=" + (root / "home").string(), "SHELL=/bin/sh",
                "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    daemon = std::move(*base::spawn(spec));
    mcp::Client c = mcp::NewClient(addr, (root / "data").string());
    base::json body = {{"provider", "claude"}, {"teams", true}, {"cwd", root.string()}}, reply;
    for (int i = 0; i < 500; ++i) {
      if (c.Do("POST", "/v1/sessions", &body, &reply)) break;
      std::this_thread::sleep_for(20ms);
    }
    if (reply.is_object()) lead = reply.value("id", "");
  }
  ~Team() {
    mcp::Client c = mcp::NewClient(addr, (root / "data").string());
    std::ignore = c.Do("DELETE", "/v1/sessions/" + lead);
    std::this_thread::sleep_for(200ms);
    daemon->signal_group(SIGTERM);
    daemon->wait();
    fs::remove_all(root);
  }
};

Team& team() {
  static Team t;
  return t;
}

void reportLatencies(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void timed(benchmark::State& state, const base::RunSpec& spec, const std::string& want) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = base::run(spec);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->code != 0 || r->out != want) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
  reportLatencies(state, ms);
}

// A forwarded call through the given program, as the team's lead makes it.
void forwarded(benchmark::State& state, const std::string& program) {
  Team& t = team();
  if (t.lead.empty()) {
    state.SkipWithError("no team lead");
    return;
  }
  const std::string bin = (t.root / "data" / "teams-bin").string();
  base::RunSpec spec;
  spec.argv = {program, "-S", bin + "/sock", "display-message", "-p", "#{pane_id}"};
  spec.env = {"TMUX=" + bin + "/sock,0,0", "TMUX_PANE=%0", "KIV_TEAM=" + t.lead, "KIV_ADDR=" + t.addr,
              "KIV_DATA_DIR=" + (t.root / "data").string(), "PATH=" + bin + ":/usr/bin:/bin"};
  timed(state, spec, "%0\n");
}

void BM_ShimForwardedDisplayMessage(benchmark::State& state) {
  forwarded(state, (team().root / "data" / "teams-bin" / "tmux").string());
}
BENCHMARK(BM_ShimForwardedDisplayMessage)->Unit(benchmark::kMillisecond)->Iterations(300);

// The shim's own start-up: kivd started as tmux answering -V.
void BM_ShimVersion(benchmark::State& state) {
  Team& t = team();
  base::RunSpec spec;
  spec.argv = {(t.root / "data" / "teams-bin" / "tmux").string(), "-V"};
  spec.env = {"PATH=/usr/bin:/bin"};
  timed(state, spec, "tmux 3.4\n");
}
BENCHMARK(BM_ShimVersion)->Unit(benchmark::kMillisecond)->Iterations(300);

// The daemon's own program under the name tmux, as the teams' link named it
// before kivd-tmux: the same answer with all of kivd's libraries loaded.
std::string kivdAsTmux() {
  const fs::path link = team().root / "kivd-as-tmux" / "tmux";
  fs::create_directories(link.parent_path());
  if (!fs::is_symlink(link)) fs::create_symlink(KIVD_BIN, link);
  return link.string();
}

void BM_KivdAsTmuxVersion(benchmark::State& state) {
  base::RunSpec spec;
  spec.argv = {kivdAsTmux(), "-V"};
  spec.env = {"PATH=/usr/bin:/bin"};
  timed(state, spec, "tmux 3.4\n");
}
BENCHMARK(BM_KivdAsTmuxVersion)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_KivdAsTmuxForwarded(benchmark::State& state) { forwarded(state, kivdAsTmux()); }
BENCHMARK(BM_KivdAsTmuxForwarded)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_RealTmuxVersion(benchmark::State& state) {
  base::RunSpec spec;
  spec.argv = {"/usr/bin/tmux", "-V"};
  spec.env = {"PATH=/usr/bin:/bin"};
  auto probe = base::run(spec);
  if (!probe || probe->code != 0) {
    state.SkipWithError("no real tmux");
    return;
  }
  timed(state, spec, probe->out);
}
BENCHMARK(BM_RealTmuxVersion)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
