// Chat turns: a client's headless session continues its agent conversation
// with the next message once the previous run has ended.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "eventlog/types.h"
#include "session/cmdline.h"
#include "session/git.h"
#include "session/headless.h"
#include "session/output.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::session {

// Checks the request against a snapshot of the session, starts the process, records the turn, then
// leaves the child to two threads. The caller gets the session as it stood at the start of the
// turn, not its result.
base::Result<Info> Manager::Message(std::string_view id, std::string_view text, std::string_view model,
                                    std::string_view permission) {
  auto got = Get(id);
  if (!got) return std::unexpected(got.error());
  std::shared_ptr<Session> s = *got;
  if (text.empty() || text.size() > kMaxMessageBytes) return base::fail(ErrBadRequest, "text is required, at most 32 KB");

  // Held until the return, so two messages to one session cannot both find it idle and start two
  // runs.
  std::unique_lock plock(pmu);
  Info cur;
  std::shared_ptr<Latch> prevDone, prevEnded;
  {
    // Only the copy needs the session's lock; the wait and the process start below run without it.
    std::lock_guard lk(s->mu);
    cur = s->info;
    prevDone = s->done;
    prevEnded = s->ended;
  }
  if (cur.Mode != kHeadless || cur.Board) return base::fail(ErrBadRequest, "only a chat session takes messages");
  if (cur.Status == kRunning) return base::fail(ErrBadRequest, "the agent is still working; stop it or wait");
  if (cur.Thread.empty())
    return base::fail(ErrBadRequest, "the CLI gave this session no conversation to continue");

  auto prof = profile(cur.Profile);
  if (!prof) return std::unexpected(prof.error());
  // A permission named for this turn takes the place of the session's wish to be asked.
  const bool ask = cur.AskPermissions && permission.empty();
  auto cmd = chatTurnArgv(prof->Provider, permission, model, text, cur.Thread, ask);
  if (!cmd) return std::unexpected(cmd.error());
  if (!base::is_dir(cur.Cwd)) return base::failf(ErrBadRequest, "the session's folder {} is gone", cur.Cwd);

  // The previous run's waiter still has its last steps (its OnChange among
  // them) to finish; it is past its drain wait, so this is short. Waiting
  // keeps this turn's start from reaching OnChange before that run's end.
  if (prevDone && prevEnded) prevEnded->wait();

  base::SpawnSpec spec;
  spec.argv = *cmd;
  spec.env = childEnv(cur.Cwd, *prof);
  spec.dir = cur.Cwd;
  const std::string program = cmd->front();
  auto piped = startPiped(std::move(spec));
  if (!piped) return base::failf(ErrBadRequest, "start {}: {}", program, piped.error().message());

  Args shown = *cmd;
  // Every headless list ends with the prompt, so this keeps it out of the recorded command; the
  // text itself is stored in the prompt event beside it.
  shown.back() = "<prompt>";
  auto done = std::make_shared<Latch>();
  auto announced = std::make_shared<Latch>();
  auto exited = std::make_shared<Latch>();
  Info copy;
  {
    std::unique_lock lk(s->mu);
    s->done = done;
    s->announced = announced;
    s->ended = std::make_shared<Latch>();
    s->child = piped->child;
    // scanExit matches errTail for limit messages, so the previous run's errors must not remain.
    // given is what echoed compares with, so a limit message quoted in this prompt is not taken
    // for a real one.
    s->errTail.clear();
    s->given = oneLine(std::string(text));
    Info& info = s->info;
    info.Status = std::string(kRunning);
    info.Pid = piped->child->proc->pid();
    info.ExitCode = 0;
    info.Model = std::string(model);
    info.Permission = std::string(permission);
    auto st = s->appendAllLocked({eventlog::agent_message("user", "prompt", text),
                                  eventlog::turn_started(shown, model, permission, info.Pid)});
    if (!st) {
      info.Status = std::string(kExited);
      // No waiter thread will exist for this run, so the latches are opened here; otherwise the
      // next message would wait on ended forever.
      done->open();
      s->ended->open();
      lk.unlock();
      piped->child->proc->signal_group(SIGKILL);
      piped->pipes->close();
      piped->child->proc->wait();
      return std::unexpected(st.error());
    }
    copy = info;
  }
  touchUsage(prof->ID, now());
  // Both threads hold the session by shared pointer. The second also uses the manager, which must
  // outlive it.
  std::thread([s, pipes = piped->pipes, exited] { s->pumpHeadless(pipes, exited); }).detach();
  std::thread([this, s, child = piped->child, exited, pipes = piped->pipes] { wait(s, child, exited, pipes); })
      .detach();
  if (OnChange) OnChange(copy);
  // Opened after OnChange has returned, so that whoever waits on it comes after the report of the
  // start.
  announced->open();
  return copy;
}

}  // namespace kiv::session
