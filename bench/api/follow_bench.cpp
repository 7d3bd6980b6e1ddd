// Many viewers of one session: a shell session prints about 1 MB/s of
// terminal output, N WebSocket clients follow it from seq 0, and
// GET /v1/health is asked every 0.25 s meanwhile. Reported per N: the
// health latency, the daemon's CPU time (the clients' and the health
// asker's own threads left out), its resident memory idle, with the
// clients connected, at the peak and once they have gone, and whether any
// client missed an event or got one out of order.
//
// The clients are lean: a few threads poll all sockets and keep of each
// message only its last bytes, where the sequence number and type are, so
// their memory and CPU stay small beside the daemon's.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "session/output.h"
#include "stack.h"
#include "tests/support/raw_socket.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each iteration builds a fresh API stack inside this process, with a shell session that prints
// nothing until a file named GO appears, so all followers can attach and catch up first. Reader
// threads then pull bytes off the sockets through feed() and message(), which set the flags the
// benchmark thread waits on. Daemon and clients share one process, so the daemon's CPU time is the
// process total less what the helper threads report as they finish; they must be joined before
// that subtraction. The stored log is read last, to judge what each follower received.
const std::string kToken = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";
// Seconds of output, 100 KB of base64 text ten times a second: 30, or
// FOLLOW_SECONDS.
int seconds() {
  // atoi gives 0 for text that is no number, so unset, unreadable, zero and negative values all
  // fall back to 30.
  const char* v = getenv("FOLLOW_SECONDS");
  return v && atoi(v) > 0 ? atoi(v) : 30;
}

using bench::reset_peak;
using bench::rss_mib;

// User and system time of all threads in the process, so the clients' work is in it too and has to
// be taken off by the caller.
double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// Counts only the calling thread, so each helper thread has to call it itself just before it
// returns.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// send may take only part of the buffer, so the rest goes out from off onward. MSG_NOSIGNAL turns
// a closed peer into an error return, which aborts here, instead of SIGPIPE.
void send_all(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
}

// One follower: a socket and a streaming frame reader that keeps only the
// tail of the message in hand.
struct Follower {
  int fd = -1;
  // At most ten bytes: two fixed ones and up to eight of extended length.
  std::string head;   // frame header bytes so far
  uint64_t need = 0;  // payload bytes still to come
  bool in_payload = false;
  std::string tail;
  // Starts at 0 to match the last_seq of the attach request, so the first event must carry 1.
  int64_t last = 0;
  bool disorder = false;
  bool caught_up = false;
  bool exited = false;
  // Set by the reader thread when the connection ends, not by the parser, so that the wait for the
  // session's exit does not hang on a client that can no longer see it.
  bool ended = false;

  // Sees only the tail, so it relies on the type and sequence number lying within the last 256
  // bytes of a message.
  void message() {
    if (tail.find("\"t\":\"event\"") != std::string::npos) {
      // The last match is taken, since terminal output earlier in the tail could hold the same
      // text. The 6 added below skips the key and its colon.
      size_t at = tail.rfind("\"seq\":");
      int64_t seq = at == std::string::npos ? -1 : std::atoll(tail.c_str() + at + 6);
      // After 7, both a 9 (gap) and another 7 (repeat) set the flag, which stays set. A missing
      // number reads as -1 and sets it too.
      if (seq != last + 1) disorder = true;
      last = seq;
      if (tail.find("\"type\":\"session.exited\"") != std::string::npos) exited = true;
    } else if (tail.find("\"t\":\"caught_up\"") != std::string::npos) {
      caught_up = true;
    }
    tail.clear();
  }
  // Accepts the stream cut at any byte, because head, need and in_payload carry over between
  // calls. Each frame is taken as one whole unmasked message.
  void feed(const char* p, size_t n) {
    while (n > 0) {
      if (!in_payload) {
        head.push_back(*p++);
        --n;
        if (head.size() < 2) continue;
        // A low seven-bit value up to 125 is the length itself; 126 announces two more length
        // bytes (header of 4), 127 eight more (header of 10). For example 126, 1, 0 gives a length
        // of 256.
        size_t len = static_cast<uint8_t>(head[1]) & 0x7f, hlen = len == 126 ? 4 : len == 127 ? 10 : 2;
        if (head.size() < hlen) continue;
        if (len == 126) len = (static_cast<size_t>(static_cast<uint8_t>(head[2])) << 8) | static_cast<uint8_t>(head[3]);
        if (len == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(head[2 + i]);
        }
        head.clear();
        need = len;
        in_payload = true;
        // An empty payload has no last byte to complete it, so without this the message would wait
        // until the next bytes arrived.
        if (need == 0) {
          in_payload = false;
          message();
        }
        continue;
      }
      // Stops at the end of this frame; what is left of the buffer is the next frame's header.
      size_t k = static_cast<size_t>(std::min<uint64_t>(need, n));
      size_t keep = std::min<size_t>(k, 256);
      tail.append(p + k - keep, keep);
      // Pieces of 200 bytes grow the tail to 200, 400, then 600, which is cut to the last 256. The
      // end of the message stays unbroken while memory stays bounded.
      if (tail.size() > 512) tail.erase(0, tail.size() - 256);
      p += k;
      n -= k;
      need -= k;
      if (need == 0) {
        in_payload = false;
        message();
      }
    }
  }
};

// Connects, says hello, reads the upgrade reply and the welcome.
std::unique_ptr<Follower> join(uint16_t port, const std::string& id) {
  auto f = std::make_unique<Follower>();
  f->fd = testing::dial_loopback(port);
  if (f->fd < 0) abort();
  std::string hello = base::dump(base::json{{"t", "hello"}, {"token", kToken}, {"client_id", id}});
  send_all(f->fd, testing::ws_upgrade_request("127.0.0.1") + testing::masked_text_frame(hello));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(f->fd, buf, sizeof buf, 0);
    if (n <= 0) abort();
    got.append(buf, static_cast<size_t>(n));
  }
  // Bytes past the blank line already belong to frames. One cut short here is finished later by a
  // reader thread, as the parsing state lives in the follower.
  std::string rest = got.substr(got.find("\r\n\r\n") + 4);
  f->feed(rest.data(), rest.size());
  return f;
}

// Asks GET /v1/health every 0.25 s until stopped; latencies in ms.
void ask_health(uint16_t port, std::atomic<bool>& stop, std::vector<double>& ms, double& cpu) {
  const std::string req = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                          "\r\nConnection: close\r\n\r\n";
  auto next = Clock::now();
  while (!stop) {
    auto t0 = Clock::now();
    int fd = testing::dial_loopback(port);
    if (fd >= 0) {
      send_all(fd, req);
      char buf[4096];
      // The request asks for the connection to be closed, so the end of the stream marks the end
      // of the reply; the latency covers connecting through that close.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The schedule advances from the planned time, not from the reply: a 100 ms answer is followed
    // by a 150 ms sleep.
    next += 250ms;
    std::this_thread::sleep_until(next);
  }
  cpu = thread_cpu_s();
}

void BM_FollowersOfOneSession(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::ApiStack d("kiv-follow-bench");
    d.start(kToken);
    d.mgr->BaseEnv = {"HOME=" + d.root.string(), "PATH=/usr/bin:/bin", "LANG=C"};
    d.mgr->LoginPath = "/usr/bin:/bin";
    d.listen();
    session::CreateReq req;
    req.Provider = "shell";
    req.Cwd = d.root.string();
    // 75,000 random bytes become 100,000 base64 characters plus line breaks. With 30 seconds that
    // is 300 rounds, about 30 MB. GO is looked up in the session's working directory, the stack's
    // root.
    req.argv = {"/bin/sh", "-c",
                "while [ ! -e GO ]; do sleep 0.05; done; i=0; while [ $i -lt " + std::to_string(seconds() * 10) +
                    " ]; do head -c 75000 /dev/urandom | base64; sleep 0.1; i=$((i+1)); done"};
    auto info = d.mgr->Create(req);
    if (!info) return state.SkipWithError(info.error().message().c_str());
    const std::string sid = info->ID;

    std::this_thread::sleep_for(500ms);
    ::malloc_trim(0);
    const double idle = rss_mib("VmRSS:");

    std::vector<std::unique_ptr<Follower>> fs;
    const std::string attach =
        testing::masked_text_frame(base::dump(base::json{{"t", "attach"}, {"session_id", sid}, {"last_seq", 0}}));
    for (int i = 0; i < n; ++i) {
      fs.push_back(join(d.port, "viewer-" + std::to_string(i)));
      send_all(fs.back()->fd, attach);
    }

    // Readers: a few threads, each polling its share of the sockets.
    constexpr int kReaders = 4;
    std::atomic<bool> stop{false};
    std::atomic<double> readers_cpu{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        std::vector<Follower*> mine;
        // Sockets are dealt out in strides: with 10 followers, reader 0 takes 0, 4 and 8. A reader
        // left with none just sleeps in poll until stopped.
        for (int i = r; i < n; i += kReaders) mine.push_back(fs[static_cast<size_t>(i)].get());
        std::vector<pollfd> pfds;
        for (auto* f : mine) pfds.push_back(pollfd{f->fd, POLLIN, 0});
        std::vector<char> buf(256 << 10);
        while (!stop) {
          // The 50 ms timeout bounds how long a quiet reader takes to notice stop.
          if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
          for (size_t i = 0; i < pfds.size(); ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::recv(pfds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got > 0) {
              mine[i]->feed(buf.data(), static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
              mine[i]->ended = true;
              // poll skips negative descriptors, so a dead socket does not wake the loop again and
              // again. The follower keeps its own fd, which is closed at the end.
              pfds[i].fd = -1;
            }
          }
        }
        double c = thread_cpu_s(), was = readers_cpu.load();
        while (!readers_cpu.compare_exchange_weak(was, was + c)) {
        }
      });
    }
    auto all = [&](auto pred, std::chrono::seconds limit) {
      auto end = Clock::now() + limit;
      while (Clock::now() < end) {
        if (std::all_of(fs.begin(), fs.end(), [&](auto& f) { return pred(*f); })) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    if (!all([](const Follower& f) { return f.caught_up; }, 60s)) state.SkipWithError("not every client caught up");
    const double connected = rss_mib("VmRSS:");

    std::atomic<bool> stop_health{false};
    std::vector<double> health;
    double health_cpu = 0;
    std::thread asker([&] { ask_health(d.port, stop_health, health, health_cpu); });

    // Reset only after everyone is connected, so the peak belongs to the streaming phase.
    reset_peak();
    const double cpu0 = process_cpu_s();
    const auto t0 = Clock::now();
    std::ofstream(d.root / "GO") << "go";
    // The result is not needed: a client that fails to finish in time (180 s for a 30 s run) is
    // counted as lost below.
    all([](const Follower& f) { return f.exited || f.ended; }, std::chrono::seconds(seconds() * 4 + 60));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop_health = true;
    asker.join();
    stop = true;
    for (auto& t : readers) t.join();
    const double cpu = process_cpu_s() - cpu0 - readers_cpu.load() - health_cpu;
    // Read before the log is paged through below, whose buffers would otherwise raise the peak.
    const double peak = rss_mib("VmHWM:");

    auto last = d.log->Last(sid);
    // With no last event to compare with, -1 matches no real sequence number and the followers
    // count as lost.
    const int64_t final_seq = last && *last ? (*last)->Seq : -1;
    int lost = 0, disorder = 0;
    for (auto& f : fs) {
      if (!f->exited || f->last != final_seq) ++lost;
      if (f->disorder) ++disorder;
    }
    int64_t bytes = 0;
    for (int64_t after = 0;;) {
      auto page = d.log->Since(sid, after, 500);
      if (!page || page->empty()) break;
      for (auto& e : *page) bytes += static_cast<int64_t>(e.Payload.size());
      after = page->back().Seq;
    }
    for (auto& f : fs) ::close(f->fd);
    fs.clear();
    std::this_thread::sleep_for(2500ms);
    const double kept = rss_mib("VmRSS:");

    std::sort(health.begin(), health.end());
    // With 120 samples, p95 picks index 114; the clamp keeps the index inside the list.
    auto pct = [&](size_t p) { return health.empty() ? 0 : health[std::min(health.size() - 1, health.size() * p / 100)]; };
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    state.counters["health_p50_ms"] = pct(50);
    state.counters["health_p95_ms"] = pct(95);
    state.counters["health_max_ms"] = health.empty() ? 0 : health.back();
    state.counters["daemon_cpu_s"] = cpu;
    state.counters["stored_MB_per_s"] = static_cast<double>(bytes) / 1e6 / secs;
    state.counters["rss_idle_MiB"] = idle;
    // MiB to KiB, shared out over the clients. The four 256 KiB read buffers are included: up to
    // 1024 KiB for one follower, about 5 each for 200.
    state.counters["connected_KiB_per_client"] = (connected - idle) * 1024 / n;
    state.counters["peak_KiB_per_client"] = (peak - idle) * 1024 / n;
    state.counters["kept_above_idle_MiB"] = kept - idle;
    state.counters["lost_clients"] = lost;
    state.counters["disordered_clients"] = disorder;
    state.counters["load1"] = load[0];
    if (auto s = d.mgr->Get(sid)) {
      std::ignore = (*s)->Kill();
      if ((*s)->ended) (*s)->ended->wait_for(30s);
    }
  }
}
BENCHMARK(BM_FollowersOfOneSession)
    ->ArgName("followers")
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
