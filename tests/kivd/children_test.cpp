// Outside programs that the daemon runs for requests. A git that hangs for
// good (a repository whose index is a fifo does that) and ignores SIGTERM
// must hold neither the cheap routes nor the daemon's exit, and must not
// outlive the daemon.
#include <signal.h>
#include <unistd.h>

#include <fstream>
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

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
  std::set<pid_t> started = pids_in(pids);
  for (pid_t p : started) {
    bool ended = ends_within(p, 30s);
    EXPECT_TRUE(ended) << "git " << p << " outlived the daemon";
    if (!ended) ::kill(p, SIGKILL);  // never leave one behind
  }
}

}  // namespace
}  // namespace kiv::testing
