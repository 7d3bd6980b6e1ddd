// Board runs through the built daemon: fake claude and codex on the login
// shell's search path answer tickets; the thread, the WebSocket clients, a
// stop in the middle of a run and a board on another daemon see the results.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

// Records its arguments (NUL-separated) in runs/<title>.argv under HOME,
// where <title> is the ticket's title from the prompt ("chat" for a chat),
// waits for runs/go-<title>, then prints runs/out-<title>, writes
// runs/err-<title> to standard error and exits with runs/code-<title>.
constexpr const char* kFakeAgent = R"SH(#!/bin/sh
for a in "$@"; do last="$a"; done
t=$(printf '%s\n' "$last" | sed -n 's/^Title: //p' | head -n 1)
[ -n "$t" ] || t=chat
r="$HOME/runs"
printf '%s\0' "$@" > "$r/$t.argv"
while [ ! -e "$r/go-$t" ]; do sleep 0.01; done
[ -e "$r/out-$t" ] && cat "$r/out-$t"
[ -e "$r/err-$t" ] && cat "$r/err-$t" >&2
exit "$(cat "$r/code-$t" 2>/dev/null || echo 0)"
)SH";

const char* kDone = R"({"type":"result","subtype":"success","is_error":false,"result":"Done"})";

// A sandbox whose login shell finds the fakes first.
struct BoardBox {
  BoardBox() {
    write_script(sb.root / "bin" / "claude", kFakeAgent);
    write_script(sb.root / "bin" / "codex", kFakeAgent);
    // Debian's /etc/profile sets PATH again for login shells.
    write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
    fs::create_directories(sb.home / "runs");
  }
  fs::path runs() const { return sb.home / "runs"; }
  void behave(const std::string& title, const std::string& out, int code = 0, const std::string& err = "") {
    write_file(runs() / ("out-" + title), out);
    write_file(runs() / ("code-" + title), std::to_string(code));
    write_file(runs() / ("err-" + title), err);
  }
  void go(const std::string& title) { write_file(runs() / ("go-" + title), ""); }
  std::vector<std::string> argv(const std::string& title) {
    std::string raw = read_file(runs() / (title + ".argv"));
    std::vector<std::string> out;
    for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  base::json call(const std::string& method, const std::string& path, const base::json& body = nullptr,
                  int want = 0) {
    auto r = http(sb.addr, method, path, token_of(sb), body.is_null() ? "" : body.dump());
    if (want) EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    auto v = base::parse_first_value(r.body);
    return v ? *v : base::json();
  }
  std::string agent(base::json a) {
    a["folder"] = sb.home.string();
    return call("POST", "/v1/board/agents", a, 201).value("id", "");
  }
  std::string ticket(const std::string& title, const std::string& agent_id, base::json extra = base::json::object()) {
    extra["title"] = title;
    extra["agent"] = agent_id;
    return call("POST", "/v1/board/tickets", extra, 201).value("id", "");
  }
  base::json thread(const std::string& id) { return call("GET", "/v1/board/tickets/" + id); }
  // Waits for the ticket's run state; the ticket as last read.
  base::json until(const std::string& id, const std::function<bool(const base::json&)>& ok) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    base::json t = thread(id);
    while (!ok(t) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      t = thread(id);
    }
    EXPECT_TRUE(ok(t)) << t.dump();
    return t;
  }
  static bool idle(const base::json& t) { return t.value("run", "?") == ""; }
  static bool running(const base::json& t) { return t.value("run", "") == "running"; }

  Sandbox sb;
};

// One line per comment: author|kind|body, and ^ for a reply.
std::vector<std::string> shown(const base::json& t) {
  std::vector<std::string> out;
  for (const auto& c : t["thread"])
    out.push_back(c.value("author", "") + "|" + c.value("kind", "") + "|" + c.value("body", "") +
                  (c.value("parent", "").empty() ? "" : "^"));
  return out;
}

TEST(KivdBoard, RunsThroughTheDaemon) {
  BoardBox b;
  Daemon d(b.sb, b.sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  auto wsp = std::make_unique<WsClient>(b.sb.addr);
  WsClient& ws = *wsp;
  ASSERT_TRUE(ws.ok());
  ws.send({{"t", "hello"}, {"token", token_of(b.sb)}, {"client_id", "c"}});
  ASSERT_EQ(ws.read_until("welcome").opcode, 1);

  std::string ada = b.agent({{"name", "Ada"}, {"profile", "claude"}, {"max_parallel", 5}});
  std::string cody = b.agent({{"name", "Cody"}, {"profile", "codex"}, {"max_parallel", 5}});

  // The whole thread; the session's end reaches clients before the board's.
  b.behave("whole", std::string(kDone) + "\n");
  std::string whole = b.ticket("whole", ada);
  std::string sid = b.thread(whole).value("session", "");
  ASSERT_FALSE(sid.empty());
  std::vector<std::string> frames;
  for (;;) {
    auto f = ws.read();
    ASSERT_EQ(f.opcode, 1);
    auto m = base::parse_first_value(f.payload);
    if (m->value("t", "") == "session" && (*m)["session"].value("id", "") == sid) break;
  }
  b.go("whole");
  bool exited = false;
  int boardsBefore = 0;
  for (;;) {
    auto f = ws.read();
    ASSERT_EQ(f.opcode, 1) << "no end seen";
    auto m = base::parse_first_value(f.payload);
    std::string type = m->value("t", "");
    if (type == "session" && (*m)["session"].value("id", "") == sid && (*m)["session"].value("status", "") == "exited")
      exited = true;
    if (type == "board") {
      if (exited) break;
      ++boardsBefore;
    }
  }
  EXPECT_LE(boardsBefore, 1) << "only the ticket's creation comes before the end";
  base::json t = b.until(whole, BoardBox::idle);
  EXPECT_EQ(shown(t), (std::vector<std::string>{"you|event|created the ticket", "you|event|assigned this to Ada",
                                                "Ada|event|moved this from Backlog to In Progress", "Ada|run|",
                                                "Ada||Done", "Ada|event|moved this from In Progress to In Review"}));
  EXPECT_EQ(t.value("status", ""), "review");
  EXPECT_EQ(t["thread"][3].value("session", ""), sid);

  // Exit 3 with something on standard error, through codex.
  b.behave("boom", "", 3, "boom\n");
  b.go("boom");
  std::string boom = b.ticket("boom", cody);
  t = b.until(boom, [](const base::json& t) { return BoardBox::idle(t) && t["thread"].size() >= 5; });
  EXPECT_EQ(shown(t)[4], "kiv||The run failed (exit code 3).\n\n```\nboom\n```");
  EXPECT_TRUE(t.value("failed", false));
  auto args = b.argv("boom");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "exec") << "codex's own word first";

  // A kill.
  std::string killed = b.ticket("kill", ada);
  t = b.until(killed, BoardBox::running);
  b.call("DELETE", "/v1/sessions/" + t.value("session", ""));
  t = b.until(killed, BoardBox::idle);
  EXPECT_EQ(shown(t).back(), "Ada|event|moved this from In Progress to In Review");
  EXPECT_EQ(shown(t)[shown(t).size() - 2], "kiv||The run failed (exit code -1).");

  // A reply during a run: the next run answers under its thread.
  b.behave("requeue", std::string(kDone) + "\n");
  std::string requeue = b.ticket("requeue", ada);
  b.until(requeue, BoardBox::running);
  std::string top = b.call("POST", "/v1/board/tickets/" + requeue + "/comments", {{"body", "question"}}, 201)
                        .value("id", "");
  b.call("POST", "/v1/board/tickets/" + requeue + "/comments", {{"body", "and this"}, {"parent", top}}, 201);
  b.go("requeue");
  t = b.until(requeue, [](const base::json& t) {
    int runs = 0;
    for (const auto& c : t["thread"]) runs += c.value("kind", "") == "run";
    return BoardBox::idle(t) && runs == 2;
  });
  const auto& last = t["thread"][t["thread"].size() - 2];
  EXPECT_EQ(last.value("body", ""), "Done");
  EXPECT_EQ(last.value("parent", ""), top);

  wsp.reset();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

// The largest ticket still starts, its prompt cut to one argument; a stop
// in the middle of its run is told by the next start.
TEST(KivdBoard, TheLargestPromptAndAStopMidRun) {
  BoardBox b;
  Daemon d(b.sb, b.sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  base::json big = {{"name", "Big"},
                    {"profile", "claude"},
                    {"instructions", std::string(65536, 'i')},
                    {"memory", std::string(65536, 'm')}};
  std::string bigAgent = b.agent(big);
  base::json comments = base::json::array();
  for (int i = 0; i < 30; ++i) comments.push_back({{"author", "you"}, {"body", std::string(4096, 'a' + i)}});
  std::string large = b.ticket("large", bigAgent, {{"description", std::string(65536, 'd')}, {"comments", comments}});
  base::json t = b.until(large, BoardBox::running);
  auto args = b.argv("large");
  ASSERT_FALSE(args.empty());
  EXPECT_LE(args.back().size(), 131071u);
  EXPECT_TRUE(args.back().ends_with("# What to do\n\nDo the work the ticket asks for. Your final message is posted "
                                    "as your comment on the ticket, so end with the result: what you did and what "
                                    "the reader needs to know.\n"));
  EXPECT_NE(args.back().find(std::string(4096, 'a' + 29)), std::string::npos) << "the newest comment stays";
  EXPECT_TRUE(d.wait_for("prompt cut to 131071 bytes to fit the command line"));
  EXPECT_EQ(d.err().find("-p --output-format"), std::string::npos) << "no command line in the log";

  // SIGTERM in the middle of that run, then a restart.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
  b.go("large");
  Daemon again(b.sb, b.sb.dirs());
  ASSERT_TRUE(again.wait_for("listening on")) << again.err();
  t = b.thread(large);
  EXPECT_EQ(t.value("run", "?"), "");
  EXPECT_TRUE(t.value("failed", false));
  EXPECT_EQ(shown(t).back(), "kiv||The daemon restarted; comment to run it again.");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

// A ticket given on one daemon to the agent of another runs there, and its
// answer comes back with the next exchange of the boards.
TEST(KivdBoard, ATicketRunsOnItsAgentsDaemon) {
  BoardBox a, b;
  Daemon da(a.sb, a.sb.dirs()), db(b.sb, b.sb.dirs());
  ASSERT_TRUE(da.wait_for("listening on")) << da.err();
  ASSERT_TRUE(db.wait_for("listening on")) << db.err();
  auto carry = [](BoardBox& from, BoardBox& to) {
    auto doc = http(from.sb.addr, "GET", "/v1/board/sync?since=-1", token_of(from.sb));
    ASSERT_EQ(doc.status, 200) << doc.body;
    auto r = http(to.sb.addr, "POST", "/v1/board/sync", token_of(to.sb), doc.body);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  std::string bob = b.agent({{"name", "Bob"}, {"profile", "claude"}});
  carry(b, a);
  b.behave("remote", std::string(kDone) + "\n");
  b.go("remote");
  std::string t = a.ticket("remote", bob);
  EXPECT_EQ(a.thread(t).value("run", ""), "queued");
  carry(a, b);
  b.until(t, [](const base::json& t) { return BoardBox::idle(t) && t["thread"].size() >= 5; });
  EXPECT_FALSE(fs::exists(a.runs() / "remote.argv"));
  carry(b, a);
  auto shownA = shown(a.thread(t));
  ASSERT_GE(shownA.size(), 2u);
  EXPECT_EQ(shownA[shownA.size() - 2], "Bob||Done");
  da.signal(SIGTERM);
  db.signal(SIGTERM);
  EXPECT_EQ(da.wait(), 0) << da.err();
  EXPECT_EQ(db.wait(), 0) << db.err();
}

}  // namespace
}  // namespace kiv::testing
