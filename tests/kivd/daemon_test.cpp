// The built kivd from the outside: its command line, its start-up and its
// shutdown, each in a sandbox with its own home, data and notes folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "mcp/client.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

std::string version() {
  Sandbox sb;
  Ran r = run_kivd(sb, {"-version"});
  return r.out.substr(5, r.out.size() - 6);
}

TEST(KivdCommandLine, ExitStatuses) {
  Sandbox sb;
  fs::create_symlink(KIVD_BIN, sb.root / "bin" / "tmux");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix, err_has;
    std::string program = "";
  };
  std::vector<Case> cases = {
      {{"-version"}, 0, "kivd 0.2.0", ""},
      {{"--version=true", "--nosuch"}, 2, "", "flag provided but not defined: -nosuch\nusage:\n"},
      {{"status", "-version"}, 0, "kivd 0.2.0", ""},
      {{"-h"}, 0, "", "usage:\n  kivd [flags]"},
      {{"--nosuch"}, 2, "", "flag provided but not defined: -nosuch\nusage:\n"},
      {{"-addr"}, 2, "", "flag needs an argument: -addr\nusage:"},
      {{"rules"}, 2, "", "usage:\n"},
      {{"rules", "generate"}, 2, "", "usage:\n"},
      {{"rules", "generate", "repo", "--force"}, 2, "", "usage:\n"},
      // Without input the MCP server ends at once, cleanly.
      {{"mcp"}, 0, "", ""},
      // A symbolic link named tmux is the shim, whatever its target.
      {{"-V"}, 0, "tmux 3.4\n", "", (sb.root / "bin" / "tmux").string()},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += " " + a;
    SCOPED_TRACE(c.program + joined);
    Ran r = run_kivd(sb, c.args, c.program);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(sb.home / ".kiv")) << "nothing may touch the default data directory";
}

TEST(KivdStartup, RefusesNonLoopbackAddressesBeforeMakingTheDataDirectory) {
  Sandbox sb;
  // Not the default port: were the refusal broken, the daemon would listen on
  // every interface, and it must not take the user's own port meanwhile.
  const std::string port = std::to_string(free_port());
  for (std::string addr : {"0.0.0.0:" + port, ":" + port, "127.0.0.2:" + port, "[::]:" + port}) {
    SCOPED_TRACE(addr);
    Ran r = run_kivd(sb, {"-addr", addr, "-data-dir", sb.data.string(), "-notes-dir",
                          sb.notes.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("refusing to listen on non-loopback address \"" + addr + "\""),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(sb.data));
    EXPECT_FALSE(fs::exists(sb.notes));
  }
}

TEST(KivdStartup, TokenFileAndHealth) {
  Sandbox sb;
  std::string first;
  {
    Daemon d(sb, sb.dirs());
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    EXPECT_NE(d.err().find("kivd " + version() + " listening on " + sb.addr + ", data in " +
                           sb.data.string() + ", notes in " + sb.notes.string() + "\n"),
              std::string::npos)
        << d.err();
    std::string raw = read_file(sb.data / "daemon.token");
    ASSERT_EQ(raw.size(), 65u);
    EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(raw.back(), '\n');
    struct stat st{};
    ASSERT_EQ(::stat((sb.data / "daemon.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(sb.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((sb.data / "events.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first = raw;

    auto health = http(sb.addr, "GET", "/v1/health", token_of(sb));
    EXPECT_EQ(health.status, 200) << health.body;
    auto doc = base::parse_first_value(health.body);
    ASSERT_TRUE(doc) << health.body;
    EXPECT_EQ((*doc)["data_dir"], sb.data.string());
    EXPECT_EQ((*doc)["notes_dir"], sb.notes.string());
    EXPECT_EQ((*doc)["version"], version());
    EXPECT_EQ(http(sb.addr, "GET", "/v1/health", "").status, 401);
    EXPECT_EQ(http(sb.addr, "GET", "/v1/health", std::string(64, '0')).status, 401);

    // The client of the commands reaches the same daemon with the file's token.
    base::json reply;
    auto st2 = mcp::NewClient(sb.addr, sb.data.string()).Do("GET", "/v1/health", nullptr, &reply);
    EXPECT_TRUE(st2) << st2.error().message();

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
    EXPECT_NE(d.err().find("shutting down"), std::string::npos);
  }
  Daemon again(sb, sb.dirs());
  ASSERT_TRUE(again.wait_for("listening on")) << again.err();
  EXPECT_EQ(read_file(sb.data / "daemon.token"), first) << "the token is kept across restarts";
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

TEST(KivdStartup, DamagedTokenStopsStartup) {
  Sandbox sb;
  fs::create_directories(sb.data);
  std::ofstream(sb.data / "daemon.token") << std::string(20, 'a') << "\n";
  Ran r = run_kivd(sb, sb.dirs());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find((sb.data / "daemon.token").string() +
                       " is damaged (20 characters): delete it and start kivd again to get a "
                       "new token"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(sb.data / "events.db"));
  EXPECT_EQ(read_file(sb.data / "daemon.token"), std::string(20, 'a') + "\n");
}

// Two daemons on one data directory would each replay the other's running
// sessions as interrupted and write into one event log.
TEST(KivdStartup, SecondDaemonOnTheSameDataDirectoryIsRefused) {
  Sandbox sb;
  Daemon first(sb, sb.dirs());
  ASSERT_TRUE(first.wait_for("listening on")) << first.err();
  // The first daemon's checkpoints touch events.db at any time, so its
  // time-stamp says nothing about the second; the second must stop at the
  // lock, before any database is opened.
  std::string other = "127.0.0.1:" + std::to_string(free_port());
  Ran r = run_kivd(sb, {"-addr", other, "-data-dir", sb.data.string(), "-notes-dir",
                        sb.notes.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another kivd is already running"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("events.db"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("index.db"), std::string::npos) << r.err;

  EXPECT_EQ(http(sb.addr, "GET", "/v1/health", token_of(sb)).status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST(KivdStartup, PortInUseEndsWithStatusOne) {
  Sandbox sb;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Ran r = run_kivd(sb, {"-addr", taken, "-data-dir", sb.data.string(), "-notes-dir",
                        sb.notes.string()});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  size_t at = r.err.find("listening on " + taken);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_FALSE(r.err.substr(r.err.find('\n', at) + 1).empty())
      << "the bind error is logged after the listening line";
  EXPECT_EQ(r.err.find("shutting down"), std::string::npos) << r.err;
}

// The session's shell records its background program's pid when it gets to
// run, which the daemon's reply to the start does not wait for.
std::string wait_for_line(const fs::path& p, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string s = read_file(p);
    if ((!s.empty() && s.back() == '\n') || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(10ms);
  }
}

std::string start_shell_session(const Sandbox& sb) {
  base::json req = {{"provider", "shell"}, {"cwd", sb.home.string()}};
  auto created = http(sb.addr, "POST", "/v1/sessions", token_of(sb), req.dump());
  EXPECT_EQ(created.status, 201) << created.body;
  auto info = base::parse_first_value(created.body);
  if (!info || !info->contains("id")) return "";
  return (*info)["id"].get<std::string>();
}

// The login shell's start-up files can be slow: the daemon answers before
// its environment is captured, and a session started meanwhile waits for the
// capture and runs with the captured environment, not a stand-in.
TEST(KivdStartup, ServesWhileTheLoginEnvironmentIsCaptured) {
  Sandbox sb;
  const fs::path gate = sb.root / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The login shell goes on only once the test opens the gate.
  write_script(sb.root / "shell.sh", "#!/bin/sh\nread x < " + gate.string() +
                                         "\nexport KIV_CAPTURED=yes PATH=" + (sb.root / "bin").string() +
                                         ":/usr/bin:/bin\nexec /bin/sh \"$@\"\n");
  write_script(sb.root / "session.sh",
               "#!/bin/sh\nenv > " + (sb.root / "session.env").string() + "\nexec /bin/sh \"$@\"\n");
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  EXPECT_EQ(http(sb.addr, "GET", "/v1/health", token_of(sb)).status, 200);

  std::string id;
  std::thread start([&] { id = start_shell_session(sb); });
  // The gate opens for writing once the shell holds its end; a shell that
  // was not waiting there (the capture already over) never will.
  int fd = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       fd < 0 && std::chrono::steady_clock::now() < deadline;) {
    fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(fd, 0) << "the login shell is not waiting at the gate";
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  start.join();
  ASSERT_FALSE(id.empty()) << d.err();
  std::string env = wait_for_line(sb.root / "session.env");
  EXPECT_NE(env.find("KIV_CAPTURED=yes\n"), std::string::npos) << env;
  EXPECT_EQ(d.err().find("environment capture failed"), std::string::npos) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

// The shutdown leaves sessions alone: a program of the earlier daemon still
// runs when the next one starts (nothing of the daemon's, such as its lock or
// its listening socket, was inherited), and the session comes back
// interrupted.
TEST(KivdShutdown, SessionsOutliveTheDaemonAndComeBackInterrupted) {
  Sandbox sb;
  std::string id;
  {
    Daemon d(sb, sb.dirs());
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    id = start_shell_session(sb);
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(wait_for_line(sb.root / "background.pid").empty());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
    EXPECT_NE(d.err().find("shutting down"), std::string::npos);
  }
  std::string bg = read_file(sb.root / "background.pid");
  ASSERT_FALSE(bg.empty());
  pid_t bg_pid = std::stoi(bg);
  ASSERT_GT(bg_pid, 1);
  ASSERT_EQ(::kill(bg_pid, 0), 0) << "the session's background program must still run";

  Daemon again(sb, sb.dirs());
  ASSERT_TRUE(again.wait_for("listening on")) << again.err();
  auto got = http(sb.addr, "GET", "/v1/sessions/" + id, token_of(sb));
  EXPECT_EQ(got.status, 200) << got.body << again.err();
  auto info = base::parse_first_value(got.body);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["status"], "interrupted");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

// An ended session lets go of every descriptor it held (its program's
// pidfd among them): after many sessions the daemon holds no more than
// after its first.
TEST(KivdSessions, EndedSessionsHoldNoDescriptors) {
  Sandbox sb;
  write_script(sb.root / "session.sh", "#!/bin/sh\nexit 0\n");
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  const std::string token = token_of(sb);
  auto open_fds = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(d.pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  };
  auto sessions = [&](int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(start_shell_session(sb));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (const std::string& id : ids) {
      while (std::chrono::steady_clock::now() < deadline) {
        auto got = base::parse_first_value(http(sb.addr, "GET", "/v1/sessions/" + id, token).body);
        if (got && (*got)["status"] != "running") break;
        std::this_thread::sleep_for(20ms);
      }
    }
  };
  sessions(1);
  const size_t before = open_fds();
  sessions(40);
  // A session's last descriptors go a moment after its end is recorded.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (open_fds() > before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(open_fds(), before + 2) << "from " << before;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

// A client attached to a running session, answering the close handshake as
// a browser does, is told why the connection ends, and the daemon still
// ends with status 0.
TEST(KivdShutdown, AttachedClientGetsTheShutdownClose) {
  Sandbox sb;
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  std::string id = start_shell_session(sb);
  ASSERT_FALSE(id.empty());

  WsClient ws(sb.addr);
  ASSERT_TRUE(ws.ok());
  ws.send({{"t", "hello"}, {"token", token_of(sb)}, {"client_id", "test-client"}});
  ASSERT_EQ(ws.read_until("welcome").opcode, 1);
  ws.send({{"t", "attach"}, {"session_id", id}, {"last_seq", 0}});
  ASSERT_EQ(ws.read_until("caught_up").opcode, 1);

  d.signal(SIGTERM);
  auto close = ws.read_until("never");
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.close_code(), 1001);
  EXPECT_EQ(close.close_reason(), "daemon shutting down");
  EXPECT_EQ(d.wait(), 0) << d.err();
  EXPECT_NE(d.err().find("shutting down"), std::string::npos);
}

TEST(KivdCommandLine, Reindex) {
  Sandbox sb;
  fs::create_directories(sb.notes / "sub");
  fs::create_directories(sb.notes / "attachments");
  std::ofstream(sb.notes / "a.md") << "# A\n\nsee [[b]]\n";
  std::ofstream(sb.notes / "sub" / "b.md") << "# B\n";
  std::ofstream(sb.notes / "attachments" / "x.png") << "not really a png";
  Ran r = run_kivd(sb, {"reindex", "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reindexed 2 notes, 1 attachments from " + sb.notes.string() + "\n");
  EXPECT_TRUE(fs::exists(sb.data / "index.db"));
  EXPECT_FALSE(fs::exists(sb.data / "daemon.token"));
  EXPECT_FALSE(fs::exists(sb.data / "daemon.lock"));
}

// The folder is taken relative to where the command runs (the sandbox's
// home) and cleaned; one line per file, then the error and status 1.
TEST(KivdCommandLine, RulesGenerate) {
  Sandbox sb;
  fs::path repo = sb.home / "repo";
  fs::create_directories(repo / ".kiv");
  std::ofstream(repo / ".kiv" / "rules.md") << "Keep it short.\n";
  std::string claude = (repo / "CLAUDE.md").string(), agents = (repo / "AGENTS.md").string();

  Ran r = run_kivd(sb, {"rules", "generate", "./repo/"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + claude + "\nwrote " + agents + "\n");
  r = run_kivd(sb, {"rules", "generate", repo.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "unchanged " + claude + "\nunchanged " + agents + "\n");

  std::ofstream(repo / "AGENTS.md") << "mine\n";
  std::ofstream(repo / ".kiv" / "rules.md") << "Keep it shorter.\n";
  r = run_kivd(sb, {"rules", "generate", "repo"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("conflict: AGENTS.md not generated by kivd (move the text into .kiv/rules.md, or pass force to "
                       "overwrite)"),
            std::string::npos)
      << r.err;
  r = run_kivd(sb, {"rules", "generate", "--force", "repo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + claude + "\nwrote " + agents + "\n");

  r = run_kivd(sb, {"rules", "generate", "missing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bad request: repo must be an existing absolute directory"), std::string::npos) << r.err;
}

// A damaged events.db stops the start with an error naming the file; a
// damaged index.db is derived data that reindex moves aside and rebuilds.
TEST(KivdStartup, DamagedDatabases) {
  Sandbox sb;
  fs::create_directories(sb.data);
  std::ofstream(sb.data / "events.db") << std::string(4096, 'e');
  Ran r = run_kivd(sb, sb.dirs());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("open " + (sb.data / "events.db").string() + ": sqlite: "), std::string::npos) << r.err;

  fs::create_directories(sb.notes);
  std::ofstream(sb.notes / "a.md") << "# A\n";
  std::ofstream(sb.data / "index.db") << std::string(4096, 'i');
  r = run_kivd(sb, {"reindex", "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reindexed 1 notes, 0 attachments from " + sb.notes.string() + "\n");
  bool aside = false;
  for (auto& e : fs::directory_iterator(sb.data)) aside |= e.path().filename().string().starts_with("index.db.broken-");
  EXPECT_TRUE(aside);
}

// kivd 2>&1 | head -1: once the reader of standard error is gone, the next
// log line raised SIGPIPE and ended the daemon.
TEST(KivdShutdown, LogReaderGoingAwayDoesNotKillTheDaemon) {
  Sandbox sb;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::SpawnSpec spec;
  spec.argv = {KIVD_BIN};
  for (auto& a : sb.dirs()) spec.argv.push_back(a);
  spec.env = sb.env();
  spec.dir = sb.home.string();
  spec.stderr_fd = p[1];
  auto proc = base::spawn(spec);
  ::close(p[1]);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string err;
  char buf[4096];
  while (err.find("listening on") == std::string::npos) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << err;
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  // "shutting down" goes to a pipe without a reader.
  (*proc)->signal(SIGTERM);
  int sig = 0;
  int code = (*proc)->wait(&sig);
  EXPECT_EQ(sig, 0);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kiv::testing
