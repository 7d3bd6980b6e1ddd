// Failover through the built daemon, with a fake claude that behaves by its
// profile's configuration folder: a run under a folder holding a "limit"
// file reports a usage limit that resets that many seconds later and keeps
// running; any other run answers and ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

constexpr const char* kFakeClaude = R"SH(#!/bin/sh
if [ "$2" = "/usage" ]; then exit 1; fi
name=$(basename "$CLAUDE_CONFIG_DIR")
for a in "$@"; do last="$a"; done
printf '%s' "$last" > "$HOME/prompt-$name-$$"
if [ -f "$CLAUDE_CONFIG_DIR/limit" ]; then
  echo 'work in progress' > wip.txt
  echo '{"type":"assistant","message":{"content":"Half done. Should I keep the old API?"}}'
  echo "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"status\":\"rejected\",\"resetsAt\":$(( $(date +%s) + $(cat "$CLAUDE_CONFIG_DIR/limit") ))}}"
  exec sleep 60
fi
echo "{\"type\":\"assistant\",\"message\":{\"content\":\"continued on $name\"}}"
echo '{"type":"result","subtype":"success","result":"ok"}'
)SH";

struct Ev {
  std::string type;
  base::json payload;
};

// A sandbox with the fake claude first on the login shell's PATH, a git
// repository, and a daemon that can be restarted.
class FailoverBox {
 public:
  FailoverBox() {
    write_script(sb.root / "bin" / "claude", kFakeClaude);
    // The login shell's own start-up files set PATH again; the fake comes first.
    write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
    repo = sb.root / "repo";
    fs::create_directories(repo);
    sh("git init -q -b main . && git config user.name t && git config user.email t@t && "
       "echo one > a.txt && git add a.txt && git commit -q -m first");
  }

  void sh(const std::string& cmd) {
    auto r = run_with_env("/bin/sh", {"-c", cmd}, sb.env(), repo.string());
    ASSERT_EQ(r.code, 0) << cmd << ": " << r.err;
  }

  bool start() {
    d.reset();
    d.emplace(sb, sb.dirs());
    return d->wait_for("listening on");
  }
  int stop() {
    d->signal(SIGTERM);
    return d->wait();
  }

  std::string token() { return token_of(sb); }

  // A claude profile of tag group "team"; limitSecs >= 0 makes its runs hit
  // a limit that resets that many seconds later.
  void profile(const std::string& id, int limitSecs) {
    fs::path cfg = sb.root / "cfg" / id;
    fs::create_directories(cfg);
    if (limitSecs >= 0) write_file(cfg / "limit", std::to_string(limitSecs));
    else fs::remove(cfg / "limit");
    base::json p = {{"id", id}, {"provider", "claude"}, {"config_dir", cfg.string()}, {"tag", "team"}};
    auto r = http(sb.addr, "POST", "/v1/profiles", token(), p.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  std::string session(base::json req) {
    req["provider"] = "claude";
    req["mode"] = "headless";
    req["prompt"] = "go";
    if (!req.contains("cwd")) req["cwd"] = sb.home.string();
    auto r = http(sb.addr, "POST", "/v1/sessions", token(), req.dump());
    EXPECT_EQ(r.status, 201) << r.body << d->err();
    auto v = base::parse_first_value(r.body);
    return v ? v->value("id", "") : "";
  }

  base::json info(const std::string& id) {
    auto r = http(sb.addr, "GET", "/v1/sessions/" + id, token());
    auto v = base::parse_first_value(r.body);
    return v ? *v : base::json();
  }

  // The session's events as stored, read beside the daemon.
  std::vector<Ev> events(const std::string& id) {
    std::vector<Ev> out;
    auto db = base::Db::open((sb.data / "events.db").string());
    if (!db) return out;
    auto l = (*db)->lease();
    auto st = l.prepare("SELECT type, payload FROM events WHERE session_id = ? ORDER BY seq");
    if (!st) return out;
    (*st)->bind(1, id);
    std::ignore = (*st)->each([&] {
      auto v = base::parse_json((*st)->col_text(1));
      out.push_back(Ev{(*st)->col_text(0), v ? *v : base::json()});
    });
    return out;
  }
  std::vector<Ev> ofType(const std::string& id, const std::string& type) {
    std::vector<Ev> out;
    for (auto& e : events(id))
      if (e.type == type) out.push_back(e);
    return out;
  }

  // Waits until pred holds; false at the deadline.
  template <class Pred>
  bool until(Pred pred, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool waitEvents(const std::string& id, const std::string& type, size_t n = 1) {
    return until([&] { return ofType(id, type).size() >= n; });
  }
  // The continuation's id once the session has failed over; empty at the deadline.
  std::string waitFailoverTo(const std::string& id) {
    std::string to;
    until([&] { return !(to = info(id).value("failover_to", "")).empty(); });
    return to;
  }
  bool waitExited(const std::string& id) {
    return until([&] { return info(id).value("status", "") == "exited"; });
  }

  // Profile b cools down for secs from now, as a limit hit of its own would
  // have it.
  void coolB(int secs) {
    profile("b", -1);
    auto db = base::Db::open((sb.data / "events.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->lease().exec("UPDATE profiles SET cooldown_until = " +
                                    std::to_string(base::now_ms() + secs * 1000) + " WHERE id = 'b'"));
  }

  // A failover session on profile a, which hits a limit for an hour, that
  // ends up blocked; its id.
  std::string blockedSession() {
    profile("a", 3600);
    std::string id = session({{"profile", "a"}, {"failover", true}, {"title", "Refactor"}});
    EXPECT_TRUE(waitEvents(id, "failover.blocked")) << d->err();
    auto blocked = ofType(id, "failover.blocked");
    if (!blocked.empty()) {
      EXPECT_EQ(blocked[0].payload["reason"], "every profile in tag group \"team\" is cooling down");
      EXPECT_GT(blocked[0].payload.value("retry_at", int64_t{0}), 0);
    }
    return id;
  }

  std::string note(const std::string& id) {
    auto w = ofType(id, "handoff.written");
    return w.empty() ? "" : read_file(sb.notes / w[0].payload.value("path", ""));
  }

  Sandbox sb;
  fs::path repo;
  std::optional<Daemon> d;
};

TEST(KivdFailover, ContinuesOnAnotherProfileInTheSameWorktree) {
  FailoverBox box;
  ASSERT_TRUE(box.start()) << box.d->err();
  box.profile("a", 3600);
  box.profile("b", -1);
  std::optional<WsClient> wsc(std::in_place, box.sb.addr);
  WsClient& ws = *wsc;
  ASSERT_TRUE(ws.ok());
  ws.send({{"t", "hello"}, {"token", box.token()}, {"client_id", "c"}});
  ASSERT_EQ(ws.read_until("welcome").opcode, 1);

  std::string old = box.session({{"profile", "a"},
                                 {"failover", true},
                                 {"worktree", true},
                                 {"cwd", box.repo.string()},
                                 {"title", "Refactor: parser"},
                                 {"task", "split the parser"}});
  ASSERT_FALSE(old.empty());
  const std::string to = box.waitFailoverTo(old);
  ASSERT_FALSE(to.empty()) << box.d->err();

  base::json oi = box.info(old), ni = box.info(to);
  EXPECT_EQ(ni["failover_from"], old);
  EXPECT_EQ(ni["profile"], "b");
  EXPECT_EQ(ni["task"], "split the parser");
  EXPECT_EQ(ni["worktree"], oi["worktree"]);
  EXPECT_EQ(ni["cwd"], oi["cwd"]);

  std::vector<std::string> types;
  for (auto& e : box.events(old)) types.push_back(e.type);
  for (std::string t : {"limit.hit", "handoff.written", "failover.started"})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  auto started = box.ofType(old, "failover.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, base::json({{"from", "a"}, {"session", to}, {"to", "b"}}));
  // The continuation runs in the old worktree, made by nobody new.
  EXPECT_TRUE(box.ofType(to, "worktree.created").empty());
  EXPECT_EQ(box.ofType(to, "failover.completed").size(), 1u);

  // The user hears of it.
  WsClient::Frame f;
  do {
    f = ws.read_until("notify");
    ASSERT_EQ(f.opcode, 1) << box.d->err();
  } while (f.payload.find("\"failover\"") == std::string::npos);
  EXPECT_EQ(f.payload, R"J({"kind":"failover","profile":"b","t":"notify","text":"\"Refactor: parser\" moved from a to b"})J"
                       "\n");

  // The note tells the story; the agent's work is committed on its branch.
  const std::string note = box.note(old);
  EXPECT_NE(note.find("# Handoff: Refactor: parser\n"), std::string::npos) << note;
  EXPECT_NE(note.find("- Half done. Should I keep the old API?\n"), std::string::npos) << note;
  EXPECT_NE(note.find("continued on profile b (claude), session " + to + ".\n"), std::string::npos) << note;
  EXPECT_EQ(note.find("Commit failed"), std::string::npos) << note;
  const std::string wt = oi["worktree"].value("path", "");
  auto log = run_with_env("/usr/bin/git", {"-C", wt, "log", "-1", "--format=%s", "--name-only"}, box.sb.env());
  EXPECT_EQ(log.out, "chore(kiv): handoff before failover\n\nwip.txt\n") << log.err;

  // Its first prompt embeds the note.
  std::string prompt;
  ASSERT_TRUE(box.until([&] {
    for (auto& e : fs::directory_iterator(box.sb.home))
      if (e.path().filename().string().starts_with("prompt-b-")) prompt = read_file(e.path());
    return !prompt.empty();
  }));
  EXPECT_TRUE(prompt.starts_with("You are taking over a task from another coding agent")) << prompt;
  EXPECT_NE(prompt.find("# Handoff: Refactor: parser"), std::string::npos);

  ASSERT_TRUE(box.waitExited(to));
  wsc.reset();  // a client left connected holds the shutdown for its grace
  EXPECT_EQ(box.stop(), 0) << box.d->err();
}

TEST(KivdFailover, BlockedFailoverResumesAfterARestartAtItsRetry) {
  FailoverBox box;
  ASSERT_TRUE(box.start()) << box.d->err();
  box.coolB(6);
  std::string old = box.blockedSession();
  ASSERT_EQ(box.stop(), 0) << box.d->err();
  ASSERT_TRUE(box.ofType(old, "failover.started").empty()) << "continued before the restart";

  ASSERT_TRUE(box.start()) << box.d->err();
  const std::string to = box.waitFailoverTo(old);
  ASSERT_FALSE(to.empty()) << box.d->err();
  EXPECT_EQ(box.info(to)["profile"], "b");
  const std::string note = box.note(old);
  EXPECT_NE(note.find("blocked: every profile in tag group \"team\" is cooling down; retrying at "),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("continued on profile b (claude), session " + to + "."), std::string::npos) << note;
  ASSERT_TRUE(box.waitExited(to));
  EXPECT_EQ(box.stop(), 0) << box.d->err();
}

TEST(KivdFailover, ANoteDeletedBeforeTheRetryBlocksForGood) {
  FailoverBox box;
  ASSERT_TRUE(box.start()) << box.d->err();
  box.coolB(4);
  std::string old = box.blockedSession();
  auto written = box.ofType(old, "handoff.written");
  ASSERT_EQ(written.size(), 1u);
  fs::remove(box.sb.notes / written[0].payload.value("path", ""));
  ASSERT_TRUE(box.waitEvents(old, "failover.blocked", 2)) << box.d->err();
  auto last = box.ofType(old, "failover.blocked").back();
  EXPECT_TRUE(last.payload.value("reason", "").starts_with("reading the handoff note failed: ")) << last.payload;
  EXPECT_EQ(last.payload["retry_at"], 0);
  EXPECT_FALSE(box.info(old).contains("failover_to"));
  EXPECT_EQ(box.stop(), 0) << box.d->err();
}

// A lost "failover.started" once let a restart resume a failover whose
// continuation already ran, starting a second one in the same worktree.
TEST(KivdFailover, ALostStartRecordMakesNoSecondContinuation) {
  FailoverBox box;
  ASSERT_TRUE(box.start()) << box.d->err();
  box.coolB(3);
  {
    auto db = base::Db::open((box.sb.data / "events.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->lease().exec("CREATE TRIGGER no_start BEFORE INSERT ON events "
                                    "WHEN NEW.type = 'failover.started' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  std::string old = box.blockedSession();
  ASSERT_TRUE(box.d->wait_for("session " + old + ": append failover.started: ")) << box.d->err();
  std::string to = box.info(old).value("failover_to", "");
  ASSERT_FALSE(to.empty());
  ASSERT_TRUE(box.waitExited(to));
  ASSERT_EQ(box.stop(), 0) << box.d->err();
  {
    auto db = base::Db::open((box.sb.data / "events.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->lease().exec("DROP TRIGGER no_start"));
  }

  ASSERT_TRUE(box.start()) << box.d->err();
  EXPECT_EQ(box.info(old).value("failover_to", ""), to);
  auto list = http(box.sb.addr, "GET", "/v1/sessions", box.token());
  auto v = base::parse_first_value(list.body);
  ASSERT_TRUE(v);
  int from_old = 0;
  for (auto& s : (*v)["sessions"])
    if (s.value("failover_from", "") == old) ++from_old;
  EXPECT_EQ(from_old, 1) << list.body;
  EXPECT_TRUE(box.ofType(old, "failover.started").empty());
  EXPECT_EQ(box.stop(), 0) << box.d->err();
}

}  // namespace
}  // namespace kiv::testing
