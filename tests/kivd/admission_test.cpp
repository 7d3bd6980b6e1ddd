// Floods of connections that never show the token, against the built daemon
// under a hard descriptor limit that leaves room for a few dozen of them:
// every request of the token holder is still answered. Connections kept
// alive after a 401 and WebSockets waiting for their hello were not counted
// at all: they took every descriptor, after which the daemon accepted
// nothing while the flood went on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "tests/kivd/harness.h"
#include "tests/support/raw_socket.h"

namespace kiv::testing {
namespace {

// 256 descriptors are the daemon's own; the rest may be open without the token.
constexpr int kFdLimit = 256 + 32;
// More connections than the daemon has descriptors.
constexpr size_t kFlood = kFdLimit + 100;
constexpr int kTokenRequests = 5;

enum class Kind { KeptAlive, AwaitingHello };

// Keeps kFlood connections of one kind open, opening a new one for each the
// daemon closes, until destroyed.
class Flood {
 public:
  Flood(const std::string& addr, Kind kind)
      : port_(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))),
        kind_(kind),
        thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  size_t opened() const { return opened_; }

 private:
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      while (fds.size() < kFlood && !stop_) {
        int fd = dial_loopback(port_);
        if (fd < 0) break;
        std::string first;
        switch (kind_) {
          case Kind::KeptAlive: first = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
          case Kind::AwaitingHello: first = ws_upgrade_request("127.0.0.1"); break;
        }
        (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        fds.push_back(pollfd{fd, POLLIN, 0});
        ++opened_;
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size();) {
        char b[4096];
        // The 401 or the 101 is read and the connection kept; a close is
        // answered by a new connection.
        ssize_t n = fds[i].revents != 0 ? ::recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) : 1;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        ++i;
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }

  uint16_t port_;
  Kind kind_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

void token_requests_answered_during(Kind kind) {
  Sandbox sb;
  std::vector<std::string> args = {"--nofile=" + std::to_string(kFdLimit) + ":" + std::to_string(kFdLimit), "--",
                                   KIVD_BIN};
  for (auto& a : sb.dirs()) args.push_back(a);
  Daemon d(sb, args, "prlimit");
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  const std::string token = token_of(sb);
  ASSERT_EQ(http(sb.addr, "GET", "/v1/health", token).status, 200) << d.err();

  Flood flood(sb.addr, kind);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       flood.opened() < kFlood && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.opened(), kFlood);
  // Each is accepted behind the flood's connections queued before it.
  for (int i = 0; i < kTokenRequests; ++i) ASSERT_EQ(http(sb.addr, "GET", "/v1/health", token).status, 200) << i;
  // The daemon closed flood connections to make room for newer ones.
  EXPECT_GT(flood.opened(), kFlood);
}

TEST(AdmissionFlood, KeptAliveConnectionsWithoutTheToken) { token_requests_answered_during(Kind::KeptAlive); }

TEST(AdmissionFlood, WebSocketsWaitingForTheirHello) { token_requests_answered_during(Kind::AwaitingHello); }

}  // namespace
}  // namespace kiv::testing
