#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/process_state.h"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using kiv::testing::write_script;

const std::string kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

RunResult must_run(RunSpec spec) {
  if (spec.env.empty()) spec.env = {kPath};
  auto r = run(spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

RunResult sh(const std::string& script, RunSpec spec = {}) {
  spec.argv = {"sh", "-c", script};
  return must_run(std::move(spec));
}

using kiv::testing::ends_within;
using kiv::testing::proc_state;

TEST(ProcessEnv, DedupKeepsFirstPositionAndLastValue) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"X=1", "Y=a", "X=2"}, {"X=2", "Y=a"}},
      {{"A=", "A=x=y", "NOEQUALS", "B=1"}, {"A=x=y", "B=1"}},
      {{"PATHX=1", "PATH=2"}, {"PATHX=1", "PATH=2"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedup_env(c.in), c.want);

  std::vector<std::string> env{"PATH=/a", "PATHX=no", "PATH=/b", "EMPTY="};
  EXPECT_EQ(env_get(env, "PATH"), "/b");
  EXPECT_EQ(env_get(env, "EMPTY"), "");
  EXPECT_EQ(env_get(env, "PAT"), std::nullopt);
}

TEST(ProcessEnv, ChildSeesLastEntryOfADuplicatedName) {
  // getenv takes the first of duplicates (dash happens to take the last, so
  // a shell's $X alone would not show the fault).
  auto r = must_run({.argv = {"printenv", "X"}, .env = {kPath, "X=1", "Y=y", "X=2"}});
  EXPECT_EQ(r.out, "2\n");
  auto all = must_run({.argv = {"env"}, .env = {kPath, "X=1", "Y=y", "X=2"}});
  EXPECT_EQ(all.out, kPath + "\nX=2\nY=y\n");
}

TEST(ProcessLookPath, ResolvesOnlyExecutableFilesInAbsoluteEntries) {
  TempDir t;
  fs::create_directories(t.path / "bin");
  fs::create_directories(t.path / "dir" / "prog");
  write_script(t.path / "bin" / "prog", "#!/bin/sh\n");
  write_file(t.path / "plain", "");
  std::string bin = (t.path / "bin").string();
  std::string dir = (t.path / "dir").string();

  struct Case {
    std::string name, path;
    std::optional<std::string> want;  // nullopt: not found
  } cases[] = {
      {"prog", "::" + dir + ":" + bin, bin + "/prog"},  // directory of that name skipped
      {"prog", bin + "/", bin + "/prog"},
      {"prog", "", std::nullopt},
      {"plain", t.path.string(), std::nullopt},  // not executable
      {"./anything", "", "./anything"},            // names with a slash are kept
  };
  for (const auto& c : cases) {
    auto r = look_path(c.name, c.path);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << " in " << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " in " << c.path;
      EXPECT_TRUE(is(r.error(), ErrBadCommand));
      EXPECT_EQ(r.error().message(), "bad command: executable file not found in $PATH: " + c.name);
    }
  }

  // A relative entry would resolve against the current folder: skipped.
  auto cwd = fs::current_path();
  fs::current_path(t.path);
  auto rel = look_path("prog", "bin");
  fs::current_path(cwd);
  EXPECT_FALSE(rel.has_value());
}

TEST(ProcessRun, OutputAndExitStatus) {
  struct Case {
    std::string script;
    bool merge;
    std::string out, err;
    int code, sig;
    std::string words;     // exit_text
    std::string reported;  // with_output of those words and standard error
  } cases[] = {
      {"echo hi; echo oops >&2; exit 3", false, "hi\n", "oops\n", 3, 0, "exit status 3", "exit status 3: oops\n"},
      {"echo a; echo b >&2; echo c", true, "a\nb\nc\n", "", 0, 0, "exit status 0", "exit status 0"},
      {"printf x; kill -TERM $$", false, "x", "", -1, SIGTERM, "signal: 15", "signal: 15"},
      {"cat; echo end", false, "end\n", "", 0, 0, "exit status 0", "exit status 0"},  // stdin is /dev/null
      {"printf ' \\t\\n' >&2; exit 2", false, "", " \t\n", 2, 0, "exit status 2", "exit status 2"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script, {.timeout = 20s, .merge_stderr = c.merge});
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.signal, c.sig) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.ok(), c.code == 0) << c.script;
    EXPECT_EQ(exit_text(r), c.words) << c.script;
    EXPECT_EQ(with_output(exit_text(r), r.err), c.reported) << c.script;
  }
}

TEST(ProcessRun, FindsProgramsThroughTheDaemonsPathWhenEnvHasNone) {
  auto r = run({.argv = {"env"}, .env = {"A=1"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The lookup fell back; the child still got exactly the given environment.
  EXPECT_EQ(r->out, "A=1\n");
}

// A search path that comes later (the daemon's, from a login shell still
// running): programs started by name and the environments handed to children
// wait for it and then use it; a program given by its path does not wait.
TEST(ProcessRun, DeferredSearchPath) {
  TempDir dir("kiv-own-path");
  write_script(dir.path / "only-here", "#!/bin/sh\necho found\n");
  std::promise<std::string> later;
  defer_own_path(later.get_future().share());
  auto by_path = run({.argv = {"/bin/echo", "at once"}, .env = {"A=1"}});
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  EXPECT_EQ(by_path->out, "at once\n");

  auto by_name = std::async(std::launch::async, [] { return run({.argv = {"only-here"}, .env = {"A=1"}}); });
  auto env = std::async(std::launch::async, [] { return environ_list(); });
  later.set_value(dir.path.string());
  auto r = by_name.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "found\n");
  auto list = env.get();
  EXPECT_EQ(std::count(list.begin(), list.end(), "PATH=" + dir.path.string()), 1);
  EXPECT_EQ(own_path(), dir.path.string());

  // An empty answer keeps the process's own PATH.
  std::promise<std::string> none;
  none.set_value("");
  defer_own_path(none.get_future().share());
  EXPECT_EQ(own_path(), std::getenv("PATH"));
}

TEST(ProcessRun, RefusesBadInputBeforeAnythingRuns) {
  TempDir t;
  std::string marker = (t.path / "ran").string();
  std::string touch = "touch " + marker;
  std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    SpawnSpec spec;
    std::string message;
  } cases[] = {
      {"argv",
       {.argv = {"sh", "-c", touch, nul}, .env = {kPath}},
       "bad command: argument contains NUL"},
      {"env",
       {.argv = {"sh", "-c", touch}, .env = {kPath, "X=" + nul}},
       "bad command: environment entry contains NUL"},
      {"dir",
       {.argv = {"sh", "-c", touch}, .env = {kPath}, .dir = "/tmp/" + nul},
       "bad command: folder contains NUL"},
      {"empty argv", {.argv = {}, .env = {kPath}}, "bad command: empty argument list"},
      {"empty program", {.argv = {""}, .env = {kPath}}, "bad command: empty program name"},
      {"not found",
       {.argv = {"kiv-no-such-program"}, .env = {kPath}},
       "bad command: executable file not found in $PATH: kiv-no-such-program"},
      {"tty without session",
       {.argv = {"sh", "-c", touch}, .env = {kPath}, .stdin_fd = 0, .controlling_tty = true},
       "bad command: a controlling terminal needs a session of its own and a terminal on stdin"},
  };
  for (const auto& c : cases) {
    auto p = spawn(c.spec);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(is(p.error(), ErrBadCommand)) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
    if (c.spec.controlling_tty) continue;  // run has no terminal option
    auto r = run({.argv = c.spec.argv, .env = c.spec.env, .dir = c.spec.dir});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(is(r.error(), ErrBadCommand)) << c.name;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRun, ReportsFailuresInTheChildAsErrors) {
  TempDir t;
  auto plain = t.path / "plain";
  write_file(plain, "echo never\n");
  struct Case {
    RunSpec spec;
    std::string message;
  } cases[] = {
      {{.argv = {"true"}, .env = {kPath}, .dir = (t.path / "missing").string()},
       "chdir " + (t.path / "missing").string() + ": No such file or directory"},
      {{.argv = {plain.string()}, .env = {kPath}},
       "exec " + plain.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = run(c.spec);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(is(r.error(), ErrBadCommand));
  }
  auto pwd = must_run({.argv = {"pwd"}, .dir = t.path.string()});
  EXPECT_EQ(pwd.out, t.path.string() + "\n");
}

TEST(ProcessRun, DeliversStdinLargerThanThePipeWhileReadingOutput) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (const std::string& input : {std::string(), std::string("line\n"), big}) {
    auto r = must_run({.argv = {"cat"}, .stdin_data = input, .timeout = 20s});
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
    EXPECT_TRUE(r.ok());
  }
}

TEST(ProcessRun, ChildThatClosesItsInputDoesNotRaiseSigpipeHere) {
  // Were SIGPIPE not absorbed, the write into the closed pipe would end
  // this test binary.
  auto r = sh("exec 0<&-; sleep 0.3; echo done",
              {.stdin_data = std::string(1 << 20, 'x'), .timeout = 20s});
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.code, 0);
}

TEST(ProcessRun, DeadlineKillsTheWholeGroup) {
  auto r = must_run({.argv = {"sleep", "100"}, .timeout = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());

  // The deadline must not come before the shell has started the
  // grandchild and told its pid; a slow machine gets a longer one.
  RunResult g;
  for (auto limit = 100ms; limit <= 6400ms && g.out.empty(); limit *= 2) {
    g = sh("sleep 100 & echo $!; sleep 100", {.timeout = limit});
    EXPECT_TRUE(g.timed_out);
  }
  pid_t grandchild = std::atoi(g.out.c_str());
  ASSERT_GT(grandchild, 1) << g.out;
  EXPECT_TRUE(ends_within(grandchild, 10s));
}

// A stop request is how the daemon's shutdown ends a long outside program:
// it must not wait for the deadline, and what the program started goes too.
TEST(ProcessRun, StopRequestKillsTheWholeGroupAtOnce) {
  TempDir t;
  std::string started = (t.path / "started").string();
  std::stop_source stop;
  std::promise<RunResult> done;
  auto result = done.get_future();
  std::thread runner([&] {
    done.set_value(sh("sleep 1000 & echo $! > " + started + ".tmp; mv " + started + ".tmp " + started +
                          "; sleep 1000",
                      {.timeout = 600s, .stop = stop.get_token()}));
  });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  bool returned = result.wait_for(30s) == std::future_status::ready;
  if (!returned) ::kill(std::atoi(kiv::testing::read_file(started).c_str()), SIGKILL);
  runner.join();
  ASSERT_TRUE(returned);
  auto r = result.get();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  pid_t grandchild = std::atoi(kiv::testing::read_file(started).c_str());
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(ends_within(grandchild, 10s));

  // Already stopped: nothing starts.
  auto never = must_run({.argv = {"sh", "-c", "echo ran"}, .stop = stop.get_token()});
  EXPECT_TRUE(never.cancelled);
  EXPECT_EQ(never.out, "");
}

TEST(ProcessRun, GrandchildHoldingThePipeDoesNotHangTheCaller) {
  TempDir t;
  std::string group_file = (t.path / "group").string();
  std::promise<RunResult> done;
  auto result = done.get_future();
  std::thread runner(
      [&] { done.set_value(sh("echo $$ > " + group_file + "; sleep 1000 & echo started")); });
  // A watchdog, not a measurement: a run that waits for the grandchild
  // would wait 1000 s.
  bool returned = result.wait_for(30s) == std::future_status::ready;
  std::ifstream f(group_file);
  pid_t group = 0;
  f >> group;
  if (group > 1) ::kill(-group, SIGKILL);  // the lingering sleep
  runner.join();
  ASSERT_TRUE(returned);
  auto r = result.get();
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessRun, OutputCap) {
  struct Case {
    std::string script;
    size_t cap;
    bool kill;
    std::string out;
    bool capped;
    int code;
  } cases[] = {
      {"printf 0123456789ABCDEF", 10, false, "0123456789", true, 0},
      {"printf 0123456789", 10, false, "0123456789", false, 0},
      {"printf 0123456789", 10, true, "0123456789", false, 0},
      // Keeps draining past the cap, so the writer never blocks.
      {"head -c 1000000 /dev/zero | tr '\\0' a; echo end", 4, false, "aaaa", true, 0},
      {"yes | tr -d '\\n'", 1000, true, std::string(1000, 'y'), true, -1},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script, {.timeout = 20s, .output_cap = c.cap, .kill_at_cap = c.kill});
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.capped, c.capped) << c.script;
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
  auto e = sh("printf 0123456789 >&2", {.output_cap = 3});
  EXPECT_EQ(e.err, "012");
  EXPECT_TRUE(e.capped);
}

TEST(ProcessRun, OwnGroupOrOwnSession) {
  const std::string script =
      "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pid $pgrp $sid";
  for (Detach d : {Detach::ProcessGroup, Detach::Session}) {
    auto r = sh(script, {.detach = d});
    std::istringstream in(r.out);
    pid_t pid = 0, pgrp = 0, sid = 0;
    in >> pid >> pgrp >> sid;
    ASSERT_GT(pid, 1) << r.out;
    EXPECT_EQ(pgrp, pid);
    if (d == Detach::Session)
      EXPECT_EQ(sid, pid);
    else
      EXPECT_EQ(sid, ::getsid(0));
  }
}

TEST(ProcessRun, ParentDescriptorsAreNotInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  int high = ::fcntl(fd, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  auto r = must_run({.argv = {"ls", "/proc/self/fd"}});
  ::close(fd);
  ::close(high);
  std::istringstream in(r.out);
  std::set<std::string> fds;
  for (std::string s; in >> s;) fds.insert(s);
  // 0, 1, 2 and the folder ls itself opened.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << r.out;
}

TEST(ProcessRun, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // A shell keeps a signal that was ignored when it started, so only a
  // reset in the child lets SIGINT end it; likewise a blocked SIGUSR1.
  struct sigaction ign {
  }, old_int{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto a = sh("kill -INT $$; echo survived", {.timeout = 20s});
  auto b = sh("kill -USR1 $$; echo survived", {.timeout = 20s});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(a.signal, SIGINT) << a.out;
  EXPECT_EQ(b.signal, SIGUSR1) << b.out;
}

TEST(ProcessHandle, SignalsOnlyUntilReaped) {
  auto p = spawn({.argv = {"sleep", "100"}, .env = {kPath}});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Process& proc = **p;
  EXPECT_EQ(proc.try_wait(), std::nullopt);
  EXPECT_FALSE(proc.reaped());

  // Two waiters while a third thread signals: all see the same end.
  int sig1 = 0, sig2 = 0, code1 = 0, code2 = 0;
  std::thread w1([&] { code1 = proc.wait(&sig1); });
  std::thread w2([&] { code2 = proc.wait(&sig2); });
  EXPECT_TRUE(proc.signal_group(SIGTERM));
  w1.join();
  w2.join();
  EXPECT_EQ(code1, -1);
  EXPECT_EQ(sig1, SIGTERM);
  EXPECT_EQ(code2, -1);
  EXPECT_EQ(sig2, SIGTERM);

  EXPECT_TRUE(proc.reaped());
  EXPECT_FALSE(proc.signal_group(SIGKILL));
  EXPECT_FALSE(proc.signal(SIGKILL));
  int sig = 0;
  EXPECT_EQ(proc.try_wait(&sig), -1);
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_EQ(proc.wait(), -1);
}

TEST(ProcessHandle, TryWaitReapsAnEndedChild) {
  auto p = spawn({.argv = {"sh", "-c", "exit 7"}, .env = {kPath}});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto until = std::chrono::steady_clock::now() + 10s;
  std::optional<int> code;
  while (!(code = (*p)->try_wait()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(code, 7);
  EXPECT_TRUE((*p)->reaped());
  EXPECT_FALSE((*p)->signal_group(SIGKILL));
}

TEST(ProcessHandle, TerminalBecomesTheControllingTerminalOfTheSession) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Fields 6, 7 and 8 of stat: session, terminal, foreground group.
  auto p = spawn({.argv = {"sh", "-c",
                           "read -r pid comm state ppid pgrp sid tty tpgid rest < /proc/$$/stat;"
                           " echo \"$pid $sid $tty $tpgid\""},
                  .env = {kPath},
                  .stdin_fd = slave,
                  .stdout_fd = slave,
                  .stderr_fd = slave,
                  .detach = Detach::Session,
                  .controlling_tty = true});
  ::close(slave);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::string out;
  char buf[256];
  for (;;) {  // a pty master reads EIO once the last slave is closed
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  EXPECT_EQ((*p)->wait(), 0);
  ::close(master);
  std::istringstream in(out);
  long pid = 0, sid = 0, tty = 0, tpgid = 0;
  in >> pid >> sid >> tty >> tpgid;
  EXPECT_EQ(pid, (*p)->pid()) << out;
  EXPECT_EQ(sid, pid);
  EXPECT_NE(tty, 0);
  EXPECT_EQ(tpgid, pid);
}

}  // namespace
}  // namespace kiv::base

namespace kiv::base {
namespace {

TEST(ProcessRun, DiscardedStderrIsNotKept) {
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  spec.discard_stderr = true;
  auto r = run(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->code, 0);
}

// The daemon raises its own descriptor limit; its children must get the
// limit they would have had without it.
TEST(ProcessRun, ChildrenKeepTheLimitFromBeforeTheRaise) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 512) GTEST_SKIP() << "hard limit too low";
  struct rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  uint64_t raised = raise_fd_limit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised, now.rlim_cur);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  auto r = sh("ulimit -n", {.timeout = 20s});
  EXPECT_EQ(r.out, "256\n");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}


// A caller that knows from the output itself that it has read enough (the
// end of a diff's file list, then a bounded patch) stops the program at
// once, whatever it would go on to do.
TEST(ProcessRun, EnoughStopsTheProgramWhenTheOutputSaysSo) {
  auto r = sh("echo first; echo marker; sleep 1000 & wait",
              {.timeout = 600s, .enough = [](std::string_view out) { return out.find("marker\n") != out.npos; }});
  EXPECT_TRUE(r.capped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "first\nmarker\n");

  auto never = sh("echo all", {.timeout = 20s, .enough = [](std::string_view) { return false; }});
  EXPECT_FALSE(never.capped);
  EXPECT_TRUE(never.ok());
  EXPECT_EQ(never.out, "all\n");
}

// Runs a scenario that changes the whole process (the runner's state, a
// seccomp filter) in a child process of its own; its text says what went
// wrong, empty when nothing did.
void expect_clean_in_child(const std::function<std::string()>& scenario) {
  EXPECT_EXIT(
      {
        std::string why = scenario();
        std::fprintf(stderr, "%s", why.empty() ? "clean" : why.c_str());
        std::fflush(stderr);
        ::_exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "clean");
}

// The daemon's shutdown ends every outside program it started for its work,
// with everything those started, even when they ignore SIGTERM, and nothing
// starts after it. It closes the runner for the whole process, so it runs in
// a child process of its own.
TEST(ProcessRun, KillChildrenEndsEveryRunAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = []() -> std::string {
    TempDir t;
    std::string started = (t.path / "started").string();
    std::string marker = (t.path / "marker").string();
    std::promise<RunResult> done;
    auto result = done.get_future();
    std::thread runner([&] {
      done.set_value(sh("trap '' TERM; sleep 1000 & echo $! > " + started + ".tmp; mv " + started + ".tmp " +
                            started + "; wait",
                        {.timeout = 600s}));
    });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    size_t killed = kill_children();
    bool returned = result.wait_for(30s) == std::future_status::ready;
    pid_t grandchild = std::atoi(kiv::testing::read_file(started).c_str());
    if (!returned && grandchild > 1) ::kill(grandchild, SIGKILL);
    runner.join();
    if (killed != 1) return "killed " + std::to_string(killed) + " groups";
    if (!returned) return "the run did not end";
    auto r = result.get();
    if (!r.cancelled || r.signal != SIGKILL || r.ok()) return "the run was not reported as killed";
    if (grandchild <= 1 || !ends_within(grandchild, 10s)) return "the grandchild still runs";
    auto never = sh("touch " + marker, {.timeout = 20s});
    if (!never.cancelled || fs::exists(marker)) return "a run started after the kill";
    return "";
  };
  expect_clean_in_child(scenario);
}

// A process keeps the handles of children long after their end (a session's
// record keeps its program's), so the reap must let go of the pidfd: a
// daemon that ran thousands of sessions must not hold thousands of them.
TEST(ProcessHandle, ReapedChildrenKeepNoDescriptor) {
  auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const size_t before = open_fds();
  std::vector<std::unique_ptr<Process>> kept;
  for (int i = 0; i < 50; ++i) {
    auto p = spawn({.argv = {"true"}, .env = {kPath}});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ((*p)->wait(), 0);
    kept.push_back(std::move(*p));
  }
  EXPECT_EQ(open_fds(), before);
}

// A poller holds the exit descriptor while another thread reaps: the number
// must still name the pidfd (not a descriptor opened meanwhile under a reused
// number) until the poller lets go.
TEST(ProcessHandle, ExitDescriptorOutlivesTheReapWhileHeld) {
  auto p = spawn({.argv = {"sleep", "100"}, .env = {kPath}});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Process& proc = **p;
  auto held = proc.exit_fd();
  ASSERT_TRUE(held);
  const int fd = held->get();
  std::thread reaper([&] { proc.wait(); });
  proc.signal_group(SIGKILL);
  reaper.join();
  EXPECT_EQ(proc.exit_fd(), nullptr);
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  EXPECT_TRUE(pfd.revents & POLLIN);
  EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(), "anon_inode:[pidfd]");
  held.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the last holder's release closes it";
}

// A helper dies with the process that started it, however that process
// ends (here a kill -9); a user's program started to outlive it keeps
// running. The starter is a child of the test that is killed once both run.
TEST(ProcessSpawn, HelpersDieWithTheirParentAndUsersProgramsDoNot) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    auto helper = spawn({.argv = {"sleep", "300"}, .env = {kPath}});
    auto own = spawn({.argv = {"sleep", "300"}, .env = {kPath}, .outlives_daemon = true});
    pid_t pids[2] = {helper ? (*helper)->pid() : 0, own ? (*own)->pid() : 0};
    [[maybe_unused]] ssize_t n = ::write(report[1], pids, sizeof pids);
    for (;;) ::pause();  // until the test kills it
  }
  ::close(report[1]);
  pid_t pids[2] = {0, 0};
  ssize_t got = ::read(report[0], pids, sizeof pids);
  ::close(report[0]);
  ::kill(starter, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(starter, &st, 0), starter);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids));
  ASSERT_GT(pids[0], 1);
  ASSERT_GT(pids[1], 1);
  // Both were orphaned by the time the starter could be reaped; only the
  // helper was sent a signal then.
  bool helper_ended = ends_within(pids[0], 30s);
  char own_state = proc_state(pids[1]);
  ::kill(pids[0], SIGKILL);
  ::kill(pids[1], SIGKILL);
  EXPECT_TRUE(helper_ended) << "the helper outlived its parent";
  EXPECT_TRUE(own_state != 0 && own_state != 'Z' && own_state != 'X') << "the user's program was ended";
}

// Refuses close_range with ENOSYS, as an old kernel or a container's filter
// does, for this process and the children it starts.
bool refuse_close_range() {
#if defined(__x86_64__)
  constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return false;
  return ::close_range(1 << 20, 1 << 20, 0) < 0 && errno == ENOSYS;
}

// Without close_range the child must still close every inherited descriptor,
// wherever its number lies: at the top of the limit, or above a limit that
// was lowered after it was opened. The filter stays on the process, so the
// cases run in a child process of the test.
TEST(ProcessRun, InheritedDescriptorsCloseWithoutCloseRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = []() -> std::string {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 256) return "soft limit below 256";
    if (!refuse_close_range()) return "cannot refuse close_range";
    struct Case {
      const char* name;
      rlim_t lowered_to;  // 0: the limit stays
    } cases[] = {{"at the top of the limit", 0}, {"above a lowered limit", 64}};
    std::string why;
    for (const Case& c : cases) {
      int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
      int high = ::fcntl(fd, F_DUPFD, static_cast<int>(rl.rlim_cur) - 1);
      ::close(fd);
      if (high != static_cast<int>(rl.rlim_cur) - 1) return "cannot open descriptor " + std::to_string(high);
      struct rlimit lowered = rl;
      if (c.lowered_to != 0) lowered.rlim_cur = c.lowered_to;
      ::setrlimit(RLIMIT_NOFILE, &lowered);
      auto r = run({.argv = {"ls", "/proc/self/fd"}, .env = {kPath}, .timeout = 60s});
      ::setrlimit(RLIMIT_NOFILE, &rl);
      ::close(high);
      if (!r) return std::string(c.name) + ": " + r.error().message();
      std::istringstream in(r->out);
      std::set<std::string> fds;
      for (std::string s; in >> s;) fds.insert(s);
      if (fds != std::set<std::string>{"0", "1", "2", "3"}) why += std::string(c.name) + ": the child had " + r->out;
    }
    return why;
  };
  expect_clean_in_child(scenario);
}

}  // namespace
}  // namespace kiv::base
