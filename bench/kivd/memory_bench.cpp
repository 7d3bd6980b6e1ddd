// The daemon's resident memory around large work, as the system sees it:
// idle before, at the peak, and what it keeps a few seconds after. A board
// sync document of 150,000 tickets, and 80 clients that attach to a stored
// 50 MB session and never read until they are dropped. Set KIVD_OTHER to a
// second kivd (another build) to measure it beside this one in the same run.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "daemon.h"
#include "eventlog/log.h"
#include "eventlog/types.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;

// Long enough for the daemon's rate-limited trims (one a second) to have
// come after the work.
constexpr auto kSettle = 3s;

// The document as another board sends it, about 40 MB.
std::string syncDocument(int tickets) {
  std::string doc = R"({"rev":1,"agents":[],"projects":[],"comments":[],"gone":[],"tickets":[)";
  const std::string description(160, 'd');
  for (int i = 0; i < tickets; ++i) {
    if (i) doc += ',';
    doc += base::dump(base::json{{"id", "ticket" + std::to_string(i)},
                                 {"title", "Ticket number " + std::to_string(i)},
                                 {"description", description},
                                 {"status", "todo"},
                                 {"created_at", 1},
                                 {"updated_at", 1}});
  }
  return doc + "]}";
}

// held: the most the daemon was seen to hold (the kernel's peak is not
// kept up to date while memory is only handed back by madvise).
void reportMemory(benchmark::State& state, const bench::Kivd& d, double idle, double held = 0) {
  state.counters["idle_MiB"] = idle;
  state.counters["peak_MiB"] = std::max(held, d.mib("VmHWM:"));
  std::this_thread::sleep_for(kSettle);
  state.counters["kept_MiB"] = d.mib("VmRSS:");
  state.counters["kept_anon_MiB"] = d.mib("RssAnon:");
}

void syncMemory(benchmark::State& state, const std::string& kivd) {
  const std::string doc = syncDocument(150000);
  for (auto _ : state) {
    bench::Kivd d;
    if (!d.start(kivd)) return state.SkipWithError("kivd did not start");
    std::this_thread::sleep_for(1500ms);
    double idle = d.mib("VmRSS:");
    d.reset_peak();
    std::string reply = d.request("POST", "/v1/board/sync", doc);
    if (!reply.starts_with("HTTP/1.1 200")) return state.SkipWithError(("sync: " + reply.substr(0, 200)).c_str());
    reportMemory(state, d, idle);
  }
}

const std::string kBigSession = "0190000000000ccccccc";

// A client with a small receive buffer that attaches to sid and reads
// nothing after the welcome: the daemon's pump fills what it may hold for
// it and waits. -1 when it could not get that far.
int stalledClient(const bench::Kivd& d, const std::string& id, const std::string& sid) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(d.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [fd](const std::string& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  };
  std::string hello = base::dump(base::json{{"t", "hello"}, {"token", d.token()}, {"client_id", id}});
  std::string attach = base::dump(base::json{{"t", "attach"}, {"session_id", sid}, {"last_seq", 0}});
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(testing::ws_upgrade_request("127.0.0.1") + testing::masked_text_frame(hello))) {
    char buf[4096];
    while (got.find("welcome") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (got.find("welcome") == std::string::npos || !send(testing::masked_text_frame(attach))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void stalledMemory(benchmark::State& state, const std::string& kivd) {
  for (auto _ : state) {
    bench::Kivd d;
    {
      // Stored before the daemon starts, which learns its sessions then:
      // 50 MB of output in full 32 KiB events.
      auto log = eventlog::Log::Open((d.data() / "events.db").string());
      if (!log) return state.SkipWithError(log.error().message().c_str());
      eventlog::Started st;
      st.cwd = "/";
      st.provider = "shell";
      st.mode = "interactive";
      std::vector<eventlog::Item> items{eventlog::session_started(st)};
      for (int i = 0; i < 50 * 1000 * 1000 / 32768; ++i) items.push_back(eventlog::pty_output(std::string(32768, 'b')));
      items.push_back(eventlog::session_exited(0));
      if (!(*log)->Append(kBigSession, "shell", items) || !(*log)->Close()) return state.SkipWithError("store");
    }
    if (!d.start(kivd)) return state.SkipWithError("kivd did not start");
    std::this_thread::sleep_for(1500ms);
    double idle = d.mib("VmRSS:");
    d.reset_peak();
    std::vector<int> clients;
    for (int i = 0; i < state.range(0); ++i) {
      int fd = stalledClient(d, "stalled" + std::to_string(i), kBigSession);
      if (fd < 0) return state.SkipWithError("a client was refused");
      clients.push_back(fd);
    }
    // Every pump has filled what it may hold; they only wait for room now.
    std::this_thread::sleep_for(3s);
    double held = d.mib("VmRSS:");
    state.counters["held_MiB"] = held;
    for (int fd : clients) ::close(fd);
    reportMemory(state, d, idle, held);
  }
}

void BM_SyncMemory(benchmark::State& state) { syncMemory(state, KIVD_BIN); }
void BM_SyncMemoryOther(benchmark::State& state) {
  if (!bench::other_kivd()) return state.SkipWithError("KIVD_OTHER not set");
  syncMemory(state, bench::other_kivd());
}
void BM_StalledClientsMemory(benchmark::State& state) { stalledMemory(state, KIVD_BIN); }
void BM_StalledClientsMemoryOther(benchmark::State& state) {
  if (!bench::other_kivd()) return state.SkipWithError("KIVD_OTHER not set");
  stalledMemory(state, bench::other_kivd());
}
BENCHMARK(BM_SyncMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncMemoryOther)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledClientsMemory)->Arg(80)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledClientsMemoryOther)->Arg(80)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
