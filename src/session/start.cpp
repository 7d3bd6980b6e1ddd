// Starting and ending sessions: Create, the waiter, Kill and Remove.
#include "session/start.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "eventlog/types.h"
#include "session/cmdline.h"
#include "session/env.h"
#include "session/git.h"
#include "session/headless.h"
#include "session/input_queue.h"
#include "session/output.h"
#include "session/profile.h"
#include "session/pty.h"
#include "session/session.h"
#include "session/worktree.h"

namespace kiv::session {

using base::Result;
using base::Status;

namespace {

// The command line as the log shows it: the prompt and a teammate's command
// never enter the log.
Args displayedArgv(const Args& cmd, const CreateReq& req) {
  if (!req.lead.empty()) return {"sh", "-c", "<teammate>"};
  Args shown = cmd;
  if (!req.Prompt.empty() && !shown.empty()) shown.back() = "<prompt>";
  // The MCP arguments of a board run stand just before the last two.
  const size_t extra = req.ExtraArgs.size();
  if (req.Mode == kHeadless && extra && shown.size() >= extra + 2) {
    auto end = shown.end() - 2;
    shown.erase(end - static_cast<ptrdiff_t>(extra), end);
    shown.insert(shown.end() - 2, "<mcp>");
  }
  return shown;
}

// Removes a worktree made for a start unless the start got through.
struct WorktreeUndo {
  std::optional<Worktree> made;
  ~WorktreeUndo() {
    if (made) dropWorktree(*made);
  }
};

// Drops a lead's team again unless its start got through.
struct TeamUndo {
  Manager* m = nullptr;
  std::string lead;
  ~TeamUndo() {
    if (m) m->endTeam(lead);
  }
};

}  // namespace

Result<Info> Manager::Create(CreateReq req) {
  if (!req.Cwd.starts_with('/') || !base::is_dir(req.Cwd))
    return base::fail(ErrBadRequest, "cwd must be an existing absolute directory");
  if (req.Mode.empty()) req.Mode = std::string(kInteractive);
  if (req.Mode != kInteractive && req.Mode != kHeadless)
    return base::fail(ErrBadRequest, "mode must be interactive or headless");
  if (auto st = CheckIssue(req.Issue); !st) return std::unexpected(st.error());

  std::unique_lock plock(pmu);
  auto prof = resolveProfile(req.Profile, req.Provider);
  if (!prof) return std::unexpected(prof.error());
  const std::string& provider = prof->Provider;
  if (req.Issue && req.Prompt.empty() && provider != "shell") req.Prompt = req.Task;
  if (provider == "shell" && (!req.Model.empty() || !req.Permission.empty()))
    return base::fail(ErrBadRequest, "a shell has no model or permission mode");

  if (req.Teams && (provider != "claude" || req.Mode != kInteractive || req.Failover))
    return base::fail(ErrBadRequest, "an agent team needs Claude Code, interactive, without failover");

  ArgvReq ar;
  ar.provider = provider;
  ar.mode = req.Mode;
  ar.prompt = req.Prompt;
  ar.ask_permissions = req.AskPermissions;
  ar.permission = req.Permission;
  ar.model = req.Model;
  ar.teams = req.Teams;
  ar.own = req.argv;
  ar.extra = req.ExtraArgs;
  auto cmd = sessionArgv(ar, shellEnv());
  if (!cmd) return std::unexpected(cmd.error());

  int cols = req.Cols, rows = req.Rows;
  if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) cols = 80, rows = 24;
  std::string title = req.Title.empty() ? provider : req.Title;
  std::string id = NewID();

  // Declared after the profile lock, so a made worktree is undone before the
  // lock is released.
  WorktreeUndo undo;
  std::optional<Worktree> wt = req.InWorktree;
  std::string folder = req.Cwd;
  bool madeWorktree = false;
  if (req.Worktree && !req.InWorktree) {
    auto nw = addWorktree(req.Cwd, id);
    if (!nw) return std::unexpected(nw.error());
    wt = nw->wt;
    folder = nw->folder;
    undo.made = nw->wt;
    madeWorktree = true;
  }
  std::string baseCommit = !req.from.empty() ? req.base : headCommit(folder);

  if (!prof->ConfigDir.empty()) {
    if (auto st = makeDirs(prof->ConfigDir, 0700); !st) return std::unexpected(st.error());
  }
  // The team exists before the lead runs: a lead that calls tmux at once
  // must find it.
  TeamUndo teamUndo;
  if (req.Teams) {
    newTeam(id);
    teamUndo.m = this;
    teamUndo.lead = id;
  }
  Env env = childEnv(folder, *prof);
  if (req.Teams || !req.lead.empty()) {
    auto te = teamEnv(std::move(env), req.lead.empty() ? id : req.lead, req.pane.empty() ? "%0" : req.pane);
    if (!te) return std::unexpected(te.error());
    env = std::move(*te);
  }
  if (req.OhMyZsh) {
    auto oe = ohMyZshEnv(std::move(env), *cmd, provider, *req.OhMyZsh);
    if (!oe) return std::unexpected(oe.error());
    env = std::move(*oe);
  }

  const std::string& program = cmd->front();
  base::SpawnSpec spec;
  spec.argv = *cmd;
  spec.env = std::move(env);
  spec.dir = folder;
  std::shared_ptr<Child> child;
  std::shared_ptr<Pty> pty;
  std::shared_ptr<RunPipes> pipes;
  if (req.Mode == kHeadless) {
    auto piped = startPiped(std::move(spec));
    if (!piped) return base::failf(ErrBadRequest, "start {}: {}", program, piped.error().message());
    child = std::move(piped->child);
    pipes = std::move(piped->pipes);
  } else {
    // The program leads a terminal session of its own on a new terminal, so
    // its pid is its process group id; the daemon keeps the controlling side.
    auto opened = Pty::open(cols, rows);
    if (!opened) return base::failf(ErrBadRequest, "start {}: {}", program, opened.error().message());
    spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = opened->slave.get();
    spec.detach = base::Detach::Session;
    spec.controlling_tty = true;
    spec.outlives_daemon = true;
    auto proc = base::spawn(spec);
    opened->slave.reset();
    if (!proc) {
      opened->master->close();
      return base::failf(ErrBadRequest, "start {}: {}", program, proc.error().message());
    }
    child = std::make_shared<Child>();
    child->proc = std::move(*proc);
    pty = std::move(opened->master);
  }

  auto s = std::make_shared<Session>(this, log, id);
  Info& info = s->info;
  info.ID = id;
  info.Title = title;
  info.Provider = provider;
  info.Profile = prof->ID;
  info.Cwd = folder;
  info.Status = std::string(kRunning);
  info.Pid = child->proc->pid();
  info.Cols = cols;
  info.Rows = rows;
  info.Worktree = wt;
  info.Mode = req.Mode;
  info.Task = req.Task;
  info.Failover = req.Failover;
  info.AskPermissions = req.AskPermissions;
  info.Issue = req.Issue;
  info.Teams = req.Teams;
  info.Board = req.Board;
  info.Model = req.Model;
  info.Permission = req.Permission;
  info.FailoverFrom = req.from;
  info.BaseCommit = baseCommit;
  info.Lead = req.lead;
  s->ptmx = pty;
  s->done = std::make_shared<Latch>();
  s->child = child;
  s->given = oneLine(req.Prompt + "\n" + req.Task);
  auto exited = std::make_shared<Latch>();

  eventlog::Started st;
  st.pid = info.Pid;
  st.argv = displayedArgv(*cmd, req);
  st.cwd = folder;
  st.cols = cols;
  st.rows = rows;
  st.provider = provider;
  st.title = title;
  st.mode = req.Mode;
  st.task = req.Task;
  st.failover = req.Failover;
  st.base_commit = baseCommit;
  st.ask_permissions = req.AskPermissions;
  st.model = req.Model;
  st.permission = req.Permission;
  if (req.Issue) st.issue = issue_json(*req.Issue);
  st.teams = req.Teams;
  st.board = req.Board;
  st.lead = req.lead;
  if (wt && !madeWorktree) st.worktree = worktree_json(*wt);
  std::vector<eventlog::Item> items{eventlog::session_started(st)};
  if (madeWorktree) items.push_back(eventlog::worktree_created(wt->Repo, wt->Path, wt->Branch));
  if (!req.from.empty()) items.push_back(eventlog::failover_completed(req.from));
  if (req.Mode == kHeadless && !req.Board) items.push_back(eventlog::agent_message("user", "prompt", req.Prompt));

  info.CreatedAt = base::now_ms();
  // Nobody else can reach the session yet: no lock needed.
  if (auto ap = s->appendAllLocked(items); !ap) {
    child->proc->signal_group(SIGKILL);
    if (pty) pty->close();
    if (pipes) pipes->close();
    child->proc->wait();
    return std::unexpected(ap.error());
  }
  if (pty) s->input = std::make_shared<InputQueue>(pty, id);

  {
    std::lock_guard lk(mu);
    sessions.emplace(id, s);
  }
  undo.made.reset();
  teamUndo.m = nullptr;

  touchUsage(prof->ID, info.CreatedAt);
  // Taken before the tasks start: a program that ends at once must not have
  // its end announced as the start.
  Info copy = s->Info();
  if (pipes) {
    std::thread([s, pipes, exited] { s->pumpHeadless(pipes, exited); }).detach();
  } else {
    std::thread([s, pty, exited] { s->pumpOutput(pty, exited); }).detach();
  }
  std::thread([this, s, child, exited, pipes] {
    try {
      wait(s, child, exited, pipes);
    } catch (const std::exception& e) {
      base::logf("session {}: wait: {}", s->ID(), e.what());
    }
  }).detach();

  if (OnChange) OnChange(copy);
  s->announced->open();
  return copy;
}

void Manager::wait(std::shared_ptr<Session> s, std::shared_ptr<Child> c, std::shared_ptr<Latch> exited,
                   std::shared_ptr<RunPipes> pipes) {
  std::shared_ptr<Latch> announced, ended;
  {
    std::lock_guard lk(s->mu);
    announced = s->announced;
    ended = s->ended;
  }
  int code = c->proc->wait();
  // The last output may still be on its way through the pump. A headless
  // run's reading ends with its process: a child still holding the pipes is
  // not waited for, so the exit check below sees the whole error tail.
  if (!exited->wait_for(kDrainWait) && pipes) {
    pipes->stop();
    exited->wait();
  }
  s->scanExit(code);

  Info copy;
  std::shared_ptr<InputQueue> in;
  {
    std::lock_guard lk(s->mu);
    if (auto st = s->appendLocked(eventlog::session_exited(code)); !st)
      base::logf("session {}: append exit: {}", s->id, st.error());
    s->info.Status = std::string(kExited);
    s->info.ExitCode = code;
    // Ends the reader even when something else still holds the terminal.
    if (s->ptmx) s->ptmx->close();
    s->ptmx.reset();
    in = std::move(s->input);
    if (s->done) s->done->open();
    copy = s->info;
  }
  // Joins the input writer; the terminal is closed, so it is not waiting.
  if (in) in->stop();

  // The start is announced before the end, whatever the timing.
  announced->wait();
  if (OnChange) OnChange(copy);
  endTeam(s->id);
  // The pump ends once the terminal is closed; after this nothing of the
  // session's tasks touches the manager.
  exited->wait();
  ended->open();
}

std::shared_ptr<Latch> Session::Ended() {
  std::lock_guard lk(mu);
  return done ? ended : nullptr;
}

Status Session::Kill() {
  std::shared_ptr<Child> c;
  std::shared_ptr<Latch> d;
  {
    std::lock_guard lk(mu);
    if (info.Status != kRunning || !child || !done) return std::unexpected(base::make_error(ErrNotRunning));
    c = child;
    d = done;
  }
  c->proc->signal_group(SIGHUP);
  std::thread([c, d] {
    if (!d->wait_for(kKillGrace)) c->proc->signal_group(SIGKILL);
  }).detach();
  return {};
}

Status Manager::Remove(std::string_view id) {
  std::lock_guard lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::unexpected(base::make_error(ErrSessionNotFound));
  std::shared_ptr<Session> s = it->second;
  Info info;
  bool failing = false;
  {
    std::lock_guard slk(s->mu);
    info = s->info;
    failing = s->failing;
  }
  if (info.Status == kRunning || failing) return std::unexpected(base::make_error(ErrNotRunning));

  if (info.Worktree) {
    const std::string path = base::clean_path(info.Worktree->Path);
    bool shared = false;
    for (auto& [other, os] : sessions) {
      if (other == id) continue;
      Info oi = os->Info();
      if (oi.Worktree && base::clean_path(oi.Worktree->Path) == path) {
        shared = true;
        break;
      }
    }
    if (!shared) {
      auto removed = removeWorktreeDir(dataDir, info.Worktree->Path);
      if (!removed) return std::unexpected(removed.error());
      if (*removed) std::ignore = gitRun(info.Worktree->Repo, true, {"worktree", "prune"});
    }
  }
  {
    // Under the session lock, so no lease release of a client that still
    // holds the session can land between the deletion and the mark.
    std::lock_guard slk(s->mu);
    if (auto st = log->Delete(id); !st) return st;
    s->removed = true;
  }
  sessions.erase(it);
  return {};
}

}  // namespace kiv::session
