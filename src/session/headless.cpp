// Headless runs: starting them on pipes, reading their output lines into
// events, and keeping the tail of their standard error.
#include "session/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "eventlog/types.h"
#include "provider/limits.h"
#include "provider/output.h"
#include "session/output.h"
#include "session/session.h"

namespace kiv::session {

// When eventfd fails, stop_ tests false and read polls the pipe alone, so stop then has no effect.
RunPipes::RunPipes(base::Fd o, base::Fd e)
    : out(std::move(o)), err(std::move(e)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ssize_t RunPipes::read(int fd, char* buf, size_t n) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int r = ::poll(p, stop_ ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The stop switch is tested before the pipe, so bytes still waiting in the pipe are left
    // unread once the run is stopped.
    if (stop_ && (p[1].revents & POLLIN)) return 0;
    // A hang-up also leads to a read: what the pipe still buffers comes out first, and only then
    // does read return 0.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = ::read(fd, buf, n);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return k;
    }
    if (p[0].revents & POLLNVAL) return -1;
  }
}

// Nothing reads the eventfd back, so its counter stays above zero: one call ends the readers of
// both pipes and each later read.
void RunPipes::stop() {
  uint64_t one = 1;
  if (stop_) std::ignore = ::write(stop_.get(), &one, sizeof one);
}

void RunPipes::close() {
  out.reset();
  err.reset();
}

base::Result<Piped> startPiped(base::SpawnSpec spec) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0) return base::fail(base::sys_error("pipe", errno));
  // The first pair gets its owners before the second pipe2, so a failure there closes both of its
  // ends.
  base::Fd outR(o[0]), outW(o[1]);
  if (::pipe2(e, O_CLOEXEC) != 0) return base::fail(base::sys_error("pipe", errno));
  base::Fd errR(e[0]), errW(e[1]);
  spec.stdin_fd = -1;
  spec.stdout_fd = outW.get();
  spec.stderr_fd = errW.get();
  spec.detach = base::Detach::ProcessGroup;
  spec.controlling_tty = false;
  // A headless run or a chat turn is the user's, as a terminal session is.
  spec.outlives_daemon = true;
  auto proc = base::spawn(spec);
  // The write ends must be closed here before anyone reads: while this process held one, the pipes
  // would never report their end.
  outW.reset();
  errW.reset();
  if (!proc) return std::unexpected(proc.error());
  Piped p;
  p.child = std::make_shared<Child>();
  p.child->proc = std::move(*proc);
  p.pipes = std::make_shared<RunPipes>(std::move(outR), std::move(errR));
  return p;
}

namespace {

// A conversation id safe to put on a command line: it can never be read as
// an option or carry anything but a name.
bool goodThread(std::string_view id) {
  // FullMatch ties the pattern to the whole text, so "-x" fails on its first character and an id
  // of 129 characters is too long.
  static const re2::RE2 re(R"([A-Za-z0-9][A-Za-z0-9._:-]{0,127})");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

}  // namespace

// Standard error gets its own thread because a program blocked on one full pipe would stop writing
// to the other. Standard output is read on the calling thread, which returns only after both have
// ended.
void Session::pumpHeadless(std::shared_ptr<RunPipes> pipes, std::shared_ptr<Latch> exited) {
  std::thread errReader([this, pipes] {
    std::string buf(kErrChunk, '\0');
    for (;;) {
      ssize_t n = pipes->read(pipes->err.get(), buf.data(), buf.size());
      if (n <= 0) break;
      // The lock is taken after the blocking read, so a silent program does not hold up other
      // users of mu.
      std::lock_guard lk(mu);
      errTail.append(buf.data(), static_cast<size_t>(n));
      if (errTail.size() > kErrTail) errTail = std::string(base::tail_utf8(errTail, kErrTail));
    }
  });
  provider::Lines([&](char* b, size_t n) { return pipes->read(pipes->out.get(), b, n); }, kLineMax, true,
                  [this](std::string_view line) { onLine(line); });
  // The join comes before close, since the other thread may still be polling its descriptor.
  errReader.join();
  pipes->close();
  {
    std::lock_guard lk(mu);
    if (!errTail.empty() && info.Status == kRunning) {
      if (auto st = appendLocked(eventlog::agent_message("system", "stderr", errTail)); !st)
        base::logf("session {}: append stderr: {}", id, st.error());
    }
  }
  // Opened last, so a waiter finds the output lines and the standard error tail already handled.
  exited->open();
}

// Parsing, observe and limitHit run without mu; the lock covers only the two stretches that touch
// the session's fields.
void Session::onLine(std::string_view line) {
  std::string provider;
  {
    std::lock_guard lk(mu);
    provider = info.Provider;
  }
  auto [parsed, isJSON] = provider::Parse(provider, line);
  eventlog::Item item = isJSON ? eventlog::agent_message(parsed.Role, parsed.Kind, parsed.Text, line)
                               : eventlog::agent_message("system", "stdout", line);
  session::Info copy;
  {
    std::lock_guard lk(mu);
    const bool running = info.Status == kRunning;
    if (running) {
      if (auto st = appendLocked(std::move(item)); !st) base::logf("session {}: append message: {}", id, st.error());
    }
    // The first acceptable id stays for good. It enters info only after its event was appended, so
    // memory never names a conversation the log failed to take.
    if (!parsed.Thread.empty() && info.Thread.empty() && running) {
      if (!goodThread(parsed.Thread)) {
        if (!badThreadSaid) base::logf("session {}: conversation id {} ignored", id, base::quote(parsed.Thread));
        badThreadSaid = true;
      } else if (appendLocked(eventlog::chat_thread(parsed.Thread))) {
        info.Thread = parsed.Thread;
      }
    }
    if (parsed.Role == "assistant" && !parsed.Text.empty()) {
      msgs.emplace_back(base::tail_utf8(parsed.Text, kMsgTail));
      if (msgs.size() > kMsgsKept) msgs.erase(msgs.begin());
    }
    copy = info;
  }
  m->observe(copy, parsed);
  if (!parsed.IsError) return;
  const int64_t now = m->now();
  provider::Hit hit = provider::Detect(provider, parsed.Text, -1, now);
  // The parsed text is tried first; the raw line may hold limit wording that the parser did not
  // put in Text.
  if (!hit.Hit) hit = provider::Detect(provider, line, -1, now);
  if (hit.Hit) m->limitHit(shared_from_this(), hit);
}

}  // namespace kiv::session
