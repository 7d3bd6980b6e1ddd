// The roads users feel through the API: a keystroke typed into a terminal
// session over the WebSocket until its echo comes back as an event (alone,
// and while another client replays a long session), and the replay of a
// long stored session to one client. Attachments beside the plain work they
// stand for: a 50 MB upload against copying the same bytes into a file with
// their SHA-256, a 50 MB download against reading the file; the daemon's
// resident memory must not grow by what passes through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "api/server.h"
#include "base/id.h"
#include "base/json.h"
#include "client.h"
#include "stack.h"
#include "eventlog/log.h"
#include "eventlog/types.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/raw_socket.h"
#include "vault/vault.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
constexpr size_t kSize = 50 * 1024 * 1024;
const std::string kLongSession = "0190000000000bbbbbbb";
constexpr int kLongEvents = 100000;
const std::string kBigSession = "0190000000000ccccccc";

// One daemon's worth of API for all benchmarks of the run: a stored session
// of 100,000 output events and a running `cat` on a raw terminal.
struct Daemon : bench::ApiStack {
  std::string cat;

  Daemon() : ApiStack("kiv-api-bench") {
    // Stored before the manager starts, which learns its sessions from the
    // log then. Terminal output of a typical size (a line or two of an
    // agent's screen), and a session that printed 50 MB in full 32 KiB
    // output events.
    store(kLongSession, std::string(200, 'o'), kLongEvents - 2);
    store(kBigSession, std::string(32768, 'b'), 50 * 1000 * 1000 / 32768);

    start(kToken);
    mgr->BaseEnv = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "LANG=C"};
    mgr->LoginPath = "/usr/bin:/bin";
    listen();

    session::CreateReq req;
    req.Provider = "shell";
    req.Cwd = root.string();
    req.argv = {"/bin/sh", "-c", "stty raw -echo && exec cat"};
    auto info = mgr->Create(req);
    if (!info) abort();
    cat = info->ID;
  }

  void store(const std::string& sid, const std::string& chunk, int outputs) {
    std::vector<eventlog::Item> items;
    eventlog::Started st;
    st.cwd = "/";
    st.provider = "shell";
    st.mode = "interactive";
    items.push_back(eventlog::session_started(st));
    for (int i = 0; i < outputs; ++i) items.push_back(eventlog::pty_output(chunk));
    items.push_back(eventlog::session_exited(0));
    if (!log->Append(sid, "shell", items)) abort();
  }

  ~Daemon() {
    if (auto s = mgr->Get(cat)) {
      std::ignore = (*s)->Kill();
      if ((*s)->done) (*s)->ended->wait_for(30s);
    }
  }
};

Daemon& daemon_() {
  static Daemon d;
  return d;
}

std::unique_ptr<apitest::WsClient> joined(const std::string& id) {
  auto c = apitest::WsClient::connect(daemon_().port);
  if (!c || !(*c)->hello(kToken, id)) abort();
  return std::move(*c);
}

std::string attach(const std::string& sid, int64_t last) {
  return base::dump(base::json{{"t", "attach"}, {"session_id", sid}, {"last_seq", last}});
}

// The keystroke road: input over the WebSocket, the terminal, cat's echo,
// the output pump, the event log, the client's event pump, the socket.
void keystrokes(benchmark::State& state, bool with_replay) {
  Daemon& d = daemon_();
  // A client id of its own each time: the previous typist's detach may be
  // handled after this one attached, and would release a lease held under
  // the same id.
  static int typists = 0;
  const std::string me = "typist-" + std::to_string(++typists);
  auto typist = joined(me);
  typist->write(attach(d.cat, 0));
  typist->write(base::dump(base::json{{"t", "acquire"}, {"session_id", d.cat}}));
  int64_t fence = 0;
  while (fence == 0) {
    auto lease = typist->read_until("lease");
    if (!lease) return state.SkipWithError(("no lease: " + lease.error().message()).c_str());
    if ((*lease)["holder"] == me) fence = (*lease)["fence"];
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> replayed{0};
  std::thread other;
  if (with_replay) {
    other = std::thread([&] {
      auto viewer = joined("viewer");
      while (!stop) {
        viewer->write(attach(kLongSession, 0));
        while (!stop) {
          auto m = viewer->read();
          if (!m) return;
          if (m->find("\"t\":\"caught_up\"") != std::string::npos) break;
          ++replayed;
        }
      }
    });
    while (replayed < 1000) std::this_thread::sleep_for(1ms);
  }

  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    typist->write(base::dump(base::json{{"t", "input"}, {"session_id", d.cat}, {"fence", fence}, {"data", "eA=="}}));
    while (true) {
      auto m = typist->read();
      if (!m) {
        state.SkipWithError(m.error().message().c_str());
        break;
      }
      if (m->find("\"type\":\"pty.output\"") != std::string::npos) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  if (other.joinable()) other.join();
  typist->write(base::dump(base::json{{"t", "detach"}, {"session_id", d.cat}}));
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  if (with_replay) state.counters["replayed_events"] = static_cast<double>(replayed.load());
}

void BM_Keystroke(benchmark::State& state) { keystrokes(state, false); }
void BM_KeystrokeDuringReplay(benchmark::State& state) { keystrokes(state, true); }

void BM_Replay100k(benchmark::State& state) {
  auto c = joined("replayer");
  int64_t events = 0;
  for (auto _ : state) {
    c->write(attach(kLongSession, 0));
    while (true) {
      auto m = c->read();
      if (!m) {
        state.SkipWithError(m.error().message().c_str());
        return;
      }
      if (m->find("\"t\":\"caught_up\"") != std::string::npos) break;
      ++events;
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

using bench::reset_peak;
using bench::rss_mib;

// The 50 MB session attached by 40 clients that never read, beside one
// client that reads it all alone: the daemon's memory above what it held
// before.
const std::string& big_session() {
  daemon_();
  return kBigSession;
}

void BM_StalledClientsMemory(benchmark::State& state) {
  const std::string& sid = big_session();
  Daemon& d = daemon_();
  for (auto _ : state) {
    ::malloc_trim(0);
    double base = rss_mib("VmRSS:");
    reset_peak();
    std::vector<std::unique_ptr<apitest::WsClient>> stalled;
    for (int i = 0; i < state.range(0); ++i) {
      apitest::WsClient::Options o;
      o.rcvbuf = 4096;
      auto c = apitest::WsClient::connect(d.port, o);
      if (!c || !(*c)->hello(kToken, "stalled" + std::to_string(i))) abort();
      (*c)->write(attach(sid, 0));
      stalled.push_back(std::move(*c));
    }
    // Every pump has filled what it may hold; they only wait for room now.
    std::this_thread::sleep_for(3s);
    state.counters["rss_above_idle_mib"] = rss_mib("VmRSS:") - base;
    state.counters["peak_above_idle_mib"] = rss_mib("VmHWM:") - base;
    stalled.clear();
    std::this_thread::sleep_for(1500ms);
    state.counters["after_drop_above_idle_mib"] = rss_mib("VmRSS:") - base;
  }
}

void BM_OneReaderMemory(benchmark::State& state) {
  const std::string& sid = big_session();
  for (auto _ : state) {
    ::malloc_trim(0);
    double base = rss_mib("VmRSS:");
    reset_peak();
    auto c = joined("reader");
    c->write(attach(sid, 0));
    if (!c->read_until("caught_up", nullptr, 60s)) state.SkipWithError("no caught_up");
    state.counters["peak_above_idle_mib"] = rss_mib("VmHWM:") - base;
  }
}

// Replays to one client beside a plain read of the same rows (the event
// log's Since in pages of 500), in events and megabytes of payload a second.
void replay(benchmark::State& state, const std::string& sid) {
  auto c = joined("replayer-" + sid);
  int64_t events = 0, bytes = 0;
  for (auto _ : state) {
    c->write(attach(sid, 0));
    while (true) {
      auto m = c->read(60s);
      if (!m) {
        state.SkipWithError(m.error().message().c_str());
        return;
      }
      if (m->find("\"t\":\"caught_up\"") != std::string::npos) break;
      ++events;
      bytes += static_cast<int64_t>(m->size());
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// A client that costs next to nothing: frames read straight off the socket
// in large reads and only counted, so the figure is what the daemon
// delivers rather than what a WebSocket library takes to decode it.
class LeanClient {
 public:
  explicit LeanClient(const std::string& id) : fd_(testing::dial_loopback(daemon_().port)) {
    if (fd_ < 0) abort();
    std::string hello = base::dump(base::json{{"t", "hello"}, {"token", kToken}, {"client_id", id}});
    send(testing::ws_upgrade_request("127.0.0.1") + testing::masked_text_frame(hello));
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) abort();
    off_ = buf_.find("\r\n\r\n") + 4;
    if (!next()) abort();  // the welcome
  }
  ~LeanClient() { ::close(fd_); }
  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) abort();
  }
  // The next message's text; none when the connection ended.
  std::optional<std::string_view> next() {
    for (;;) {
      std::string_view b = std::string_view(buf_).substr(off_);
      if (b.size() >= 2) {
        size_t len = static_cast<uint8_t>(b[1]) & 0x7f, head = 2;
        if (len == 126 && b.size() >= 4) {
          len = (static_cast<size_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint8_t>(b[3]);
          head = 4;
        } else if (len == 127 && b.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(b[2 + i]);
          head = 10;
        } else if (len >= 126) {
          head = 0;  // the length is not all here yet
        }
        if (head && b.size() >= head + len) {
          off_ += head + len;
          return b.substr(head, len);
        }
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    if (off_ > 0 && off_ * 2 >= buf_.size()) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    size_t had = buf_.size();
    buf_.resize(had + (256 << 10));
    ssize_t n = ::recv(fd_, buf_.data() + had, 256 << 10, 0);
    buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }
  int fd_;
  std::string buf_;
  size_t off_ = 0;
};

void leanReplay(benchmark::State& state, const std::string& sid) {
  LeanClient c("lean-" + sid);
  int64_t events = 0, bytes = 0;
  for (auto _ : state) {
    c.send(testing::masked_text_frame(attach(sid, 0)));
    for (;;) {
      auto m = c.next();
      if (!m) return state.SkipWithError("connection ended");
      if (!m->starts_with("{\"payload\"") && m->find("\"t\":\"caught_up\"") != std::string_view::npos) break;
      ++events;
      bytes += static_cast<int64_t>(m->size());
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void plainRead(benchmark::State& state, const std::string& sid) {
  Daemon& d = daemon_();
  int64_t events = 0, bytes = 0;
  for (auto _ : state) {
    int64_t after = 0;
    for (;;) {
      auto page = d.log->Since(sid, after, 500);
      if (!page || page->empty()) break;
      for (auto& e : *page) {
        ++events;
        bytes += static_cast<int64_t>(e.Payload.size());
      }
      after = page->back().Seq;
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_SinceRead100k(benchmark::State& state) { plainRead(state, kLongSession); }
void BM_LeanReplay100k(benchmark::State& state) { leanReplay(state, kLongSession); }
void BM_LeanReplay50MB(benchmark::State& state) { leanReplay(state, big_session()); }
void BM_Replay50MB(benchmark::State& state) { replay(state, big_session()); }
void BM_SinceRead50MB(benchmark::State& state) { plainRead(state, big_session()); }
BENCHMARK(BM_SinceRead100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay50MB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinceRead50MB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeanReplay100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeanReplay50MB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StalledClientsMemory)->Arg(40)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneReaderMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keystroke)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeDuringReplay)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replay100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);


// One block, sent again and again: the client holds no 50 MB of its own.
const std::string& block() {
  static const std::string b = base::random_bytes(1 << 20);
  return b;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int dial(uint16_t port) {
  int fd = kiv::testing::dial_loopback(port);
  if (fd < 0) abort();
  return fd;
}

void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads a reply to its end (the server closes, or Content-Length is met);
// the bytes after the header.
size_t read_reply(int fd, std::string* head_out = nullptr) {
  std::string head;
  char buf[1 << 16];
  size_t body = 0, want = SIZE_MAX;
  bool in_body = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (!in_body) {
      head.append(buf, static_cast<size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      body = head.size() - end - 4;
      auto cl = head.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) want = std::stoull(head.substr(cl + 16));
      head.resize(end);
    } else {
      body += static_cast<size_t>(n);
    }
    if (body >= want) break;
  }
  if (head_out) *head_out = head;
  return body;
}

std::string g_stored;

void BM_Upload50MB(benchmark::State& state) {
  Daemon& d = daemon_();
  long before = rss_kib();
  for (auto _ : state) {
    int fd = dial(d.port);
    std::string head = "POST /v1/attachments?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       kToken + "\r\nConnection: close\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
    send_all(fd, head.data(), head.size());
    for (size_t off = 0; off < kSize; off += block().size()) send_all(fd, block().data(), block().size());
    std::string reply;
    read_reply(fd, &reply);
    ::close(fd);
    if (reply.find("200 OK") == std::string::npos) state.SkipWithError("upload failed");
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["rss_after_MiB"] = static_cast<double>(rss_kib()) / 1024;
  for (auto& e : fs::directory_iterator(d.root / "notes/attachments"))
    if (e.path().extension() == ".bin") g_stored = e.path().filename().string();
}

// The same bytes into a file with their digest, nothing else.
void BM_CopyWithSha256(benchmark::State& state) {
  Daemon& d = daemon_();
  fs::path out = d.root / "copy.bin";
  for (auto _ : state) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    base::Sha256 h;
    for (size_t off = 0; off < kSize; off += block().size()) {
      if (::write(fd, block().data(), block().size()) != static_cast<ssize_t>(block().size())) abort();
      h.update(block());
    }
    ::fsync(fd);
    ::close(fd);
    benchmark::DoNotOptimize(h.hex());
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Download50MB(benchmark::State& state) {
  Daemon& d = daemon_();
  if (g_stored.empty()) return state.SkipWithError("nothing uploaded");
  long before = rss_kib();
  for (auto _ : state) {
    int fd = dial(d.port);
    std::string req = "GET /v1/attachments/" + g_stored + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      kToken + "\r\nConnection: close\r\n\r\n";
    send_all(fd, req.data(), req.size());
    size_t got = read_reply(fd);
    ::close(fd);
    if (got != kSize) state.SkipWithError("short download");
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["rss_after_MiB"] = static_cast<double>(rss_kib()) / 1024;
}

void BM_ReadFile50MB(benchmark::State& state) {
  Daemon& d = daemon_();
  if (g_stored.empty()) return state.SkipWithError("nothing uploaded");
  fs::path p = d.root / "notes/attachments" / g_stored;
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Upload50MB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWithSha256)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download50MB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile50MB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
