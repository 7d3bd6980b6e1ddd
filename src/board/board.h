// The board: agents (named personas bound to an account profile), projects,
// tickets and their one-level comment threads, kept in the event database
// beside the sessions.
//
// Disk format: four tables of the event database (created and migrated by
// Open, see schema.cpp), plus the revision counter `board_rev`, the deleted
// ids `board_gone` and the triggers that stamp every inserted or updated row
// with the next revision. Text columns are never NULL. Each agent also has a
// folder `<data dir>/agents/<id>` with memory.md, skills/<name>.md and
// mcp.json (agents.cpp).
//
// Runs: a ticket queued for an agent of this daemon runs as a headless
// session of the agent's profile (runner.cpp); its end is recorded by one
// worker that takes the ends in order (answer.cpp), outside the manager's
// hook, which may be called with mu held.
//
// Locks: `mu` serialises every writer, the scheduler, export and import; it
// is taken before any lock of the session manager. The event database's one
// connection is leased for one statement, or by `tx` for a whole
// transaction; while a lease is held nothing is called that takes the
// connection itself (the manager's Profiles, Get, Kill, Create, any hook).
// `changed` runs after the commit with `mu` held and only queues.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/field_reader.h"
#include "base/json.h"
#include "base/sqlite.h"

namespace kiv::session {
class Manager;
struct Info;
}  // namespace kiv::session

namespace kiv::board {

class AgentFiles;

inline constexpr base::Sentinel ErrBadRequest{"bad request"};
inline constexpr base::Sentinel ErrNotFound{"not found"};

struct Skill {
  std::string name;
  std::string description;
  std::string content;
};

struct Agent {
  std::string id;
  std::string name;
  std::string profile;
  std::string model;
  std::string permission;
  std::string job;
  std::string avatar;
  std::string instructions;
  std::string memory;  // the agent's memory.md, not a column
  std::vector<Skill> skills;
  std::string mcp;
  std::string folder;
  int64_t max_parallel = 0;
  std::string chat;
  int64_t created_at = 0;
  std::string home;  // empty: lives on this daemon
  int64_t updated_at = 0;
};

struct Ticket {
  std::string id;
  std::string title;
  std::string description;
  std::string status;
  std::string project;
  std::string agent;
  std::string ref;
  std::string url;
  std::string run;  // "", "queued", "running"
  std::string session;
  int64_t comments = 0;  // plain comments only
  bool failed = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // Never written to JSON:
  bool chat = false;
  std::string replyTo;
  int64_t rev = 0;
  std::string folder;    // the last run's folder
  std::string worktree;  // the last run's worktree record as JSON text
};

struct Comment {
  std::string id;
  std::string author;  // "you", an agent's name, or "kiv"
  std::string body;
  int64_t created_at = 0;
  std::string parent;
  std::string kind;  // "", "event" or "run"
  std::string session;
  int64_t seconds = 0;
  std::vector<std::string> steps;
};

struct Project {
  std::string name;
  std::string folder;
};

struct NewTicket {
  std::string title;
  std::string description;
  std::string status;
  std::string project;
  std::string agent;
  std::string ref;
  std::string url;
  std::vector<Comment> comments;
};

// Absent (or null) leaves a field as it is; "" sets it empty.
struct TicketPatch {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> project;
  std::optional<std::string> agent;
};

// What GET /v1/board answers.
struct Contents {
  std::vector<Agent> agents;
  std::vector<Project> projects;
  std::vector<Ticket> tickets;
};

// JSON writers; each fixes its record's key order and writes every key,
// empty lists as [].
void to_json(base::ordered_json& j, const Skill& s);
void to_json(base::ordered_json& j, const Agent& a);
void to_json(base::ordered_json& j, const Ticket& t);
void to_json(base::ordered_json& j, const Comment& c);
void to_json(base::ordered_json& j, const Project& p);
void to_json(base::ordered_json& j, const Contents& c);
// A ticket's keys followed by "thread", its comments.
base::ordered_json thread_json(const Ticket& t, const std::vector<Comment>& thread);

// Request readers (keys without regard to case, null as absent, a wrong type
// is an error whose text the API puts after "invalid JSON body: ").
void read_agent(base::FieldReader& r, Agent& a);
void read_comment(base::FieldReader& r, Comment& c);
void read_new_ticket(base::FieldReader& r, NewTicket& t);
void read_ticket_patch(base::FieldReader& r, TicketPatch& p);
void read_projects(base::FieldReader& r, std::vector<Project>& ps);

struct Sync;
struct SyncTicket;

// A bound argument of a reader's suffix.
using Arg = std::variant<std::string, int64_t>;
using Args = std::vector<Arg>;

class Board : public std::enable_shared_from_this<Board> {
 public:
  // Opens the board on the manager's database and data directory: tables,
  // migrations, revision schema and the recovery of runs a restart cut off,
  // all in one transaction. `changed` is called after every committed change.
  static base::Result<std::shared_ptr<Board>> Open(session::Manager& mgr, std::function<void()> changed);

  // The machine's host name: the home other boards see for local agents.
  // Set once, right after Open.
  std::string Host;

  base::Result<Contents> Snapshot();
  base::Result<std::pair<Ticket, std::vector<Comment>>> Thread(std::string_view id);

  base::Result<Agent> CreateAgent(Agent a);
  base::Result<Agent> UpdateAgent(std::string_view id, Agent a);
  base::Status DeleteAgent(std::string_view id);
  base::Result<std::vector<Project>> SetProjects(std::vector<Project> ps);

  base::Result<Ticket> CreateTicket(NewTicket nt);
  base::Result<Ticket> PatchTicket(std::string_view id, const TicketPatch& p);
  base::Status DeleteTicket(std::string_view id);
  base::Result<Comment> AddComment(std::string_view ticket, std::string body, std::string parent);

  // What changed after a revision (-1: everything), in pages of 500 rows per
  // kind; the document's rev is the revision to ask for next.
  base::Result<Sync> Export(int64_t since);
  // Merges another board's document; whether anything changed here.
  base::Result<bool> Import(const Sync& doc);

  // Starts the tickets left queued; called once after the listener bound.
  void Start();
  // The session manager's change hook; never takes mu, never blocks.
  void SessionChanged(const session::Info& info);
  // Stops taking ends of runs and waits for the one being recorded; called
  // before the event database closes. Later ends are ignored: the next
  // start's recovery closes those runs.
  void Stop();
  ~Board();

  // --- internal, shared by the board's own files ---
  Board(session::Manager& mgr, std::function<void()> changed);

  // Runs step inside one transaction on one lease; rolls back on its error.
  base::Status tx(const std::function<base::Status(base::Lease&)>& step);
  static int64_t now();

  // Readers; the suffix is a fixed text of the caller, values are bound.
  base::Result<std::vector<Agent>> agents(base::Lease& q, std::string_view suffix, const Args& args = {});
  base::Result<Agent> agent(base::Lease& q, std::string_view id);
  base::Result<std::vector<Ticket>> tickets(base::Lease& q, std::string_view suffix, const Args& args = {});
  base::Result<Ticket> ticket(base::Lease& q, std::string_view id);
  base::Result<std::vector<Comment>> comments(base::Lease& q, std::string_view ticket, int64_t limit,
                                              bool plain_only);
  base::Result<std::vector<Project>> projects(base::Lease& q);
  // Stores a comment on a ticket (new id; the next time of its ticket when
  // created_at is 0) and stamps the ticket's updated_at.
  base::Result<Comment> addComment(base::Lease& q, std::string_view ticket, Comment c);

  base::Status insertTicket(base::Lease& q, int64_t queued_at, const Ticket& t);
  base::Status wake(base::Lease& q, std::string_view reply_to, const Ticket& t);
  // An event comment, by "you" unless an agent made the change.
  base::Status event(base::Lease& q, std::string_view ticket, std::string body, std::string author = "you");

  // Agent folders.
  std::string agentDir(std::string_view id) const;
  std::string readMemory(std::string_view id) const;
  // Puts staged files in place after the row committed.
  void placeFiles(AgentFiles& files, const Agent& a);
  // At opening: removes what interrupted writes left in the agents folder
  // (temporary files, folders of agents that never committed) and rewrites
  // every local agent's skills and mcp.json where they differ from its row.
  void repairFolders();
  void removeFiles(std::string_view id) const;
  base::Status saveAgent(base::Lease& q, bool insert, const Agent& a);
  // The agent's checks, the profile lookup included (takes the connection:
  // never call it with a lease held).
  base::Status checkAgent(Agent& a);

  // Sync: one ticket of a document (changed, the session to stop), whether
  // an agent lives here, whether an id was deleted.
  base::Result<std::pair<bool, std::string>> importTicket(base::Lease& q, const SyncTicket& in);
  base::Result<bool> local(base::Lease& q, std::string_view agent_id);
  base::Result<bool> isGone(base::Lease& q, std::string_view id);

  // The scheduler.
  void kickLocked();
  void startLocked(const Ticket& t, const Agent& a);
  base::Result<session::Info> launch(const Ticket& t, const Agent& a);
  void kill(std::string_view session_id);

  // The end of a run.
  struct RunOutput {
    bool ok = false;
    std::string text;
    std::vector<std::string> steps;
  };
  RunOutput answer(const session::Info& info);
  void ended(const session::Info& info);
  void endLoop();

  session::Manager& mgr;
  base::Db& db;
  const std::string dir;  // <data dir>/agents
  const std::function<void()> changed;
  std::mutex mu;
  std::map<std::string, std::string> answers;  // mu: session id -> comment its answer replies to

  std::mutex endsMu;  // taken alone, never with mu
  std::condition_variable endsCv;
  std::vector<session::Info> ends;  // endsMu: waiting for the worker
  std::thread worker;               // endsMu: started with the first end
  bool stopped = false;             // endsMu
};

}  // namespace kiv::board
