// Usage summaries through the built daemon: fake agents report their usage
// when the first client connects; the summary, the broadcasts, the routes,
// the exchange with the codex application server and what a restart stores.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "eventlog/log.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

// The fakes in bin/ first on the login PATH: the login shell's own start-up
// files set PATH again.
void fakesFirst(const Sandbox& sb) {
  write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
}

// A client past its hello; the first one after start starts a batch of reports.
std::unique_ptr<WsClient> welcomed(const Sandbox& sb) {
  auto ws = std::make_unique<WsClient>(sb.addr);
  if (!ws->ok()) return nullptr;
  ws->send({{"t", "hello"}, {"token", token_of(sb)}, {"client_id", "c"}});
  if (ws->read_until("welcome").opcode != 1) return nullptr;
  return ws;
}

TEST(KivdUsage, FirstClientGetsTheReportedUsageAndANotice) {
  Sandbox sb;
  write_script(sb.root / "bin" / "agy",
               "#!/bin/sh\n"
               R"(echo '{"command":{"name":"usage","data":{"groups":[{"buckets":[{"id":"gemini","remaining_fraction":0.1}]}]}}}')"
               "\n");
  fakesFirst(sb);
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();

  auto ws = welcomed(sb);
  ASSERT_TRUE(ws);
  auto notice = ws->read_until("notify");
  ASSERT_EQ(notice.opcode, 1) << d.err();
  EXPECT_EQ(notice.payload,
            R"J({"kind":"near_limit","profile":"antigravity","t":"notify","text":"Default (antigravity): gemini window at 90% (reported)"})J" "\n");

  auto got = http(sb.addr, "GET", "/v1/usage", token_of(sb));
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = base::parse_first_value(got.body);
  ASSERT_TRUE(v && (*v)["usage"].is_array()) << got.body;
  bool found = false;
  for (auto& u : (*v)["usage"]) {
    EXPECT_NE(u["provider"], "shell");
    if (u["profile"] != "antigravity") continue;
    found = true;
    EXPECT_EQ(u["status"], "near_limit");
    EXPECT_EQ(u["windows"][0]["name"], "gemini");
  }
  EXPECT_TRUE(found) << got.body;
  auto refresh = http(sb.addr, "POST", "/v1/usage/refresh", token_of(sb));
  EXPECT_EQ(refresh.status, 202);
  EXPECT_TRUE(refresh.body.empty());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

// The codex application server: its standard input is kept, it answers the
// initialisation and the limits request, and it notes that it has ended.
std::string fakeCodex(const fs::path& root) {
  const std::string in = (root / "codex-in").string(), ends = (root / "codex-ends").string();
  return "#!/bin/sh\n"
         "[ \"$1\" = app-server ] || exit 2\n"
         "IFS= read -r l; printf '%s\\n' \"$l\" >> " + in + "\n"
         R"(echo '{"method":"note/started"}')" "\n"
         R"(echo '{"id":0,"result":{}}')" "\n"
         "IFS= read -r l; printf '%s\\n' \"$l\" >> " + in + "\n"
         "IFS= read -r l; printf '%s\\n' \"$l\" >> " + in + "\n"
         R"(echo '{"id":1,"result":{"rateLimits":{"planType":"plus","primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":4102444800}}}}')" "\n"
         // Whatever else comes in until the daemon closes the pipe.
         "cat >> " + in + "\n"
         "echo end >> " + ends + "\n";
}

constexpr const char* kFakeClaudeReport =
    "#!/bin/sh\n"
    R"(echo '{"type":"system","subtype":"init"}')" "\n"
    R"(echo '{"type":"assistant","usage_report":{"rate_limits":{"limits":[{"group":"session","percent":12.5,"resets_at":"2100-01-01T00:00:00Z"}]}}}')" "\n";

// A claude log of today with two projects and two models, so the stored
// summary holds rows whose order counts.
void claudeLog(const Sandbox& sb) {
  const int64_t t = base::now_ms() - 60'000;
  std::string lines;
  int n = 0;
  for (auto [cwd, model] : {std::pair{"/w/web", "opus"}, {"/w/app", "haiku"}, {"/w/app", "opus"}}) {
    lines += R"({"type":"assistant","timestamp":")" + base::rfc3339_utc(t + n) + R"(","cwd":")" + cwd +
             R"(","message":{"id":"m)" + std::to_string(n) + R"(","model":")" + model +
             R"(","usage":{"input_tokens":10,"output_tokens":5}}})" "\n";
    ++n;
  }
  write_file(sb.home / ".claude" / "projects" / "-w" / "conv.jsonl", lines);
}

int lines(const fs::path& p) {
  std::string s = read_file(p);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

bool until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The newest sequence number of every usage summary in the stopped daemon's log.
std::map<std::string, int64_t> usageSeqs(const Sandbox& sb) {
  std::map<std::string, int64_t> out;
  auto log = eventlog::Log::Open((sb.data / "events.db").string());
  if (!log) return out;
  auto seqs = (*log)->LastSeqs();
  if (seqs)
    for (auto& [id, seq] : *seqs)
      if (id.starts_with("usage:")) out.emplace(id, seq);
  std::ignore = (*log)->Close();
  return out;
}

// Guards against a summary stored again at every start although nothing
// changed: the bytes compared at start must be the bytes stored before.
TEST(KivdUsage, CodexIsAskedInThreeLinesAndARestartStoresNoNewSummary) {
  Sandbox sb;
  write_script(sb.root / "bin" / "codex", fakeCodex(sb.root));
  write_script(sb.root / "bin" / "claude", kFakeClaudeReport);
  fakesFirst(sb);
  claudeLog(sb);

  // One daemon run: the first client starts a batch of reports; the run
  // ends once codex has ended and the summaries show the reports.
  auto run = [&](int nth) {
    Daemon d(sb, sb.dirs());
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    auto ws = welcomed(sb);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(until([&] { return lines(sb.root / "codex-ends") == nth; })) << d.err();
    base::json byProfile;
    ASSERT_TRUE(until([&] {
      auto got = http(sb.addr, "GET", "/v1/usage", token_of(sb));
      auto v = base::parse_first_value(got.body);
      if (!v || !(*v)["usage"].is_array()) return false;
      for (auto& u : (*v)["usage"]) byProfile[u.value("profile", "")] = u;
      return byProfile["codex"]["windows"].size() == 1 && byProfile["claude"]["windows"].size() == 1;
    })) << byProfile.dump();
    EXPECT_EQ(byProfile["codex"]["plan"], "plus");
    EXPECT_EQ(byProfile["codex"]["windows"][0]["name"], "5h");
    EXPECT_EQ(byProfile["claude"]["tokens_today"]["input"], 30);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
  };

  run(1);
  auto stored = usageSeqs(sb);
  EXPECT_TRUE(stored.contains("usage:codex") && stored.contains("usage:claude")) << stored.size();
  run(2);
  EXPECT_EQ(usageSeqs(sb), stored);

  const std::string exchange =
      R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"kivd","version":"1"}}})" "\n"
      R"({"method":"initialized"})" "\n"
      R"({"id":1,"method":"account/rateLimits/read"})" "\n";
  EXPECT_EQ(read_file(sb.root / "codex-in"), exchange + exchange);
}

}  // namespace
}  // namespace kiv::testing
