// Outside programs that the daemon runs for requests and for its own work.
// A git that hangs for good (a repository whose index is a fifo does that)
// and ignores SIGTERM must hold neither the cheap routes nor the daemon's
// exit; a program a request waits for gets the shutdown's grace; and none
// outlives the daemon, however the daemon ends.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/kivd/harness.h"
#include "tests/support/files.h"
#include "tests/support/process_state.h"
#include "tests/support/raw_socket.h"

namespace kiv::testing {
namespace {

std::set<pid_t> pids_in(const fs::path& file) {
  std::set<pid_t> out;
  std::ifstream in(file);
  pid_t p = 0;
  while (in >> p)
    if (p > 1) out.insert(p);
  return out;
}

TEST(KivdChildren, HangingGitHoldsNeitherTheCheapRoutesNorTheExit) {
  Sandbox sb;
  const fs::path pids = sb.root / "git.pids";
  // Found first on the login shell's PATH. Only the listing hangs, so that
  // the notes folder's git init at start-up just fails.
  write_script(sb.root / "bin" / "git", "#!/bin/sh\n"
                                        "case \" $* \" in *\" ls-files \"*) ;; *) exit 1 ;; esac\n"
                                        "trap '' TERM\n"
                                        "echo $$ >> '" + pids.string() + "'\n"
                                        "exec sleep 300\n");
  // Debian's /etc/profile sets PATH again for login shells.
  write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  const std::string token = token_of(sb);
  const uint16_t port = static_cast<uint16_t>(std::stoi(sb.addr.substr(sb.addr.rfind(':') + 1)));

  std::vector<std::unique_ptr<RawSocket>> trees;
  for (int i = 0; i < 70; ++i) {
    auto s = std::make_unique<RawSocket>(port);
    ASSERT_TRUE(s->ok());
    ASSERT_TRUE(s->send("GET /v1/fs/tree?root=" + sb.home.string() + " HTTP/1.1\r\nHost: " + sb.addr +
                        "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
    trees.push_back(std::move(s));
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pids_in(pids).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(pids_in(pids).empty()) << "no listing reached git\n" << d.err();

  // The cheap routes answer while the listings still wait for git: every
  // git started so far still hangs (its time limit is ten seconds).
  EXPECT_EQ(http(sb.addr, "GET", "/v1/health", token).status, 200);
  EXPECT_EQ(http(sb.addr, "GET", "/v1/sessions", token).status, 200);
  for (pid_t p : pids_in(pids)) {
    char state = proc_state(p);
    EXPECT_TRUE(state != 0 && state != 'Z' && state != 'X') << "the cheap routes waited for git " << p;
  }

  // The listings still wait for git when the grace runs out (git's limit
  // is longer): the shutdown kills them and says the grace was exceeded.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 1) << d.err();
  std::set<pid_t> started = pids_in(pids);
  for (pid_t p : started) {
    bool ended = ends_within(p, 30s);
    EXPECT_TRUE(ended) << "git " << p << " outlived the daemon";
    if (!ended) ::kill(p, SIGKILL);  // never leave one behind
  }
}

// The fakes in bin/ first on the login PATH: Debian's /etc/profile sets PATH
// again for login shells.
void fakes_first(const Sandbox& sb) {
  write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
}

// Waits for a file that a fake renames into place once it runs; its first
// number, 0 at the deadline.
pid_t wait_for_pid(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::set<pid_t> p = pids_in(file);
  return p.empty() ? 0 : *p.begin();
}

// The shutdown gives requests in progress their grace before it kills the
// outside programs they wait for: a registration whose CLI ends within it
// succeeds, and the daemon ends with status 0; one whose CLI hangs is killed
// when the grace runs out, answers 500, and the daemon ends with status 1.
// That answer was lost when it came a moment after the kill (here a process
// of the CLI's in a session of its own keeps its output open, so reading it
// ends a short while later): the daemon went on with its shutdown and closed
// the connection unanswered.
TEST(KivdShutdown, OutsideProgramsOfRequestsGetTheGrace) {
  struct Case {
    const char* name;
    bool hangs;
    bool lingers;  // leaves a process of its own session holding its output
    int status;
    int exit_code;
  } cases[] = {{"ends by itself", false, false, 200, 0},
               {"hangs", true, false, 500, 1},
               {"hangs and its output stays open", true, true, 500, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const fs::path started = sb.root / "claude.pid", release = sb.root / "release",
                   lingerer = sb.root / "lingerer.pid";
    write_script(sb.root / "bin" / "claude",
                 "#!/bin/sh\n"
                 "[ \"$1 $2\" = \"mcp add\" ] || exit 1\n"
                 "trap '' TERM\n" +
                     (c.lingers ? "setsid sleep 300 & echo $! > " + lingerer.string() + "\n" : std::string()) +
                     "echo $$ > " + started.string() + ".tmp; mv " + started.string() + ".tmp " + started.string() +
                     "\n" +
                     (c.hangs ? "exec sleep 300\n"
                              : "while [ ! -e " + release.string() + " ]; do sleep 0.05; done\n"
                                "echo '{\"mcpServers\":{\"kiv\":{}}}' > \"$HOME/.claude.json\"\n"));
    fakes_first(sb);
    Daemon d(sb, sb.dirs());
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    auto reply = std::async(std::launch::async, [&] {
      return http(sb.addr, "POST", "/v1/profiles/claude/mcp", token_of(sb), R"({"enabled":true})");
    });
    pid_t cli = wait_for_pid(started);
    ASSERT_GT(cli, 1) << "claude mcp add did not start\n" << d.err();

    d.signal(SIGTERM);
    ASSERT_TRUE(d.wait_for("shutting down")) << d.err();
    if (!c.hangs) write_file(release, "");
    HttpReply r = reply.get();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(d.wait(), c.exit_code) << d.err();
    bool ended = ends_within(cli, 30s);
    EXPECT_TRUE(ended) << "claude outlived the daemon";
    if (!ended) ::kill(cli, SIGKILL);
    if (c.lingers)
      for (pid_t p : pids_in(lingerer))
        if (p > 1) ::kill(p, SIGKILL);  // out of the daemon's reach by design
  }
}

// A usage report in progress (started for the first client) is a helper:
// it ends with the daemon, whether the daemon shuts down or is killed.
TEST(KivdShutdown, UsageReportEndsWithTheDaemon) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    Sandbox sb;
    const fs::path started = sb.root / "report.pid";
    write_script(sb.root / "bin" / "agy", "#!/bin/sh\n"
                                          "[ \"$1\" = -p ] || exit 1\n"
                                          "trap '' TERM HUP\n"
                                          "echo $$ > " + started.string() + ".tmp; mv " + started.string() +
                                              ".tmp " + started.string() + "\n"
                                          "exec sleep 300\n");
    fakes_first(sb);
    Daemon d(sb, sb.dirs());
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    pid_t report = 0;
    {
      // Connected until the report runs: a batch starts only while someone watches.
      WsClient ws(sb.addr);
      ASSERT_TRUE(ws.ok());
      ws.send({{"t", "hello"}, {"token", token_of(sb)}, {"client_id", "c"}});
      ASSERT_EQ(ws.read_until("welcome").opcode, 1);
      report = wait_for_pid(started);
    }
    ASSERT_GT(report, 1) << "no usage report started\n" << d.err();

    d.signal(sig);
    EXPECT_EQ(d.wait(), sig == SIGTERM ? 0 : -1) << d.err();
    bool ended = ends_within(report, 30s);
    EXPECT_TRUE(ended) << "the usage report outlived the daemon";
    if (!ended) ::kill(report, SIGKILL);
  }
}

}  // namespace
}  // namespace kiv::testing
