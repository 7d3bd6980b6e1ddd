#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/utf8.h"

extern char** environ;

namespace kiv::base {

namespace {

// The soft descriptor limit children get; set once by raise_fd_limit
// before any child is started.
std::atomic<bool> g_child_limit_set{false};
struct rlimit g_child_limit {};

// How long reading goes on after the child has exited while something it
// started still holds a pipe.
constexpr auto kExitGrace = std::chrono::milliseconds(200);
// Upper bound of one poll, so that the exit check runs even if a pidfd
// wake-up were missed (and the only exit check when there is no pidfd).
constexpr auto kTickWithPidfd = std::chrono::milliseconds(250);
constexpr auto kTickWithoutPidfd = std::chrono::milliseconds(20);
constexpr size_t kChunk = 64 * 1024;
// Reads at the end of the grace: enough for a full pipe (1 MiB at most).
constexpr int kFinalReads = 16;

Status make_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error("pipe", errno));
  r = Fd(fds[0]);
  w = Fd(fds[1]);
  return {};
}

// The helpers whose handles exist. A helper is added right after its start
// and removed when its Process is destroyed, so every entry is valid while
// the lock is held; a signal through it is safe even after the reap
// (Process forgets its pid then).
struct Registry {
  std::mutex mu;
  std::unordered_set<Process*> live;  // guarded by mu
  bool closed = false;                // guarded by mu: kill_children has run
};

// Never destroyed: a run may still end on some thread while the process
// exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool registry_closed() {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  return reg.closed;
}

void set_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What the child reports through the close-on-exec pipe when it cannot exec.
enum class Stage : int { Detach = 1, Tty, Dup, Chdir, Exec, DeathSignal };
struct ChildReport {
  int stage;
  int err;
};

// Everything the child needs, prepared before it starts so that the child only
// makes async-signal-safe calls and never allocates.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int fds[3];
  int report_fd;
  Detach detach;
  bool controlling_tty;
  int max_fd;  // for the close loop when neither close_range nor /proc is there
  pid_t parent;  // a helper's: the daemon's pid before the start; 0 for the user's programs
  const struct rlimit* fd_limit;  // null: keep the daemon's
  const struct sigaction* dfl;
  const sigset_t* empty_mask;
};

// The code the child runs before its exec, on a stack the sanitizers know
// nothing of: they are kept out of it (the calls themselves stay checked).
#define KIV_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

KIV_CHILD_CODE [[noreturn]] void child_fail(int fd, Stage stage, int err) {
  ChildReport rep{static_cast<int>(stage), err};
  ssize_t n;
  do {
    n = ::write(fd, &rep, sizeof rep);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Closes every descriptor from 3 on except `keep`. Without close_range (an
// old kernel, or a filter that refuses it) the child closes what /proc says
// is open, so that the cost follows the open descriptors, not the limit
// (which the daemon raises high) while the starting thread waits; it counts
// up to the limit only when /proc is missing, or it cannot be read.
KIV_CHILD_CODE void close_inherited(int keep, int max_fd) {
  const bool below = keep == 3 || ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0;
  if (below && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The directory's offset is the descriptor number, so closing the
    // entries already read skips nothing.
    alignas(struct dirent64) char buf[2048];
    ssize_t n;
    while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        int fd = 0;
        const char* c = d->d_name;
        for (; *c >= '0' && *c <= '9' && fd < (1 << 24); ++c) fd = fd * 10 + (*c - '0');
        if (*c != '\0' || c == d->d_name) continue;  // "." and ".."
        if (fd >= 3 && fd != keep && fd != dir) ::close(fd);
      }
    }
    ::close(dir);
    if (n == 0) return;
  }
  for (int fd = 3; fd < max_fd; ++fd)
    if (fd != keep) ::close(fd);
}

KIV_CHILD_CODE [[noreturn]] void child_main(const ChildPlan& p) {
  // Dispositions set to "ignore" survive exec; handlers would be reset
  // anyway, but do both the same way. Errors (SIGKILL, SIGSTOP and the
  // libc-internal signals) are expected and harmless.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, p.dfl, nullptr);

  int report = p.report_fd;
  if (report < 3) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
  }

  // A helper dies with the daemon, a kill -9 included. The kernel sends the
  // signal when the starting thread ends, which waits for the helper, so in
  // effect when the daemon ends; a daemon that ended before this point has
  // already left the child to another parent.
  if (p.parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_fail(report, Stage::DeathSignal, errno);
    if (::getppid() != p.parent) ::_exit(127);
  }

  if (p.detach == Detach::Session) {
    if (::setsid() < 0) child_fail(report, Stage::Detach, errno);
  } else {
    if (::setpgid(0, 0) < 0) child_fail(report, Stage::Detach, errno);
  }

  // Sources below 3 would be overwritten by the dup2 onto 0..2 (and a dup2
  // onto itself would keep close-on-exec), so lift them first.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = p.fds[i];
    if (src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(report, Stage::Dup, errno);
    }
  }
  if (p.controlling_tty) {
    if (::ioctl(src[0], TIOCSCTTY, 0) < 0) child_fail(report, Stage::Tty, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(src[i], i) < 0) child_fail(report, Stage::Dup, errno);
  }

  if (p.dir != nullptr && ::chdir(p.dir) < 0) child_fail(report, Stage::Chdir, errno);
  if (p.fd_limit != nullptr) (void)::setrlimit(RLIMIT_NOFILE, p.fd_limit);

  // Everything inherited except the report pipe, which closes on exec.
  close_inherited(report, p.max_fd);

  ::sigprocmask(SIG_SETMASK, p.empty_mask, nullptr);
  ::execve(p.path, p.argv, p.envp);
  child_fail(report, Stage::Exec, errno);
}

KIV_CHILD_CODE int child_entry(void* plan) { child_main(*static_cast<const ChildPlan*>(plan)); }

// The child shares the daemon's memory until it execs (the calling thread
// waits that long), as posix_spawn does: fork would copy the page tables of
// a large, many-threaded process and make every thread's next write to each
// of its pages a fault, a stall of milliseconds for the terminals' readers
// at every git or shell start. The child runs on a stack of its own and
// makes only the calls above, none of which allocates or takes a lock.
// The stack is mapped with an inaccessible page below it: an overflow in
// the child faults there instead of overwriting the daemon's memory.
constexpr size_t kChildStack = 64 * 1024;

Result<pid_t> start_child(ChildPlan& plan) {
  const size_t guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = guard + kChildStack;
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return fail(sys_error("map the child's stack", errno));
  char* base = static_cast<char*>(map);
  if (::mprotect(base, guard, PROT_NONE) != 0) {
    int err = errno;
    ::munmap(map, size);
    return fail(sys_error("guard the child's stack", err));
  }
  // The stack grows down from its end, which clone wants aligned (a page
  // boundary is). The calling thread is suspended until the child's exec
  // or exit, so the stack is free again when clone returns.
  pid_t pid = ::clone(child_entry, base + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int err = errno;
  ::munmap(map, size);
  if (pid < 0) return fail(sys_error("clone", err));
  return pid;
}

Error child_error(const ChildReport& rep, const SpawnSpec& spec, const std::string& path) {
  switch (static_cast<Stage>(rep.stage)) {
    case Stage::Detach:
      return sys_error(spec.detach == Detach::Session ? "setsid" : "setpgid", rep.err);
    case Stage::Tty:
      return sys_error("set controlling terminal", rep.err);
    case Stage::Dup:
      return sys_error("dup2", rep.err);
    case Stage::Chdir:
      return sys_error("chdir " + spec.dir, rep.err);
    case Stage::DeathSignal:
      return sys_error("set the parent-death signal", rep.err);
    case Stage::Exec:
      break;
  }
  return sys_error("exec " + path, rep.err);
}

void reap_blocking(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// A write that turns a closed reader into EPIPE instead of a SIGPIPE for the
// whole daemon: the signal is blocked for this thread and a SIGPIPE raised by
// this write is consumed before the mask is restored.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string_view, size_t> index;
  out.reserve(env.size());
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    auto it = index.find(name);
    if (it != index.end()) {
      // The key views the input, which outlives the map.
      out[it->second] = e;
    } else {
      index.emplace(name, out.size());
      out.push_back(e);
    }
  }
  return out;
}

std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& e = *it;
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

namespace {
std::mutex g_own_path_mu;
std::shared_future<std::string> g_own_path;  // guarded by g_own_path_mu

// The deferred search path, waiting for it; empty when none was deferred.
std::string deferred_path() {
  std::shared_future<std::string> f;
  {
    std::lock_guard lk(g_own_path_mu);
    f = g_own_path;
  }
  return f.valid() ? f.get() : std::string();
}
}  // namespace

void defer_own_path(std::shared_future<std::string> path) {
  std::lock_guard lk(g_own_path_mu);
  g_own_path = std::move(path);
}

std::string own_path() {
  if (std::string p = deferred_path(); !p.empty()) return p;
  const char* own = std::getenv("PATH");
  return own ? own : "";
}

std::vector<std::string> environ_list() {
  std::vector<std::string> out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  if (std::string p = deferred_path(); !p.empty()) {
    std::erase_if(out, [](const std::string& e) { return e.starts_with("PATH="); });
    out.push_back("PATH=" + p);
  }
  return out;
}

std::string exit_text(const RunResult& r) {
  if (r.signal != 0) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.code);
}

std::string with_output(std::string_view failure, std::string_view output) {
  std::string out(failure);
  if (!trim(output).empty()) {
    out += ": ";
    out += output;
  }
  return out;
}

Result<std::string> look_path(std::string_view name, std::string_view path_value) {
  if (name.empty()) return fail(ErrBadCommand, "empty program name");
  if (has_nul(name)) return fail(ErrBadCommand, "program name contains NUL");
  if (name.find('/') != std::string_view::npos) return std::string(name);
  size_t pos = 0;
  while (pos <= path_value.size()) {
    size_t colon = path_value.find(':', pos);
    if (colon == std::string_view::npos) colon = path_value.size();
    std::string_view dir = path_value.substr(pos, colon - pos);
    pos = colon + 1;
    // Relative entries ("", ".", "bin") would make the program depend on
    // the current folder of whoever runs the lookup.
    if (dir.empty() || dir.front() != '/') continue;
    std::string cand(dir);
    if (cand.back() != '/') cand += '/';
    cand += name;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
        ::faccessat(AT_FDCWD, cand.c_str(), X_OK, AT_EACCESS) == 0)
      return cand;
  }
  return failf(ErrBadCommand, "executable file not found in $PATH: {}", name);
}

uint64_t raise_fd_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (!g_child_limit_set.load()) {
    g_child_limit = rl;
    g_child_limit_set.store(true);
  }
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit up = rl;
    up.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
  }
  return rl.rlim_cur;
}

Result<std::unique_ptr<Process>> spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return fail(ErrBadCommand, "empty argument list");
  for (const auto& a : spec.argv)
    if (has_nul(a)) return fail(ErrBadCommand, "argument contains NUL");
  for (const auto& e : spec.env)
    if (has_nul(e)) return fail(ErrBadCommand, "environment entry contains NUL");
  if (has_nul(spec.dir)) return fail(ErrBadCommand, "folder contains NUL");
  if (spec.controlling_tty && (spec.detach != Detach::Session || spec.stdin_fd < 0))
    return fail(ErrBadCommand,
                "a controlling terminal needs a session of its own and a terminal on stdin");
  const bool helper = !spec.outlives_daemon;
  if (helper && registry_closed())
    return fail_plain("start " + spec.argv[0] + ": the daemon is shutting down");

  std::vector<std::string> env = dedup_env(spec.env);
  // A path needs no search (nor a wait for a deferred search path).
  std::string path_value;
  if (spec.argv[0].find('/') != std::string::npos) {
  } else if (auto p = env_get(env, "PATH")) {
    path_value = *p;
  } else {
    path_value = own_path();
  }
  auto path = look_path(spec.argv[0], path_value);
  if (!path) return fail(path.error());

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd devnull;
  if (spec.stdin_fd < 0 || spec.stdout_fd < 0 || spec.stderr_fd < 0) {
    devnull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return fail(sys_error("open /dev/null", errno));
  }
  Fd report_r, report_w;
  if (auto st = make_pipe(report_r, report_w); !st) return fail(st.error());

  struct rlimit rl {};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);

  ChildPlan plan{};
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  plan.fds[0] = spec.stdin_fd >= 0 ? spec.stdin_fd : devnull.get();
  plan.fds[1] = spec.stdout_fd >= 0 ? spec.stdout_fd : devnull.get();
  plan.fds[2] = spec.stderr_fd >= 0 ? spec.stderr_fd : devnull.get();
  plan.report_fd = report_w.get();
  plan.detach = spec.detach;
  plan.controlling_tty = spec.controlling_tty;
  plan.max_fd = max_fd;
  plan.parent = helper ? ::getpid() : 0;
  plan.fd_limit = g_child_limit_set.load() ? &g_child_limit : nullptr;
  plan.dfl = &dfl;
  plan.empty_mask = &empty;

  // With every signal blocked, no handler of the daemon runs in the child
  // before its dispositions are reset.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  auto started = start_child(plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return fail(started.error());
  const pid_t pid = *started;

  report_w.reset();
  devnull.reset();

  ChildReport rep{};
  size_t got = 0;
  while (got < sizeof rep) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&rep) + got, sizeof rep - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    reap_blocking(pid);
    if (got < sizeof rep) return fail_plain("start " + *path + ": child failed before exec");
    return fail(child_error(rep, spec, *path));
  }

  // The child is ours and unreaped, so its pid cannot have been reused.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage in C++, hence the syscall.)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::unique_ptr<Process> proc(new Process(pid, pidfd));
  if (helper) {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    proc->helper_ = true;
    // The shutdown came between the check above and here.
    if (reg.closed) proc->shutdown_killed_ = proc->signal_group(SIGKILL);
    else reg.live.insert(proc.get());
  }
  return proc;
}

// ---- Process ----

Process::~Process() {
  if (helper_) {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    reg.live.erase(this);
  }
  std::lock_guard lk(mu_);
  if (!reaped_ && !waiting_) reap_locked();
}

bool Process::reap_locked() {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: reaped behind our back (SIGCHLD ignored, or a wait on any
    // child elsewhere). The status is lost; the pid must not be used again.
    reaped_ = true;
    pidfd_.reset();
    code_ = -1;
    sig_ = 0;
    return true;
  }
  if (info.si_pid == 0) return false;
  reaped_ = true;
  // Nobody blocks in waitid on it (reaps happen only without a blocked
  // waiter, or by that waiter); pollers hold their own share.
  pidfd_.reset();
  if (info.si_code == CLD_EXITED) {
    code_ = info.si_status;
    sig_ = 0;
  } else {
    code_ = -1;
    sig_ = info.si_status;
  }
  return true;
}

int Process::result(int* sig) const {
  if (sig != nullptr) *sig = sig_;
  return code_;
}

bool Process::signal_group(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_ || pid_ <= 1) return false;
  return ::kill(-pid_, sig) == 0;
}

bool Process::signal(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_ || pid_ <= 1) return false;
  return ::kill(pid_, sig) == 0;
}

int Process::wait(int* sig) {
  std::unique_lock lk(mu_);
  while (!reaped_) {
    if (waiting_) {
      cv_.wait(lk);
      continue;
    }
    if (reap_locked()) break;
    waiting_ = true;
    const std::shared_ptr<const Fd> fd = pidfd_;
    lk.unlock();
    // Wait for the end without reaping, outside the lock, so that signals
    // can still be sent meanwhile; the reap itself happens under the lock.
    siginfo_t info{};
    int r = -1;
    if (fd) {
      do {
        r = ::waitid(P_PIDFD, static_cast<id_t>(fd->get()), &info, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0 && (!fd || errno == EINVAL)) {
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
    }
    lk.lock();
    waiting_ = false;
    reap_locked();
    cv_.notify_all();
  }
  return result(sig);
}

std::optional<int> Process::try_wait(int* sig) {
  std::unique_lock lk(mu_);
  if (!reaped_ && waiting_) {
    // A blocked waiter reaps as soon as the child has ended; reaping here
    // instead would leave it waiting on a pid that may be reused.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) return std::nullopt;
    cv_.wait(lk, [&] { return reaped_ || !waiting_; });
  }
  if (!reaped_ && !reap_locked()) return std::nullopt;
  return result(sig);
}

bool Process::reaped() {
  std::lock_guard lk(mu_);
  return reaped_;
}

std::shared_ptr<const Fd> Process::exit_fd() {
  std::lock_guard lk(mu_);
  return pidfd_;
}

bool Process::shutdown_killed() const {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  return shutdown_killed_;
}

bool Process::exited() {
  std::lock_guard lk(mu_);
  if (reaped_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

// ---- run ----

size_t kill_children() {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  reg.closed = true;
  size_t n = 0;
  for (Process* p : reg.live) {
    if (!p->signal_group(SIGKILL)) continue;  // reaped already
    p->shutdown_killed_ = true;
    ++n;
  }
  return n;
}

Result<RunResult> run(const RunSpec& spec) {
  if (spec.stop.stop_requested() || registry_closed()) {
    RunResult res;
    res.cancelled = true;
    return res;
  }
  // A stop request wakes the poll below through this descriptor.
  Fd stop_fd;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (spec.stop.stop_possible()) {
    stop_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd) return fail(sys_error("eventfd", errno));
    on_stop.emplace(spec.stop, std::function<void()>([fd = stop_fd.get()] {
                      uint64_t one = 1;
                      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
                    }));
  }
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto st = make_pipe(out_r, out_w); !st) return fail(st.error());
  if (!spec.merge_stderr && !spec.discard_stderr) {
    if (auto st = make_pipe(err_r, err_w); !st) return fail(st.error());
  }
  if (spec.stdin_data) {
    if (auto st = make_pipe(in_r, in_w); !st) return fail(st.error());
  }

  SpawnSpec ss;
  ss.argv = spec.argv;
  ss.env = spec.env;
  ss.dir = spec.dir;
  ss.stdin_fd = in_r.get();
  ss.stdout_fd = out_w.get();
  ss.stderr_fd = spec.merge_stderr ? out_w.get() : spec.discard_stderr ? -1 : err_w.get();
  ss.detach = spec.detach;
  auto spawned = spawn(ss);
  // Our copies of the child's ends must go, or the pipes never reach EOF.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (!spawned) {
    // The shutdown closed the runner between the check above and the start.
    if (registry_closed()) {
      RunResult res;
      res.cancelled = true;
      return res;
    }
    return fail(spawned.error());
  }
  Process& proc = **spawned;
  // Even an exception (from `enough`, or out of memory) ends the child.
  const ReapGuard reap_guard(proc);

  for (Fd* f : {&out_r, &err_r, &in_w})
    if (*f) set_nonblock(f->get());
  const std::string empty;
  const std::string& input = spec.stdin_data ? *spec.stdin_data : empty;
  size_t in_off = 0;
  if (in_w && input.empty()) in_w.reset();

  RunResult res;
  // Killed by the shutdown between its start and its registration.
  res.cancelled = proc.shutdown_killed();
  bool cap_killed = false;
  auto take = [&](std::string& dst, const char* p, size_t n, bool is_out) {
    if (is_out && spec.enough && !cap_killed) {
      dst.append(p, n);  // with no cap: enough decides
      if (spec.enough(dst)) {
        res.capped = true;
        proc.signal_group(SIGKILL);
        cap_killed = true;
      }
      return;
    }
    if (spec.output_cap == 0) {
      dst.append(p, n);
      return;
    }
    size_t room = spec.output_cap > dst.size() ? spec.output_cap - dst.size() : 0;
    if (n <= room) {
      dst.append(p, n);
      return;
    }
    dst.append(p, room);
    res.capped = true;
    if (is_out && spec.kill_at_cap && !cap_killed) {
      proc.signal_group(SIGKILL);
      cap_killed = true;
    }
  };

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::optional<clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = start + spec.timeout;
  std::optional<clock::time_point> grace_end;
  bool killed = res.cancelled;
  // Held for the whole loop: the descriptor stays open until the reap below.
  const std::shared_ptr<const Fd> exit_fd = proc.exit_fd();
  const bool have_pidfd = exit_fd != nullptr;
  std::vector<char> buf(kChunk);

  // One read per wake-up, so that a child that writes without pause cannot
  // keep the loop from its deadline and exit checks.
  auto drain = [&](Fd& fd, std::string& dst, bool is_out) {
    ssize_t n;
    do {
      n = ::read(fd.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      take(dst, buf.data(), static_cast<size_t>(n), is_out);
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
      fd.reset();  // end of file or a read error
    return false;
  };

  for (;;) {
    auto now = clock::now();
    if (!grace_end && proc.exited()) {
      grace_end = now + kExitGrace;
      in_w.reset();
    }
    bool pipes_open = out_r || err_r;
    if (grace_end && pipes_open && now >= *grace_end) {
      // What the child wrote before it exited is already in the pipe; take
      // it even if this thread was descheduled through the grace, but
      // bounded, since a grandchild may still be writing.
      for (int i = 0; i < kFinalReads; ++i) {
        bool got = out_r && drain(out_r, res.out, true);
        got = (err_r && drain(err_r, res.err, false)) || got;
        if (!got) break;
      }
      break;
    }
    if (grace_end && !pipes_open) break;
    if (deadline && !grace_end && !killed && now >= *deadline) {
      proc.signal_group(SIGKILL);
      res.timed_out = true;
      killed = true;
    }
    if (!grace_end && !killed && spec.stop.stop_requested()) {
      proc.signal_group(SIGKILL);
      res.cancelled = true;
      killed = true;
    }

    pollfd pfds[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r) {
      i_out = static_cast<int>(n);
      pfds[n++] = pollfd{out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      i_err = static_cast<int>(n);
      pfds[n++] = pollfd{err_r.get(), POLLIN, 0};
    }
    if (in_w) {
      i_in = static_cast<int>(n);
      pfds[n++] = pollfd{in_w.get(), POLLOUT, 0};
    }
    if (have_pidfd && !grace_end) pfds[n++] = pollfd{exit_fd->get(), POLLIN, 0};
    if (stop_fd && !killed) pfds[n++] = pollfd{stop_fd.get(), POLLIN, 0};

    auto wait_for = std::chrono::duration_cast<std::chrono::milliseconds>(
        have_pidfd ? kTickWithPidfd : kTickWithoutPidfd);
    auto until = [&](clock::time_point t) {
      auto d = std::chrono::ceil<std::chrono::milliseconds>(t - now);
      if (d < wait_for) wait_for = std::max(d, std::chrono::milliseconds(0));
    };
    if (grace_end) until(*grace_end);
    if (deadline && !grace_end && !killed) until(*deadline);

    int r = ::poll(pfds, n, static_cast<int>(wait_for.count()));
    if (r < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // Cannot watch the pipes any more: stop the child rather than hang.
      proc.signal_group(SIGKILL);
      proc.wait();
      return fail(sys_error("poll", err));
    }
    if (r == 0) continue;
    if (i_out >= 0 && pfds[i_out].revents != 0) drain(out_r, res.out, true);
    if (i_err >= 0 && pfds[i_err].revents != 0) drain(err_r, res.err, false);
    if (i_in >= 0 && pfds[i_in].revents != 0 && in_w) {
      size_t len = std::min(kChunk, input.size() - in_off);
      ssize_t w = write_no_sigpipe(in_w.get(), input.data() + in_off, len);
      if (w > 0) {
        in_off += static_cast<size_t>(w);
        if (in_off == input.size()) in_w.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in_w.reset();  // the child closed its input (EPIPE) or it broke
      }
    }
  }

  on_stop.reset();  // before stop_fd closes, which it writes to
  out_r.reset();
  err_r.reset();
  in_w.reset();
  int sig = 0;
  res.code = proc.wait(&sig);
  res.signal = sig;
  // A child that ended by itself just before the shutdown's kill keeps its
  // own result.
  if (sig != 0 && proc.shutdown_killed()) res.cancelled = true;
  return res;
}

}  // namespace kiv::base
