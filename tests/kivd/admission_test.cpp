// Floods of connections against the built daemon under a hard descriptor
// limit that leaves room for a few dozen of them: every request of the
// token holder is still answered, its shells and notes included, and the
// daemon's own descriptors never run short.
//
// Connections kept alive after a 401 and WebSockets waiting for their hello
// were not counted at all: they took every descriptor, after which the
// daemon accepted nothing while the flood went on. Then a WebSocket closed to
// make room still held its descriptor until its busy I/O thread got to the
// close, so a flood of them still ran the daemon to its limit; and the token
// holder's own idle kept-alive connections were closed only once an accept
// had failed, so they ate the descriptors kept for terminals and files.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/kivd/harness.h"
#include "tests/support/peak_sampler.h"
#include "tests/support/raw_socket.h"

namespace kiv::testing {
namespace {

// 256 descriptors are the daemon's own; the rest may be open as connections.
constexpr size_t kConnections = 32;
constexpr int kFdLimit = 256 + kConnections;
// More connections than the daemon has descriptors.
constexpr size_t kFlood = kFdLimit + 100;
constexpr int kRounds = 5;
// What a round of the token holder's work leaves open: its shell's
// terminal, its process's pidfd and a wake-up, and one spare.
constexpr size_t kPerRound = 4;
// What a round may hold open while it runs: the token holder's three
// connections, the session start's pipes and terminal, a note's temporary
// file and folders, the listing's folders.
constexpr size_t kTransient = 20;

size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

struct FloodCase {
  std::string name;
  // What each flood connection sends once, given the token.
  std::string (*first)(const std::string& token);
};

class AdmissionFlood : public ::testing::TestWithParam<FloodCase> {};

// The token holder starts a shell, saves a note and lists the notes, each on
// a new connection of its own, all three at once; every one must be
// answered 2xx.
void token_holder_round(const Sandbox& sb, const std::string& token, int i) {
  std::jthread shell([&] {
    base::json start = {{"provider", "shell"}, {"cwd", sb.home.string()}};
    auto started = http(sb.addr, "POST", "/v1/sessions", token, start.dump());
    EXPECT_EQ(started.status, 201) << i << ": " << started.body;
  });
  std::jthread save([&] {
    base::json note = {{"content", "# flood " + std::to_string(i) + "\n"}, {"base_etag", ""}};
    auto saved = http(sb.addr, "PUT", "/v1/note?path=flood/n" + std::to_string(i) + ".md", token, note.dump());
    EXPECT_EQ(saved.status, 200) << i << ": " << saved.body;
  });
  auto listed = http(sb.addr, "GET", "/v1/notes", token);
  EXPECT_EQ(listed.status, 200) << i << ": " << listed.body;
}

TEST_P(AdmissionFlood, TokenHolderIsServedAndDescriptorsStayWithinTheCap) {
  Sandbox sb;
  std::vector<std::string> args = {"--nofile=" + std::to_string(kFdLimit) + ":" + std::to_string(kFdLimit), "--",
                                   KIVD_BIN};
  for (auto& a : sb.dirs()) args.push_back(a);
  Daemon d(sb, args, "prlimit");
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  const std::string token = token_of(sb);
  ASSERT_EQ(http(sb.addr, "GET", "/v1/health", token).status, 200) << d.err();

  // The daemon's own descriptors, with a round of the work done (its shell
  // goes on running).
  token_holder_round(sb, token, 0);
  const size_t own = open_fds(d.pid());

  kiv::testing::PeakSampler sampler([&] { return open_fds(d.pid()); });
  ConnectionLoop flood(static_cast<uint16_t>(std::stoi(sb.addr.substr(sb.addr.rfind(':') + 1))),
                       GetParam().first(token), kFlood);
  flood.wait_opened(kFlood, 60s);
  ASSERT_GE(flood.opened(), kFlood);
  // Each is accepted behind the flood's connections queued before it.
  for (int i = 1; i <= kRounds; ++i) token_holder_round(sb, token, i);
  const size_t most = sampler.stop();
  // The daemon closed flood connections to make room for newer ones.
  EXPECT_GT(flood.opened(), kFlood);
  // Its connections, one just accepted beyond them, and its own.
  EXPECT_LE(most, kConnections + 1 + own + kRounds * kPerRound + kTransient) << "own " << own;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AdmissionFlood,
    ::testing::Values(
        FloodCase{"KeptAliveWithoutTheToken",
                  [](const std::string&) { return std::string("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }},
        FloodCase{"WebSocketsWaitingForTheirHello",
                  [](const std::string&) { return ws_upgrade_request("127.0.0.1"); }},
        FloodCase{"TheTokenHoldersIdleConnections",
                  [](const std::string& token) {
                    return "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
                  }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::testing
