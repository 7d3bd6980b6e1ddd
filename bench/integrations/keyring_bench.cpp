// The keyring as the integrations use it, on a real keyring (gnome-keyring on
// a private session bus): one stored secret read, and GET /v1/integrations
// with GitHub (a fake gh), Linear (an API key) and Drive connected. Each runs
// twice in the same process: through the keychain (libsecret on a shared
// connection), and through a reader that runs `secret-tool lookup` per read
// as the daemon used to. The route's keyring share and gh alone tell where
// its time goes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "bench/api/stack.h"
#include "base/id.h"
#include "base/process.h"
#include "base/utf8.h"
#include "client.h"
#include "integrations/errors.h"
#include "integrations/service.h"
#include "tests/support/keyring.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";

// The earlier read: one secret-tool process per secret. Writes go through
// the keychain; the benchmark only reads.
class ToolSecrets : public integrations::Secrets {
 public:
  explicit ToolSecrets(integrations::Keychain& k) : k_(k) {}
  base::Status Delete(std::string_view name) override { return k_.Delete(name); }
  base::Status Set(std::string_view name, std::string_view value) override { return k_.Set(name, value); }
  base::Result<std::string> Get(std::string_view name) override {
    base::RunSpec spec;
    spec.argv = {"/usr/bin/secret-tool", "lookup", "service", k_.Service, "account", std::string(name)};
    spec.env = base::environ_list();
    spec.stdin_data = "";
    spec.timeout = 15s;
    spec.output_cap = 1 << 20;
    auto r = base::run(spec);
    if (!r) return std::unexpected(r.error());
    if (r->code == 1 && r->out.empty() && r->err.empty()) return base::fail(integrations::ErrNoSuchSecret, name);
    if (r->code != 0) return base::fail_plain("secret-tool lookup failed: " + r->err);
    std::string_view hex = base::trim(r->out);
    std::string value;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) value += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return value;
  }

 private:
  integrations::Keychain& k_;
};

// A daemon's API stack with the integrations on one kind of secret store,
// every integration connected.
struct Daemon : bench::ApiStack {
  std::unique_ptr<integrations::Keychain> keychain;
  std::unique_ptr<integrations::Secrets> secrets;
  std::unique_ptr<integrations::Service> integ;

  Daemon(const std::string& name, bool tool) : ApiStack(name) {
    start(kToken);
    std::string data = (root / "data").string();
    keychain = std::make_unique<integrations::Keychain>(integrations::KeychainService(data, ""));
    if (!keychain->Set("linear", "lin_api_bench_key") ||
        !keychain->Set("google", R"({"client_id":"cid","client_secret":"cs","refresh_token":"rt"})"))
      abort();
    if (tool) secrets = std::make_unique<ToolSecrets>(*keychain);
    integrations::Secrets& s = tool ? *secrets : static_cast<integrations::Secrets&>(*keychain);
    integ = std::move(*integrations::Service::New(data, s, *vault, mgr.get()));
    server->Integrate(*integ);
    listen();
  }
  ~Daemon() {
    stop_server();
    integ.reset();
  }
};

struct World {
  kiv::testing::Keyring keyring;
  fs::path bin;
  std::unique_ptr<Daemon> tool, lib;

  World() {
    if (!keyring.ready) abort();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address.c_str(), 1);
    bin = keyring.dir.path / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "gh") << "#!/bin/sh\necho octo\n";
    fs::permissions(bin / "gh", fs::perms::owner_all);
    const char* path = getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
    tool = std::make_unique<Daemon>("kiv-keyring-bench-tool", true);
    lib = std::make_unique<Daemon>("kiv-keyring-bench-lib", false);
  }
};

World& world() {
  static World w;
  return w;
}

Daemon& pick(const benchmark::State& state) { return state.range(0) ? *world().tool : *world().lib; }

void BM_SecretRead(benchmark::State& state) {
  Daemon& d = pick(state);
  integrations::Secrets& s = d.secrets ? *d.secrets : static_cast<integrations::Secrets&>(*d.keychain);
  for (auto _ : state) {
    auto v = s.Get("linear");
    if (!v || *v != "lin_api_bench_key") state.SkipWithError("read failed");
  }
  state.SetLabel(state.range(0) ? "secret-tool" : "libsecret");
}
BENCHMARK(BM_SecretRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusRoute(benchmark::State& state) {
  Daemon& d = pick(state);
  for (auto _ : state) {
    auto r = apitest::get(d.port, "/v1/integrations", kToken);
    if (!r || r->status != 200) {
      state.SkipWithError("status failed");
      break;
    }
    auto v = r->json();
    if (v["github"]["connected"] != true || v["linear"]["connected"] != true || v["drive"]["connected"] != true) {
      state.SkipWithError(("not everything is connected: " + r->body).c_str());
      break;
    }
  }
  state.SetLabel(state.range(0) ? "secret-tool" : "libsecret");
}
BENCHMARK(BM_StatusRoute)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The route's share that waits on the keyring: Linear's status (two reads
// with an API key: the OAuth grant first) and Drive's (one), one after the
// other; the route runs them beside gh.
void BM_KeyringStatuses(benchmark::State& state) {
  Daemon& d = pick(state);
  for (auto _ : state) {
    if (!d.integ->LinearStatus().connected || !d.integ->DriveStatus().connected) {
      state.SkipWithError("not connected");
      break;
    }
  }
  state.SetLabel(state.range(0) ? "secret-tool" : "libsecret");
}
BENCHMARK(BM_KeyringStatuses)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitHubStatus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(world().lib->integ->GitHubStatus());
}
BENCHMARK(BM_GitHubStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
