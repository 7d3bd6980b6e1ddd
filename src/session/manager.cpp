// The session manager's table, the sessions' appends and subscriptions, and
// the start-up replay that rebuilds every session from the event log.
#include <algorithm>
#include <climits>

#include "base/log.h"
#include "eventlog/types.h"
#include "provider/limits.h"
#include "session/tasks.h"
#include "session/timers.h"
#include "session/usage.h"
#include "session/session.h"

namespace kiv::session {

// ---- sessions ----

Session::Session(Manager* m, eventlog::Log* log, std::string id)
    : id(std::move(id)), log(log), m(m) {
  info.ID = this->id;
}

Session::~Session() = default;

Info Session::Info() {
  std::lock_guard lk(mu);
  return info;
}

Subscription Session::Subscribe(std::function<void()> notifier) {
  auto w = std::make_shared<Wake>(std::move(notifier));
  {
    std::lock_guard lk(mu);
    subs.push_back(w);
  }
  std::weak_ptr<Session> self = weak_from_this();
  std::weak_ptr<Wake> weak = w;
  return Subscription{w, [self, weak] {
                        auto s = self.lock();
                        auto w = weak.lock();
                        if (!s || !w) return;
                        std::lock_guard lk(s->mu);
                        std::erase(s->subs, w);
                      }};
}

base::Result<std::vector<eventlog::Event>> Session::Events(int64_t after, int64_t limit, int64_t max_bytes) {
  return log->Since(id, after, limit, max_bytes);
}

base::Status Session::appendWithLocked(const eventlog::Step& step,
                                       const std::vector<eventlog::Item>& items) {
  // A removed session's events are gone; writing one now would bring the
  // session back as a ghost at the next start.
  if (removed) return std::unexpected(base::make_error(ErrSessionNotFound));
  auto evs = log->AppendWith(step, id, info.Profile, items);
  if (!evs) return std::unexpected(evs.error());
  if (!evs->empty()) info.LastSeq = evs->back().Seq;
  // The events are committed before anyone is woken, and a pending wake-up
  // stays until its follower takes it: a follower that reads after taking it
  // sees these events.
  for (const auto& w : subs) w->signal();
  return {};
}

base::Status Session::appendLocked(eventlog::Item item) {
  return appendWithLocked(nullptr, {std::move(item)});
}

base::Status Session::appendAllLocked(const std::vector<eventlog::Item>& items) {
  return appendWithLocked(nullptr, items);
}

// ---- the manager ----

Manager::Manager(eventlog::Log& log, std::string dataDir)
    : OnChange([](const session::Info&) {}),
      OnUsage([](const std::vector<session::Usage>&) {}),
      OnNotify([](const Notify&) {}),
      Watching([] { return false; }),
      log(&log),
      db(&log.DB()),
      dataDir(std::move(dataDir)),
      runs(std::make_shared<reportRuns>()),
      tasks(std::make_shared<Tasks>()),
      timers(std::make_unique<Timers>([this] { return now(); })) {}

Manager::~Manager() {
  StopUsage();
  if (loop.joinable()) loop.join();
  {
    std::lock_guard lk(askMu);
    if (askTask.joinable()) askTask.join();
  }
  timers->stop();
}

base::Result<std::shared_ptr<Session>> Manager::Get(std::string_view id) {
  std::lock_guard lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return base::fail(ErrSessionNotFound);
  return it->second;
}

std::vector<Info> Manager::List() {
  std::lock_guard lk(mu);
  std::vector<Info> out;
  out.reserve(sessions.size());
  // Ids begin with their creation time, so the highest id is the newest.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) out.push_back(it->second->Info());
  return out;
}

// ---- replay ----

namespace {

// A replayed payload read into one record that holds every key any type
// uses. Keys match without regard to letter case; a missing key or a value
// of the wrong type leaves its field empty, and the others are still used.
struct Replayed {
  int64_t pid = 0;
  std::string cwd;
  int cols = 0;
  int rows = 0;
  std::string provider, title, mode, task;
  bool failover = false;
  std::optional<Worktree> worktree;
  std::string base_commit;
  std::optional<Issue> issue;
  bool ask_permissions = false, teams = false, board = false;
  std::string lead, model, permission;
  std::string repo, path, branch;
  std::string from_session, thread, client_id;
  int64_t fence = 0;
  int code = 0;
  std::string url, session;
  int64_t retry_at = 0;
};

std::string text(const base::json& o, std::string_view k) {
  return base::get_string(o, k).value_or("");
}

bool flag(const base::json& o, std::string_view k) { return base::get_bool(o, k).value_or(false); }

// Integers only, and only when they fit: a fraction or an overflow counts as
// a value of the wrong type.
int64_t integer(const base::json& o, std::string_view k, int64_t lo = INT64_MIN,
                int64_t hi = INT64_MAX) {
  const base::json* v = base::find_ci(o, k);
  if (!v) return 0;
  // Unsigned first: is_number_integer() also holds for unsigned values, and
  // reading one above INT64_MAX as signed would wrap it.
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    return hi >= 0 && n <= static_cast<uint64_t>(hi) ? static_cast<int64_t>(n) : 0;
  }
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    return n >= lo && n <= hi ? n : 0;
  }
  return 0;
}

int small(const base::json& o, std::string_view k) {
  return static_cast<int>(integer(o, k, INT_MIN, INT_MAX));
}

Replayed decode(std::string_view payload) {
  Replayed r;
  auto parsed = base::parse_json(payload);
  if (!parsed || !parsed->is_object()) return r;
  const base::json& o = *parsed;
  r.pid = integer(o, "pid");
  r.cwd = text(o, "cwd");
  r.cols = small(o, "cols");
  r.rows = small(o, "rows");
  r.provider = text(o, "provider");
  r.title = text(o, "title");
  r.mode = text(o, "mode");
  r.task = text(o, "task");
  r.failover = flag(o, "failover");
  if (const base::json* w = base::find_ci(o, "worktree"); w && w->is_object())
    r.worktree = Worktree{text(*w, "repo"), text(*w, "path"), text(*w, "branch")};
  r.base_commit = text(o, "base_commit");
  if (const base::json* i = base::find_ci(o, "issue"); i && i->is_object())
    r.issue = Issue{text(*i, "source"), text(*i, "id"),  text(*i, "identifier"),
                    text(*i, "title"),  text(*i, "url"), text(*i, "pr_url")};
  r.ask_permissions = flag(o, "ask_permissions");
  r.teams = flag(o, "teams");
  r.board = flag(o, "board");
  r.lead = text(o, "lead");
  r.model = text(o, "model");
  r.permission = text(o, "permission");
  r.repo = text(o, "repo");
  r.path = text(o, "path");
  r.branch = text(o, "branch");
  r.from_session = text(o, "from_session");
  r.thread = text(o, "thread");
  r.client_id = text(o, "client_id");
  r.fence = integer(o, "fence");
  r.code = small(o, "code");
  r.url = text(o, "url");
  r.session = text(o, "session");
  r.retry_at = integer(o, "retry_at");
  return r;
}

}  // namespace

void Session::apply(const eventlog::Event& ev) {
  namespace t = eventlog;
  const std::string& type = ev.Type;
  Replayed p = decode(ev.Payload);
  if (type == t::kSessionStarted) {
    info.Status = kRunning;
    info.Pid = p.pid;
    info.Cwd = p.cwd;
    info.Cols = p.cols;
    info.Rows = p.rows;
    info.Provider = p.provider;
    info.Title = p.title;
    info.Mode = p.mode.empty() ? std::string(kInteractive) : p.mode;
    info.Task = p.task;
    info.Failover = p.failover;
    info.Worktree = p.worktree;
    info.BaseCommit = p.base_commit;
    info.Issue = p.issue;
    info.AskPermissions = p.ask_permissions;
    info.Teams = p.teams;
    info.Lead = p.lead;
    info.Board = p.board;
    info.Model = p.model;
    info.Permission = p.permission;
    info.CreatedAt = ev.TS;
  } else if (type == t::kWorktreeCreated) {
    info.Worktree = Worktree{p.repo, p.path, p.branch};
  } else if (type == t::kFailoverCompleted) {
    info.FailoverFrom = p.from_session;
  } else if (type == t::kTurnStarted) {
    info.Status = kRunning;
    info.Pid = p.pid;
    info.Model = p.model;
    info.Permission = p.permission;
  } else if (type == t::kChatThread) {
    info.Thread = p.thread;
  } else if (type == t::kPtyResize) {
    info.Cols = p.cols;
    info.Rows = p.rows;
  } else if (type == t::kLeaseGranted) {
    info.Lease.Holder = p.client_id;
    info.Lease.Fence = p.fence;
  } else if (type == t::kLeaseReleased) {
    info.Lease.Holder.clear();
    info.Lease.Fence = p.fence;
  } else if (type == t::kSessionExited) {
    info.Status = kExited;
    info.ExitCode = p.code;
  } else if (type == t::kSessionInterrupted) {
    info.Status = kInterrupted;
  } else if (type == t::kIssueLinked) {
    if (info.Issue) info.Issue->PRURL = p.url;
  } else if (type == t::kHandoffWritten) {
    handoff = p.path;
  } else if (type == t::kFailoverStarted) {
    info.FailoverTo = p.session;
    blocked = 0;
  } else if (type == t::kFailoverBlocked) {
    blocked = p.retry_at;
  }
}

base::Result<std::unique_ptr<Manager>> NewManager(eventlog::Log& log, std::string dataDir) {
  auto m = std::make_unique<Manager>(log, std::move(dataDir));
  if (auto r = m->initProfiles(); !r) return std::unexpected(r.error());

  auto events = log.Meta();
  if (!events) return std::unexpected(events.error());
  for (const auto& ev : *events) {
    auto& s = m->sessions[ev.SessionID];
    if (!s) {
      s = std::make_shared<Session>(m.get(), &log, ev.SessionID);
      s->info.Profile = ev.Profile;
    }
    s->apply(ev);
  }

  // A continuation records where it came from in its own start. When the old
  // session's "failover.started" was lost, that record alone says the
  // failover went on: without it a restart would start a second continuation
  // in the same worktree.
  for (auto& [id, s] : m->sessions) {
    if (s->info.FailoverFrom.empty()) continue;
    auto old = m->sessions.find(s->info.FailoverFrom);
    if (old == m->sessions.end() || !old->second->info.FailoverTo.empty()) continue;
    old->second->info.FailoverTo = id;
    old->second->blocked = 0;
  }

  auto seqs = log.LastSeqs();
  if (!seqs) return std::unexpected(seqs.error());
  // No task can reach these sessions yet; the lock is taken all the same so
  // that every append happens under it.
  for (auto& [id, s] : m->sessions) {
    std::lock_guard lk(s->mu);
    if (auto it = seqs->find(id); it != seqs->end()) s->info.LastSeq = it->second;
    if (!s->info.Lease.Holder.empty()) {
      if (auto r = s->appendLocked(eventlog::lease_released(s->info.Lease.Holder,
                                                            s->info.Lease.Fence));
          !r)
        return std::unexpected(r.error());
      s->info.Lease.Holder.clear();
    }
    if (s->info.Status == kRunning) {
      if (auto r = s->appendLocked(eventlog::session_interrupted()); !r)
        return std::unexpected(r.error());
      s->info.Status = kInterrupted;
    }
  }
  return m;
}

}  // namespace kiv::session
