// Floods of connections that never show the token, against the built daemon
// under a hard descriptor limit that leaves room for a few dozen of them:
// every request of the token holder is still answered. Connections kept
// alive after a 401 and WebSockets waiting for their hello were not counted
// at all: they took every descriptor, after which the daemon accepted
// nothing while the flood went on.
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

// What each flood connection sends once: a complete request without the
// token (answered 401 and kept alive), or a WebSocket upgrade (answered 101,
// then no hello).
void token_requests_answered_during(const std::string& first) {
  Sandbox sb;
  std::vector<std::string> args = {"--nofile=" + std::to_string(kFdLimit) + ":" + std::to_string(kFdLimit), "--",
                                   KIVD_BIN};
  for (auto& a : sb.dirs()) args.push_back(a);
  Daemon d(sb, args, "prlimit");
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  const std::string token = token_of(sb);
  ASSERT_EQ(http(sb.addr, "GET", "/v1/health", token).status, 200) << d.err();

  ConnectionLoop flood(static_cast<uint16_t>(std::stoi(sb.addr.substr(sb.addr.rfind(':') + 1))), first, kFlood);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       flood.opened() < kFlood && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.opened(), kFlood);
  // Each is accepted behind the flood's connections queued before it.
  for (int i = 0; i < kTokenRequests; ++i) ASSERT_EQ(http(sb.addr, "GET", "/v1/health", token).status, 200) << i;
  // The daemon closed flood connections to make room for newer ones.
  EXPECT_GT(flood.opened(), kFlood);
}

TEST(AdmissionFlood, KeptAliveConnectionsWithoutTheToken) {
  token_requests_answered_during("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(AdmissionFlood, WebSocketsWaitingForTheirHello) {
  token_requests_answered_during(ws_upgrade_request("127.0.0.1"));
}

}  // namespace
}  // namespace kiv::testing
