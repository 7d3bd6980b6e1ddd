// The one way this daemon starts outside programs.
//
// Argument list, never a shell unless the command line is itself the input;
// an explicit environment, deduplicated (the last entry of a name wins, since
// execve keeps duplicates and getenv takes the first); a working folder; the
// child in a process group or a session of its own; a deadline at which the
// whole group is killed; an output cap. Pipes are read with poll under the
// deadline, and reading stops once the child has exited and a short grace
// has passed, so a grandchild that keeps a pipe open cannot hang the caller.
//
// A helper (every program started here for the daemon's own work) dies with
// the daemon however the daemon ends: the shutdown kills its group, and the
// kernel kills the helper itself when the daemon is killed. The thread that
// starts a helper must outlive it, since Linux sends that signal when the
// creating thread ends: run and every other starter wait for their helper on
// the thread that started it. The user's own programs (agent sessions,
// headless and board runs) are exempt from both.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace kiv::base {

// Refusals of the runner's input (NUL in an argument, environment entry or
// folder; an empty argument list; a program not found). Callers that take the
// input from a request tag this with their own bad-request sentinel.
inline constexpr Sentinel ErrBadCommand{"bad command"};

// The last entry of each NAME wins; order of first appearance is kept. Entries
// without '=' are dropped.
std::vector<std::string> dedup_env(const std::vector<std::string>& env);
// The value of NAME in an environment list (last entry wins).
std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name);
// The current process's environment as a list, with PATH the deferred search
// path (below) once one was given; it waits for that path.
std::vector<std::string> environ_list();

// A process that learns its own search path only after its threads have
// started (the daemon takes it from the login shell, whose start-up files may
// be slow, while it already serves) hands over the answer to come here
// instead of calling setenv, which is not safe beside other threads' getenv.
// An empty answer keeps the process's own PATH.
void defer_own_path(std::shared_future<std::string> path);
// The search path for programs this process starts by name: the deferred one
// (waiting for it) when it is not empty, else PATH.
std::string own_path();

// Resolves a program name against a PATH value ("a:b:c"). A name containing
// '/' is returned as it is. Empty and relative PATH entries are skipped.
Result<std::string> look_path(std::string_view name, std::string_view path_value);

enum class Detach { ProcessGroup, Session };

// What the child gets before exec. Descriptors given here are dup'ed onto
// 0, 1 and 2 in the child; -1 means /dev/null. Every other descriptor is
// closed in the child. The caller keeps its own copies and closes them.
struct SpawnSpec {
  std::vector<std::string> argv{};  // argv[0] is resolved with PATH from env
  std::vector<std::string> env{};   // deduplicated before exec
  std::string dir{};                // empty: the daemon's own folder
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  Detach detach = Detach::ProcessGroup;
  // With Detach::Session: make stdin_fd (a terminal) the controlling
  // terminal with TIOCSCTTY.
  bool controlling_tty = false;
  // The user's own program (an agent session, a headless or board run): it
  // keeps running when the daemon ends, so it gets no parent-death signal
  // and kill_children leaves it alone. Everything else is a helper.
  bool outlives_daemon = false;
};

// A started child. Signals go to its process group, and only while the child
// is known not to be reaped: after `wait` the pid is forgotten, so a later
// kill can never hit a reused pid.
//
// Thread-safe: `wait` may block on a waiter thread while other threads call
// `signal_group`. Reaping happens only under `mu_`, and a signal is sent only
// under `mu_` while the child is unreaped (alive or a zombie, so its pid and
// group id cannot have been reused). The blocking part of `wait` waits
// without reaping (WNOWAIT) and outside the lock. Lock order: the registry
// of kill_children before `mu_`.
//
// Destroy it after `wait` (or a successful `try_wait`): the destructor reaps
// only a child that has already ended and never blocks, so a child still
// running at that point is left to be reaped by no one.
//
// The pidfd lives as long as what it watches: the reap lets go of it (the
// object may be kept long after, as a session's record is).
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();
  // The child's pid, which is also its process group id. Kept for display
  // after the reap; never used to signal then.
  pid_t pid() const { return pid_; }
  // Sends sig to the child's process group (its own group or session).
  // False when the child was already reaped or the kill failed.
  bool signal_group(int sig);
  // Sends sig to the child alone.
  bool signal(int sig);
  // Blocks until the child ends and reaps it. Returns the exit code, or -1
  // when it ended by a signal (signal number in *sig when given). Several
  // threads may wait; all get the same result.
  int wait(int* sig = nullptr);
  // Non-blocking: reaps when the child has ended. nullopt while it runs.
  std::optional<int> try_wait(int* sig = nullptr);
  bool reaped();
  // Whether the child has ended, without reaping it (a zombie still holds
  // its pid, so the group can still be signalled).
  bool exited();
  // A descriptor that polls readable once the child has ended; null when
  // the kernel has no pidfd or the child was already reaped. Keep the
  // pointer while polling: the descriptor closes when the child is reaped
  // and its last holder lets go, never under a poll that still uses it.
  std::shared_ptr<const Fd> exit_fd();
  // Whether kill_children killed the child.
  bool shutdown_killed() const;

 private:
  friend Result<std::unique_ptr<Process>> spawn(const SpawnSpec&);
  friend size_t kill_children();
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd >= 0 ? std::make_shared<Fd>(pidfd) : nullptr) {}
  // Reaps without blocking when the child has ended; needs mu_.
  bool reap_locked();
  int result(int* sig) const;

  std::mutex mu_;
  std::condition_variable cv_;  // a blocking waiter has finished
  const pid_t pid_;
  std::shared_ptr<Fd> pidfd_;  // guarded by mu_; let go at the reap
  bool helper_ = false;        // in the registry of kill_children until destroyed
  bool shutdown_killed_ = false;  // guarded by the registry's lock
  bool reaped_ = false;   // guarded by mu_
  bool waiting_ = false;  // guarded by mu_: one thread blocks in waitid
  int code_ = -1;         // guarded by mu_, valid once reaped_
  int sig_ = 0;           // guarded by mu_, valid once reaped_
};

// Kills the child's group and reaps it if it is still unreaped when the
// guard goes: a starter that leaves by an exception does not leave its
// helper running, nor end its thread before the helper (whose parent-death
// signal that would fire).
class ReapGuard {
 public:
  explicit ReapGuard(Process& p) : p_(p) {}
  ReapGuard(const ReapGuard&) = delete;
  ReapGuard& operator=(const ReapGuard&) = delete;
  ~ReapGuard() {
    if (p_.reaped()) return;
    p_.signal_group(SIGKILL);
    p_.wait();
  }

 private:
  Process& p_;
};

// Raises this process's soft limit of open descriptors to its hard limit
// (a daemon holds many sockets and terminals); every child started later
// gets the soft limit back that the process had before, since programs
// that size tables by it (or use select) expect the usual figure. Returns
// the new soft limit.
uint64_t raise_fd_limit();

// Starts a child (sharing memory until its exec, as posix_spawn does) with
// signals reset and the mask cleared in the child; an exec failure is
// reported through a close-on-exec pipe as an error here.
Result<std::unique_ptr<Process>> spawn(const SpawnSpec& spec);

struct RunSpec {
  std::vector<std::string> argv{};
  std::vector<std::string> env{};
  std::string dir{};
  std::optional<std::string> stdin_data{};  // nullopt: /dev/null
  Detach detach = Detach::ProcessGroup;
  // Zero: no deadline. At the deadline the whole group gets SIGKILL.
  std::chrono::milliseconds timeout{0};
  // A stop request kills the whole group at once, as the deadline does.
  std::stop_token stop{};
  // Zero: unlimited. Applies to out and err each. Bytes past the cap are
  // dropped and `capped` is set; with kill_at_cap the group is killed as soon
  // as stdout has more to give than fits (output of exactly the cap is
  // complete and not killed).
  size_t output_cap = 0;
  bool kill_at_cap = false;
  // Called with the whole standard output so far after each piece of it
  // arrives; true means the caller has read enough: the group is killed at
  // once and `capped` is set, as at the cap (output still in the pipe is
  // kept). For output whose limit depends on what it says.
  std::function<bool(std::string_view out)> enough{};
  bool merge_stderr = false;  // stderr into the same buffer as stdout
  bool discard_stderr = false;  // stderr to /dev/null (nothing kept in memory)
};

struct RunResult {
  int code = -1;  // exit status, -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  bool cancelled = false;  // killed (or never started) on a stop request or by kill_children
  bool capped = false;  // bytes were dropped at the cap (out or err)
  std::string out;
  std::string err;
  bool ok() const { return code == 0 && !timed_out && !cancelled; }
};

// How a run ended, in words: "signal: 9" when a signal ended it, else
// "exit status N". A run killed at its deadline is the caller's to word.
std::string exit_text(const RunResult& r);
// A failure's text followed by ": " and what the program wrote, as given,
// or the failure's text alone when the program wrote nothing but blanks, so
// that a silent failure does not end in a dangling separator.
std::string with_output(std::string_view failure, std::string_view output);

// Runs a program to its end. Errors only for failures to start; a non-zero
// exit or a time-out is reported in the result. Reading ends when the child
// has exited and its pipes are closed, or a short grace after its exit when
// something it started still holds them; that something is left running.
//
// Every child run starts is registered until it is reaped, so that the
// daemon's shutdown can end them all (kill_children).
Result<RunResult> run(const RunSpec& spec);

// Kills the whole group of every helper (whether started by run or by spawn)
// whose handle still exists and that is not yet reaped, and makes every
// later run end as cancelled and every later spawn of a helper fail, without
// starting anything: once the daemon is shutting down, no outside program it
// started for its own work outlives it, and none starts afresh. Programs
// spawned with outlives_daemon (the sessions', which outlive the daemon by
// design) are left alone. Returns the number of groups signalled.
size_t kill_children();

}  // namespace kiv::base
