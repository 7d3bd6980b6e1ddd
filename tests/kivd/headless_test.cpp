// A headless agent session and its chat turns through the built daemon: the
// run is followed over the WebSocket, the next turn resumes the agent's
// conversation, and a restarted daemon still takes turns for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

// Answers every prompt or turn text T with "reply-T" in conversation conv-1
// and records its arguments in argv-T under HOME.
constexpr const char* kAnsweringClaude = R"SH(#!/bin/sh
for a in "$@"; do last="$a"; done
printf '%s\n' "$@" > "$HOME/argv-$last"
echo '{"type":"system","subtype":"init","session_id":"conv-1"}'
echo "{\"type\":\"assistant\",\"message\":{\"content\":\"reply-$last\"}}"
echo '{"type":"result","subtype":"success","result":"ok"}'
)SH";

base::json status_of(const Sandbox& sb, const std::string& id) {
  auto got = http(sb.addr, "GET", "/v1/sessions/" + id, token_of(sb));
  auto v = base::parse_first_value(got.body);
  return v ? *v : base::json();
}

// Polls the session until its run has ended.
bool wait_exited(const Sandbox& sb, const std::string& id) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (status_of(sb, id).value("status", "") == "exited") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(KivdHeadless, RunFollowedThenTurnsBeforeAndAfterARestart) {
  Sandbox sb;
  write_script(sb.root / "bin" / "claude", kAnsweringClaude);
  // The login shell's own start-up files set PATH again; the fake comes first.
  write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
  std::string id;
  {
    Daemon d(sb, sb.dirs());
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    base::json req = {{"provider", "claude"}, {"mode", "headless"}, {"prompt", "first"}, {"cwd", sb.home.string()}};
    auto created = http(sb.addr, "POST", "/v1/sessions", token_of(sb), req.dump());
    ASSERT_EQ(created.status, 201) << created.body << d.err();
    id = base::parse_first_value(created.body)->value("id", "");

    WsClient ws(sb.addr);
    ASSERT_TRUE(ws.ok());
    ws.send({{"t", "hello"}, {"token", token_of(sb)}, {"client_id", "c"}});
    ASSERT_EQ(ws.read_until("welcome").opcode, 1);
    ws.send({{"t", "attach"}, {"session_id", id}, {"last_seq", 0}});
    std::string seen;
    for (;;) {
      auto f = ws.read();
      ASSERT_EQ(f.opcode, 1) << seen;
      seen += f.payload + "\n";
      if (f.payload.find("session.exited") != std::string::npos) break;
    }
    EXPECT_NE(seen.find("reply-first"), std::string::npos) << seen;
    EXPECT_NE(seen.find("chat.thread"), std::string::npos) << seen;
    ASSERT_TRUE(wait_exited(sb, id));

    struct Bad {
      std::string body;
      int status;
      std::string message;
    };
    std::vector<Bad> bad{
        {"{", 400, "invalid JSON body: "},
        {R"({"text":5})", 400, "invalid JSON body: "},
        {R"({"text":""})", 400, "bad request: text is required, at most 32 KB"},
        {R"({"text":")" + std::string(32769, 'a') + R"("})", 400, "bad request: text is required, at most 32 KB"},
        {R"({"text":")" + std::string(70000, 'a') + R"("})", 400, "bad request: text is required, at most 32 KB"},
        {R"({"text":")" + std::string(262134, 'a') + R"("})", 413, "http: request body too large"},
    };
    for (const auto& b : bad) {
      auto r = http(sb.addr, "POST", "/v1/sessions/" + id + "/messages", token_of(sb), b.body);
      EXPECT_EQ(r.status, b.status) << r.body;
      EXPECT_NE(r.body.find(b.message), std::string::npos) << r.body;
    }
    // A malformed body is refused before the id is looked up.
    EXPECT_EQ(http(sb.addr, "POST", "/v1/sessions/nope/messages", token_of(sb), "{").status, 400);
    EXPECT_EQ(http(sb.addr, "POST", "/v1/sessions/nope/messages", token_of(sb), R"({"text":"x"})").status, 404);

    auto turn = http(sb.addr, "POST", "/v1/sessions/" + id + "/messages", token_of(sb),
                     R"({"text":"second","ignored":true})");
    ASSERT_EQ(turn.status, 200) << turn.body;
    EXPECT_EQ(base::parse_first_value(turn.body)->value("status", ""), "running");
    ASSERT_TRUE(wait_exited(sb, id));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
  }
  auto second = read_file(sb.home / "argv-second");
  EXPECT_NE(second.find("--resume\nconv-1\n"), std::string::npos) << second;

  Daemon again(sb, sb.dirs());
  ASSERT_TRUE(again.wait_for("listening on")) << again.err();
  EXPECT_EQ(status_of(sb, id).value("thread", ""), "conv-1");
  auto turn = http(sb.addr, "POST", "/v1/sessions/" + id + "/messages", token_of(sb), R"({"text":"third"})");
  ASSERT_EQ(turn.status, 200) << turn.body << again.err();
  ASSERT_TRUE(wait_exited(sb, id));
  auto third = read_file(sb.home / "argv-third");
  EXPECT_NE(third.find("--resume\nconv-1\n"), std::string::npos) << third;
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace kiv::testing
