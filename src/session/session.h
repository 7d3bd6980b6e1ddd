// Agent sessions: the session manager, its sessions and the records every
// part of the daemon shares about them.
//
// Lock order (a lock may be taken while holding one to its left, never the
// reverse):
//
//   board's lock -> pmu -> tmu -> mu -> a session's mu -> event database
//
// - pmu (profile lock) serialises session starts, chat turns and every change
//   of profiles or MCP registration; it may be held across outside commands.
// - tmu (team lock) is taken with pmu held or alone; under it only mu and then
//   a session's lock are taken.
// - mu (session table) is held only for short table operations.
// - a session's mu guards its Info and runtime fields and is held while its
//   events are appended, so its events are stored in the order its state
//   changed.
// - umu (usage lock) is taken with pmu held or alone; nothing is taken under
//   it. mmu (model lists) is taken alone.
// - the event database's single connection is taken last of all.
//
// Hooks (OnChange, OnUsage, OnNotify, Watching) and the fields BaseEnv,
// MCPCommand, Addr and Vault are written once, after NewManager and before any
// task that reads them starts; no lock guards them. Hooks run on the caller's
// task, possibly with pmu held: they return promptly, never block and never
// call operations of this module that take pmu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "eventlog/log.h"
#include "session/share.h"
#include "session/wake.h"

namespace kiv::vault {
class Vault;
}
namespace kiv::provider {
struct ParsedLine;
struct Hit;
struct Window;
struct UsageReport;
}

namespace kiv::session {

inline constexpr base::Sentinel ErrSessionNotFound{"session not found"};
inline constexpr base::Sentinel ErrBadRequest{"bad request"};
inline constexpr base::Sentinel ErrNotRunning{"session is not running"};
inline constexpr base::Sentinel ErrStaleFence{"stale fence"};
inline constexpr base::Sentinel ErrNotGitRepo{"not a git repository"};
inline constexpr base::Sentinel ErrProfileNotFound{"profile not found"};
inline constexpr base::Sentinel ErrProfileConflict{"profile conflict"};

// Status values of Info.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kInterrupted = "interrupted";
// Mode values.
inline constexpr std::string_view kInteractive = "interactive";
inline constexpr std::string_view kHeadless = "headless";

// A new session id: 12 hexadecimal digits of the Unix time in milliseconds
// and 8 random ones, so ids sort by creation time.
std::string NewID();

// The input lease of a session.
struct Lease {
  std::string Holder;  // client id; empty when free
  int64_t Fence = 0;   // raised by one on every grant, never lowered
};

// The git worktree a session runs in.
struct Worktree {
  std::string Repo;
  std::string Path;
  std::string Branch;
};

// The Linear or GitHub issue a session works on.
struct Issue {
  std::string Source;  // "linear" or "github"
  std::string ID;
  std::string Identifier;
  std::string Title;
  std::string URL;
  std::string PRURL;  // the pull request linked later; omitted when empty
};

// The public state of one session, as every client sees it.
struct Info {
  std::string ID;
  std::string Title;
  std::string Provider;
  std::string Profile;
  std::string Cwd;
  std::string Status;
  int ExitCode = 0;
  int64_t Pid = 0;
  int Cols = 0;
  int Rows = 0;
  int64_t LastSeq = 0;
  int64_t CreatedAt = 0;
  session::Lease Lease;
  std::optional<session::Worktree> Worktree;
  std::string Mode;
  std::string Task;
  bool Failover = false;
  bool AskPermissions = false;
  std::string FailoverFrom;
  std::string FailoverTo;
  std::string BaseCommit;
  std::optional<session::Issue> Issue;
  bool Teams = false;
  std::string Lead;
  bool Board = false;
  std::string Thread;
  std::string Model;
  std::string Permission;
};

// JSON writers; each fixes its record's key order (`ordered_json j = info;`).
// Only ordered_json is supported, so a record can never be re-sorted by
// accident.
void to_json(base::ordered_json& j, const Lease& l);
void to_json(base::ordered_json& j, const Worktree& w);
void to_json(base::ordered_json& j, const Issue& i);
void to_json(base::ordered_json& j, const Info& i);
// The compact JSON text of a record.
std::string info_json(const Info& i);
std::string worktree_json(const Worktree& w);
std::string issue_json(const Issue& i);

// The request to start a session. The fields up to Teams are the JSON body of
// the API's session creation; the rest are set only inside the daemon.
struct CreateReq {
  std::string Provider;
  std::string Profile;
  std::string Cwd;
  std::string Title;
  int Cols = 0;
  int Rows = 0;
  bool Worktree = false;
  std::string Mode;
  std::string Prompt;
  std::string Task;
  bool Failover = false;
  bool AskPermissions = false;
  std::optional<session::Issue> Issue;
  std::optional<bool> OhMyZsh;  // absent (or null): the user's own start-up files
  std::string Model;
  std::string Permission;
  bool Teams = false;
  // Without a JSON key:
  std::string lead;                               // teammates: the lead session's id
  std::string pane;                               // teammates: the pane id
  std::vector<std::string> argv;                  // a complete command line (teammates)
  std::optional<session::Worktree> InWorktree;    // an existing worktree to run in
  std::vector<std::string> ExtraArgs;             // further headless arguments
  bool Board = false;                             // the board started the session
  std::string from;                               // the session this one continues
  std::string base;                               // base commit carried over
};

// Reads a request body value into a CreateReq. Keys match without regard to
// letter case; null leaves a field as it is; a value of the wrong type is an
// error (base::ErrBadJSON). With strict, a key the record lacks is an error too.
base::Result<CreateReq> read_create_req(const base::json& v, bool strict = false);
// The most bytes of a chat turn's text.
inline constexpr size_t kMaxMessageBytes = 32768;
// The body of a chat turn.
struct MessageReq {
  std::string Text;        // 1 to kMaxMessageBytes bytes
  std::string Model;       // empty: the program's default
  std::string Permission;  // empty: the skip flag (or, after ask_permissions, none)
};
base::Result<MessageReq> read_message_req(const base::json& v, bool strict = false);
base::Result<Issue> read_issue(const base::json& v, bool strict = false);

class Manager;
struct Usage;   // usage summary of a profile (usage state)
struct Notify;  // a notification for the user (usage state)
struct usageState;
struct usageSnapshot;
struct reportRuns;
class Timers;
class Tasks;
struct team;
struct modelCache;    // a profile's model list and when it was read (models.h)
struct Bucket;        // one line of the usage history (history.h)
struct Pick;          // the profile a failover continues on (failover.h)
struct Profile;       // account profiles (profile.h)
struct ProfilePatch;
struct ShellEnv;      // what picks the shell of a shell session (cmdline.h)
struct McpState;      // MCP registration state of a profile (mcp.h)

// What a follower of a session holds: its wake-up and the way to stop it.
struct Subscription {
  std::shared_ptr<Wake> wake;
  std::function<void()> cancel;  // idempotent; later appends no longer signal
};

// One session. Made only by Create or by the replay of NewManager; never
// deleted while the manager holds it in its table.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Manager* m, eventlog::Log* log, std::string id);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::string& ID() const { return id; }
  // A copy of the session's Info, taken under the session lock.
  session::Info Info();

  // Follows the session: the wake-up is signalled, without blocking the
  // writer, after every successful append. Subscribe before the first read.
  // The notifier, if any, runs on the appending task with the session lock
  // held: it may only queue.
  Subscription Subscribe(std::function<void()> notifier = {});
  // The session's events after a sequence number (the log's Since). Takes no
  // lock.
  base::Result<std::vector<eventlog::Event>> Events(int64_t after, int64_t limit, int64_t max_bytes = 0);

  // The only way the module appends a session's events: one transaction with
  // the session's id and current profile; on success LastSeq follows and every
  // subscriber is woken. The caller holds mu (or the session is not yet
  // reachable by any other task). At least one item.
  base::Status appendWithLocked(const eventlog::Step& step, const std::vector<eventlog::Item>& items);
  base::Status appendLocked(eventlog::Item item);
  base::Status appendAllLocked(const std::vector<eventlog::Item>& items);

  // Folds one replayed event into the session (start-up replay).
  void apply(const eventlog::Event& ev);

  // --- terminal, leases, worktrees (pty.cpp, output.cpp, start.cpp, lease.cpp, worktree.cpp) ---
  // Stops a running session: hang-up to its process group now, kill 3 s
  // later unless it ended. ErrNotRunning when it is not running.
  base::Status Kill();
  // A client starts watching: it gets the lease when nobody holds it and the
  // session runs; otherwise it watches without.
  base::Status Attach(std::string_view client);
  // The client takes the lease, from any other holder. ErrNotRunning.
  base::Status Acquire(std::string_view client);
  // The holder gives the lease back with its fence. ErrStaleFence.
  base::Status Release(std::string_view client, int64_t fence);
  // A client detached or went away: its lease, if it holds it, is released.
  base::Status ReleaseIfHeld(std::string_view client);
  // Queues the bytes for the terminal, whole or not at all; never waits for
  // the program. No event is recorded for input.
  base::Status Input(std::string_view client, int64_t fence, std::string bytes);
  // Input without waiting, for a caller on an I/O thread: none when the
  // session lock is busy (bytes are then left as they were). When nothing
  // is queued, the bytes go to the terminal in one write that does not wait,
  // after the lock is released, and only the rest is queued.
  std::optional<base::Status> TryInput(std::string_view client, int64_t fence, std::string& bytes);
  // Sets the terminal's size for the holder and records "pty.resize".
  base::Status Resize(std::string_view client, int64_t fence, int cols, int rows);

  base::Status grantLocked(std::string_view client);
  base::Status releaseLocked();
  // The holder-and-fence check before input and resize; the terminal.
  base::Result<std::shared_ptr<class Pty>> fencedLocked(std::string_view client, int64_t fence);
  // The pump of an interactive session: reads the terminal until its output
  // ends, stores it, then opens exited.
  void pumpOutput(std::shared_ptr<class Pty> terminal, std::shared_ptr<class Latch> exited);
  // Stores one piece of output (at most 32 KiB) while the session runs.
  void storeOutput(std::string_view piece);
  // Usage-limit detection (detect.cpp): each batch of terminal output, and
  // the end of the process with its exit code (-1 after a signal).
  void scanText(std::string_view batch);
  void scanExit(int code);
  // Whether the hit's message is something the daemon itself gave the agent.
  bool echoed(const provider::Hit& hit);

  // --- headless runs (headless.cpp) ---
  // Reads one run's output lines into events until its standard output ends
  // or the run is stopped, keeps the tail of its standard error, stores that
  // tail, then opens exited.
  void pumpHeadless(std::shared_ptr<class RunPipes> pipes, std::shared_ptr<class Latch> exited);
  // Handles one output line (without its line end).
  void onLine(std::string_view line);
  // A copy of the latch that the current run's waiter opens when it has
  // finished everything (absent for a session that was replayed).
  std::shared_ptr<class Latch> Ended();

  std::shared_ptr<class Pty> ptmx;          // mu: the controlling side; absent for headless
                                            //     and replayed sessions and after the end
  std::shared_ptr<class InputQueue> input;  // mu: the input queue of ptmx
  std::shared_ptr<class Latch> done;        // mu: opened once the process ended and its end
                                            //     is recorded; absent for replayed sessions
  std::shared_ptr<struct Child> child;      // mu: the session's current process
  // mu: opened once Create (or a chat turn) has announced the start through
  // OnChange, so that the end never reaches OnChange before the start. Each
  // run has its own; its waiter takes it when it starts.
  std::shared_ptr<class Latch> announced = makeLatch();
  // mu: opened when the current run's waiter has finished everything, hooks
  // included. Each run has its own.
  std::shared_ptr<class Latch> ended = makeLatch();
  static std::shared_ptr<class Latch> makeLatch();
  // mu: set by Remove together with the deletion of the events. A client may
  // still hold the session (and its lease) afterwards; nothing it does may
  // write the session back into the log, where the next start-up would
  // replay it as a session of its own.
  bool removed = false;
  // --- end terminal ---

  // Package-internal state; each field says what guards it.
  const std::string id;        // immutable
  eventlog::Log* const log;    // immutable
  Manager* const m;            // immutable, the owner
  std::mutex mu;               // the session lock
  session::Info info;          // mu
  std::vector<std::shared_ptr<Wake>> subs;  // mu: subscriber wake-ups
  int64_t outputFailures = 0;               // mu: output appends failed in a row
  std::string text;            // mu: last 8192 bytes of visible terminal text
  std::vector<std::string> msgs;  // mu: last three assistant messages, 2048 bytes each
  std::string errTail;         // mu: last bytes of a headless run's standard error
  int64_t hitUntil = 0;        // mu: usage-limit hits ignored until (Unix ms)
  bool verifying = false;      // mu: a suspected usage-limit hit is being verified
  bool failing = false;        // mu: a failover of this session has begun
  std::string handoff;         // mu: vault path of the handoff note
  int64_t blocked = 0;         // mu: next attempt of a blocked failover (Unix ms), 0 none
  std::string given;           // mu: what the daemon gave the agent, one line
  bool badThreadSaid = false;  // mu: an unusable conversation id was logged
};

class Manager {
 public:
  // Use NewManager; this only builds the empty manager.
  Manager(eventlog::Log& log, std::string dataDir);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // The session of an id; ErrSessionNotFound.
  base::Result<std::shared_ptr<Session>> Get(std::string_view id);
  // Every session's Info, newest (highest id) first.
  std::vector<Info> List();
  const std::string& DataDir() const { return dataDir; }
  base::Db& DB() { return *db; }
  // A WebSocket client connected (called by the API); never blocks.
  void ClientConnected() { connected.signal(); }

  // --- profiles, command lines, environments, MCP registration (profile.cpp, cmdline.cpp, env.cpp, mcp.cpp) ---
  // Creates, seeds and migrates the profiles table; called by NewManager.
  base::Status initProfiles();
  // Every profile, ordered by provider, priority and id, computed fields filled.
  base::Result<std::vector<Profile>> Profiles();
  // The profiles of "SELECT ... FROM profiles " + suffix; the suffix is a
  // fixed text of the caller's, user values travel only in args.
  base::Result<std::vector<Profile>> queryProfiles(std::string_view suffix,
                                                   const std::vector<std::string>& args = {});
  // One profile; ErrProfileNotFound.
  base::Result<Profile> profile(std::string_view id);
  // The profile of a new session (called by Create with pmu held).
  base::Result<Profile> resolveProfile(std::string_view id, std::string_view provider);
  // Take pmu themselves.
  base::Result<Profile> CreateProfile(Profile p);
  base::Result<Profile> UpdateProfile(std::string_view id, const ProfilePatch& patch);
  base::Status DeleteProfile(std::string_view id);
  // Registers (enabled) or removes an MCP server ("kiv", "github", "linear")
  // in the profile's agent program; answers the profile read again. Takes pmu.
  base::Result<Profile> SetMCPServer(std::string_view id, std::string_view server, bool enabled);
  // Makes a claude profile share the projects folder of its share group's
  // first profile (share.cpp): plans the steps and, unless dryRun, runs them,
  // all with pmu held. `out` holds the plan's lines also beside a failure.
  base::Status ShareHistory(std::string_view id, bool dryRun, ShareResult& out);
  // The MCP registration state of a profile, read from its agent's file.
  McpState mcpState(const Profile& p) const;
  // Runs one agent MCP command for a profile (MCPTimeout, data directory).
  base::Status runCLI(const std::vector<std::string>& args, const Profile& p) const;

  // The search path for the programs the daemon starts: LoginPath, or the
  // daemon's own PATH when that is empty.
  std::string searchPath() const;
  // BaseEnv, or the captured environment once it is there.
  const std::vector<std::string>& baseEnv() const;
  ShellEnv shellEnv() const;
  // The environment of a process run for the profile in folder.
  std::vector<std::string> childEnv(std::string_view folder, const Profile& p) const;
  // A zsh shell session's environment with ZDOTDIR; bad request unless the
  // session is a zsh shell (and, with Oh My Zsh, it is installed).
  base::Result<std::vector<std::string>> ohMyZshEnv(std::vector<std::string> env,
                                                    const std::vector<std::string>& argv,
                                                    std::string_view provider, bool with);
  // Writes the zsh start-up folder for that choice and answers its path.
  base::Result<std::string> zdotdir(bool with) const;

  // The login shell's search path (set by the start-up with BaseEnv).
  std::string LoginPath;
  // Time limit of each agent MCP registration command.
  std::chrono::milliseconds MCPTimeout{std::chrono::seconds(60)};
  // --- end profiles ---

  // --- terminal, leases, worktrees (pty.cpp, output.cpp, start.cpp, lease.cpp, worktree.cpp) ---
  // Starts a session: its process, its recorded start, its tasks. On success
  // the session is in the table and OnChange has seen it. Holds pmu.
  base::Result<Info> Create(CreateReq req);
  // Forgets a finished session with its events and, when no other session
  // uses it, its worktree below the data directory.
  base::Status Remove(std::string_view id);
  // Records the pull request of a session's issue; false when the session
  // has no issue or its issue is linked already.
  base::Result<bool> LinkIssue(std::string_view id, std::string_view url, bool remote);

  // The worktree of a new session and the folder inside it to run in.
  struct NewWorktree {
    session::Worktree wt;
    std::string folder;
  };
  base::Result<NewWorktree> addWorktree(std::string_view folder, std::string_view id);
  // The waiter of a session's process; exited is opened by the session's
  // pump when it has read and stored the last output. A headless run's pipes
  // are stopped when that takes longer than the drain wait.
  void wait(std::shared_ptr<Session> s, std::shared_ptr<struct Child> c,
            std::shared_ptr<class Latch> exited, std::shared_ptr<class RunPipes> pipes = nullptr);
  // Starts the next turn of a chat session (a client's headless session whose
  // run has ended): the agent resumes its conversation with the text. Holds pmu.
  base::Result<Info> Message(std::string_view id, std::string_view text, std::string_view model,
                             std::string_view permission);
  // Seams for the usage state and the usage-limit handling: every parsed
  // line of a headless run, and every limit hit that counts.
  void observe(const Info& info, const provider::ParsedLine& line);
  void limitHit(std::shared_ptr<Session> s, const provider::Hit& hit);
  // The wall clock (Unix ms) that every time of the usage and limit handling
  // comes from; tests replace it.
  int64_t now() const { return WallClock ? WallClock() : base::now_ms(); }
  // Seam for the usage state.
  void touchUsage(std::string_view profile, int64_t at);

  // --- agent teams (teams.cpp) ---
  // The environment of a team's lead or teammate: the teams-bin folder with
  // its tmux link first on PATH, and the variables the tmux shim reads.
  base::Result<std::vector<std::string>> teamEnv(std::vector<std::string> env, std::string_view lead,
                                                 std::string_view pane);
  // Runs one emulated tmux command of lead's team for the calling pane and
  // answers what tmux would print. ErrSessionNotFound for an id that names no
  // session; ErrBadRequest for the rest.
  base::Result<std::string> Tmux(std::string_view lead, std::string_view pane,
                                 const std::vector<std::string>& args);
  // Starts a teammate in a pane of lead's team with the pane's title.
  base::Status startTeammate(std::string_view lead, std::string_view pane, std::string_view title,
                             std::string command);
  // The lead's team (made before its process starts) and its end: the
  // teammates still running are killed. Nothing for a session that leads none.
  void newTeam(std::string_view lead);
  void endTeam(std::string_view id);
  // --- end agent teams ---
  // --- end terminal ---

  // Set by the start-up and the API after NewManager, before any task starts.
  std::vector<std::string> BaseEnv;     // the login-shell environment
  // Set instead of BaseEnv and LoginPath while the login shell's environment
  // is still being captured: whoever needs it (a session's start) waits for
  // the capture, which ends at its own time limit.
  std::shared_future<std::vector<std::string>> LoginEnvLater;
  std::vector<std::string> MCPCommand;  // how agents start the daemon's MCP server
  std::string Addr;                     // the daemon's listen address
  kiv::vault::Vault* Vault = nullptr;   // the notes vault, may be absent
  std::function<void(const Info&)> OnChange;
  std::function<void(const std::vector<session::Usage>&)> OnUsage;
  std::function<void(const Notify&)> OnNotify;
  std::function<bool()> Watching;
  std::function<int64_t()> WallClock;  // empty: the system clock

  std::chrono::milliseconds DefaultCooldown{std::chrono::minutes(15)};
  std::chrono::milliseconds UsageInterval{std::chrono::seconds(60)};
  std::chrono::milliseconds ReportInterval{std::chrono::minutes(10)};
  // The time limit of one usage report, and how long a program that has
  // written its report gets to leave on its own.
  std::chrono::milliseconds ReportTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds ReportExitWait{std::chrono::seconds(5)};

  // --- usage state and polling (usage.cpp, poll.cpp) ---
  // The profile's usage state, loaded from its last stored summary on first
  // use. umu held.
  usageState& state(std::string_view profile);
  // The folder whose logs the profile's collector reads; empty without one.
  std::string logHome(const Profile& p) const;
  // The profile's current summary and rows. umu held.
  usageSnapshot compute(usageState& st, int64_t now, const Profile& p);
  // Recomputes the named profiles (all when none), stores what changed, then
  // tells OnUsage and OnNotify.
  void RefreshUsage(std::vector<std::string> ids = {});
  std::vector<session::Usage> usageListLocked(const std::vector<Profile>& profiles);
  // Refreshes, then the summaries of every profile but shell ones.
  base::Result<std::vector<session::Usage>> Usage();
  // The last stored summary; status "unknown" when there is none.
  session::Usage lastUsage(std::string_view profile);
  // A refresh of the profile 50 ms after until, on the timer service.
  void cooldownTimer(std::string_view profile, int64_t until);
  // Arms the cooldown timers and the waiting failovers, starts the usage loop.
  void StartUsage();
  // Ends the loop; later refreshes, batches and timers do nothing. Waits for
  // the limit handling's tasks under way (they see stopped at their next
  // step), so none of them writes after it returns.
  void StopUsage();
  // Starts one batch of usage reports on a task of its own, unless one runs.
  void AskUsage();
  void askBatch();
  void usageLoop();
  // Runs the profile's report and folds it into its state: the reported
  // windows and whether the report was read.
  std::pair<std::vector<provider::Window>, bool> askProfile(const Profile& p);
  // askUsage, with two callers for one profile sharing one run.
  base::Result<provider::UsageReport> askShared(const Profile& p);
  base::Result<provider::UsageReport> askUsage(const Profile& p);
  // --- usage limits and failover (detect.cpp, handoff.cpp, failover.cpp) ---
  // A terminal limit message: confirmed against the profile's usage report
  // on a task of its own before it counts.
  void suspectHit(std::shared_ptr<Session> s, const provider::Hit& hit);
  // Moves the work of a session that hit its limit to another profile of its
  // tag group; runs on a task of its own.
  void failover(std::string_view id, const provider::Hit& hit);
  // Picks a profile and starts the continuation of a failover whose note is
  // written; nothing once the failover continued or the manager stopped.
  void continueFailover(std::string_view id);
  // Records why a failover cannot go on and, with a retry time above 0,
  // tries again 50 ms after it.
  void blocked(std::shared_ptr<Session> s, std::string_view reason, int64_t retry);
  // continueFailover of the session on a task once the clock reads at.
  void retryFailover(std::string id, int64_t at);
  // The best profile to continue on, or why there is none (failover.h).
  Pick pickProfile(std::string_view oldProfile);
  // The handoff note of a session that hit its limit (handoff.cpp).
  std::string handoffNote(const provider::Hit& hit, std::string_view text, const Info& info,
                          const std::vector<std::string>& msgs);
  // Saves a new note under handoffs/; answers its vault path.
  base::Result<std::string> saveHandoff(std::string_view note, const Info& info);
  // Appends one line to a note; failures are logged.
  void noteLine(std::string_view path, std::string_view line);
  // The first prompt of the continuation session.
  std::string handoffPrompt(std::string_view path, std::string_view content, const Info& info);
  // How long a failover waits for the stopped agent to end.
  std::chrono::milliseconds FailoverKillWait{std::chrono::seconds(6)};
  // --- end usage limits ---

  // --- usage history and model lists (history.cpp, models.cpp) ---
  // Tokens, messages, limit hits and failovers from from to to (Unix ms, both
  // inclusive), per local "day" or "week" and by "profile", "project" or
  // "model". ErrBadRequest for a bad bucket, grouping or span; a query's
  // error unchanged.
  base::Result<std::vector<Bucket>> UsageHistory(int64_t from, int64_t to, std::string_view bucket,
                                                 std::string_view by);
  // The models of the profile's agent program and when they were read: from
  // memory while younger than ten minutes unless refresh, else from the
  // program, whose failures are only logged. ErrProfileNotFound.
  base::Result<modelCache> Models(std::string_view id, bool refresh);
  // The time limit of one model listing.
  std::chrono::milliseconds ModelsTimeout{std::chrono::seconds(30)};

  // Package-internal state; each field says what guards it.
  eventlog::Log* const log;  // immutable
  base::Db* const db;        // immutable: the event database
  const std::string dataDir;
  std::mutex mu;   // the session table
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;  // mu
  std::mutex pmu;  // the profile lock
  std::mutex tmu;  // the agent-team lock
  std::map<std::string, std::shared_ptr<team>, std::less<>> teams;  // tmu
  std::mutex umu;  // the usage lock
  std::map<std::string, std::shared_ptr<usageState>, std::less<>> usage;  // umu
  std::atomic<bool> stopped{false};    // the usage loop was stopped
  std::atomic<bool> asking{false};     // a batch of usage reports is running
  std::atomic<int64_t> lastAsk{0};     // when the last batch of reports started
  Wake connected;  // signalled when a client connects
  std::mutex tumu;  // leaf: guards touched only
  std::map<std::string, int64_t, std::less<>> touched;  // tumu: last starts per profile
  std::mutex askMu;      // leaf: guards askTask
  std::thread askTask;   // askMu: the running or last batch of reports
  std::thread loop;      // the usage loop; started by StartUsage
  std::shared_ptr<reportRuns> runs;  // the usage reports under way, per profile
  std::mutex mmu;  // the model-list lock
  std::map<std::string, std::shared_ptr<modelCache>> models;  // mmu
  // The tasks of the usage-limit handling; stopped by StopUsage.
  std::shared_ptr<Tasks> tasks;
  // Declared last, so it stops first: its timers use everything above.
  std::unique_ptr<Timers> timers;
};

// Builds the manager on the event log and replays the log: every session
// comes back with its last state; leases that were held are released and
// sessions that were running become interrupted.
base::Result<std::unique_ptr<Manager>> NewManager(eventlog::Log& log, std::string dataDir);

}  // namespace kiv::session
