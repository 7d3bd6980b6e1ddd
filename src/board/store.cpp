// Opening the board, its transactions and the readers every operation uses.
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/confined.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "board/board.h"
#include "board/schema.h"
#include "board/sql.h"
#include "session/session.h"

namespace kiv::board {

// Keeps the board in SQLite: it opens and upgrades the tables, groups writes into transactions and
// turns rows into agents, tickets, comments and projects. Open does all schema work and settles
// interrupted runs in one transaction before it hands out the board. The list readers put a
// caller's SQL suffix behind a fixed column list and read the columns by position, so list and
// positions must change together; the single-row readers build on them. Readers and addComment
// work on the caller's lease, so they can join its transaction, while Snapshot and Thread take
// their own.
void bindArgs(base::Stmt& st, const Args& args, int first) {
  int i = first;
  for (const auto& a : args) {
    if (const auto* s = std::get_if<std::string>(&a)) st.bind(i++, *s);
    else st.bind(i++, std::get<int64_t>(a));
  }
}

base::Status run(base::Lease& q, std::string_view sql, const Args& args) {
  auto st = q.prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindArgs(**st, args);
  return (*st)->run();
}

base::Result<int64_t> count(base::Lease& q, std::string_view sql, const Args& args) {
  auto st = q.prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindArgs(**st, args);
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  return *row ? (*st)->col_int(0) : 0;
}

// One element that is not a text fails the whole list. Rows older than the steps column hold its
// default '[]' and give an empty list.
base::Result<std::vector<std::string>> decodeSteps(const std::string& text) {
  auto v = base::parse_json(text);
  if (!v) return std::unexpected(v.error().wrap("steps"));
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return base::fail_plain("steps: not a list of texts");
  for (const auto& e : *v) {
    if (!e.is_string()) return base::fail_plain("steps: not a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string encodeSteps(const std::vector<std::string>& steps) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  base::json l = base::json::array();
  for (const auto& s : steps) l.push_back(s);
  return base::dump(l);
}

// Only stores the handles and touches no table. Open has to follow before the readers can count on
// the schema.
Board::Board(session::Manager& m, std::function<void()> ch)
    : mgr(m), db(m.DB()), dir(m.DataDir() + "/agents"), changed(std::move(ch)) {}

int64_t Board::now() { return base::now_ms(); }

// Commits only when step succeeds; otherwise everything it wrote is rolled back and its own error
// is returned. step must use the lease it is given, or its statements would not belong to this
// transaction.
base::Status Board::tx(const std::function<base::Status(base::Lease&)>& step) {
  auto lease = db.lease();
  auto t = base::Tx::begin(lease);
  if (!t) return std::unexpected(t.error());
  if (auto st = step(lease); !st) {
    t->rollback();
    return st;
  }
  return t->commit();
}

namespace {

base::Result<bool> tableExists(base::Lease& q, const std::string& table) {
  auto st = q.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, table);
  // The query yields a row only for an existing table, so the result of step is already the
  // answer.
  return (*st)->step();
}

}  // namespace

// The order matters: tables, then missing columns, then triggers and indexes that use those
// columns, then the runs cut off. SQLite's schema changes are transactional, so a failure at any
// point leaves the database as it was.
base::Result<std::shared_ptr<Board>> Board::Open(session::Manager& mgr, std::function<void()> changed) {
  auto b = std::make_shared<Board>(mgr, std::move(changed));
  auto st = b->tx([&](base::Lease& q) -> base::Status {
    // A table made now gets its migrated columns at once; the migrations
    // are for the tables an older daemon made.
    std::set<std::string> made;
    for (const auto& s : tableStatements()) {
      std::string table = tableOf(s);
      // Index statements name no table for tableOf. They count as existing, so they run as written
      // and are not entered in made.
      auto exists = table.empty() ? base::Result<bool>(true) : tableExists(q, table);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) made.insert(table);
      if (auto r = q.exec(*exists ? s : withMigratedColumns(s)); !r) return r;
    }
    for (const auto& m : migrations()) {
      // A board_agents created a moment ago already has model, rev and the rest, so its ALTER
      // statements are skipped.
      if (made.contains(tableOf(m))) continue;
      auto r = q.exec("ALTER TABLE " + m);
      // SQLite has no "if not exists" for added columns. A duplicate column means that an earlier
      // opening has applied this migration; any other error ends the opening.
      if (!r && r.error().message().find("duplicate column") == std::string::npos) return r;
    }
    for (const auto& s : syncSchema())
      if (auto r = q.exec(s); !r) return r;
    for (const auto& s : revIndexes())
      if (auto r = q.exec(s); !r) return r;

    // Runs the last stop cut off: the sessions were marked interrupted by
    // the manager's replay; the tickets say so and wait for a comment,
    // unless a further run had been asked for.
    constexpr std::string_view cut = "WHERE run = 'running' AND agent IN (SELECT id FROM board_agents WHERE home = '')";
    // Limited to agents whose home is empty, the ones this daemon runs. The tickets are read
    // before the update below, which would leave none of them 'running' to be found.
    auto ts = b->tickets(q, cut);
    if (!ts) return std::unexpected(ts.error());
    for (const auto& t : *ts) {
      Comment c;
      c.author = "kiv";
      c.body = "The daemon restarted; comment to run it again.";
      if (auto r = b->addComment(q, t.id, std::move(c)); !r) return std::unexpected(r.error());
    }
    // SQLite computes all new values from the old row, so setting requeue to 0 does not hide the 1
    // that CASE tests. A ticket with requeue 1 becomes 'queued' for Start to pick up; the others
    // get an empty run.
    return run(q,
               "UPDATE board_tickets SET run = CASE WHEN requeue = 1 THEN 'queued' ELSE '' END, requeue = 0, "
               "failed = 1 WHERE run = 'running' AND agent IN (SELECT id FROM board_agents WHERE home = '')");
  });
  if (!st) return std::unexpected(st.error());
  b->repairFolders();
  return b;
}

std::string Board::agentDir(std::string_view id) const { return dir + "/" + std::string(id); }

std::string Board::readMemory(std::string_view id) const {
  auto r = base::read_file(agentDir(id) + "/memory.md");
  if (r) return std::move(*r);
  // An agent without a memory file is normal and not logged. Other read errors are logged, but the
  // agent still loads, with empty memory.
  if (!r.error().is(base::ErrNotExist))
    base::logf("board: agent {}: read memory: {}", id, r.error().message());
  return {};
}

// suffix becomes part of the SQL text, so values belong in args, where they are bound. One agent
// with unreadable skills fails the whole call.
base::Result<std::vector<Agent>> Board::agents(base::Lease& q, std::string_view suffix, const Args& args) {
  std::string sql =
      "SELECT id, name, profile, instructions, skills, mcp, folder, max_parallel, chat, created_at, model, home, "
      "updated_at, job, avatar, permission FROM board_agents " +
      std::string(suffix);
  auto st = q.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto& s = **st;
  bindArgs(s, args);
  std::vector<Agent> out;
  base::Status bad;
  auto each = s.each([&] {
    // The callback returns nothing and so cannot end the iteration. After the first bad row it
    // skips the rest, which keeps the first error.
    if (!bad) return;
    Agent a;
    a.id = s.col_text(0);
    a.name = s.col_text(1);
    a.profile = s.col_text(2);
    a.instructions = s.col_text(3);
    a.mcp = s.col_text(5);
    a.folder = s.col_text(6);
    a.max_parallel = s.col_int(7);
    a.chat = s.col_text(8);
    a.created_at = s.col_int(9);
    a.model = s.col_text(10);
    a.home = s.col_text(11);
    a.updated_at = s.col_int(12);
    a.job = s.col_text(13);
    a.avatar = s.col_text(14);
    a.permission = s.col_text(15);
    auto sk = base::parse_json(s.col_text(4));
    // A JSON null is accepted as no skills. An object or a bare text is an error, so damaged data
    // is not mistaken for an empty list.
    if (!sk || !(sk->is_array() || sk->is_null())) {
      bad = base::fail_plain(fmt::format("agent {}: skills are not a list of skills", a.id));
      return;
    }
    if (sk->is_array())
      for (const auto& e : *sk) {
        Skill k;
        auto r = base::FieldReader(e, false);
        r.str("name", k.name).str("description", k.description).str("content", k.content);
        if (auto f = r.finish(); !f) {
          bad = base::fail_plain(fmt::format("agent {}: skills: {}", a.id, f.error().message()));
          return;
        }
        a.skills.push_back(std::move(k));
      }
    out.push_back(std::move(a));
  });
  // Two different failures: each reports that SQLite could not deliver the rows, bad that a
  // delivered row could not be decoded.
  if (!each) return std::unexpected(each.error());
  if (!bad) return std::unexpected(bad.error());
  // The memory files are read after the rows, so no file work happens while
  // the statement is open.
  for (auto& a : out) a.memory = readMemory(a.id);
  return out;
}

base::Result<Agent> Board::agent(base::Lease& q, std::string_view id) {
  auto as = agents(q, "WHERE id = ?", {std::string(id)});
  if (!as) return std::unexpected(as.error());
  // kickLocked tests for ErrNotFound to tell a missing agent from a failed read.
  if (as->empty()) return base::fail(ErrNotFound, "agent " + base::quote(id));
  return std::move(as->front());
}

// The comment count comes from a subquery that takes only comments with an empty kind, so it can
// be lower than the number of comments Thread returns.
base::Result<std::vector<Ticket>> Board::tickets(base::Lease& q, std::string_view suffix, const Args& args) {
  std::string sql =
      "SELECT id, title, description, status, project, agent, ref, url, run, session, created_at, updated_at, "
      "chat, rev, folder, worktree, (SELECT COUNT(*) FROM board_comments c WHERE c.ticket = board_tickets.id "
      "AND c.kind = ''), failed, reply_to FROM board_tickets " +
      std::string(suffix);
  auto st = q.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto& s = **st;
  bindArgs(s, args);
  std::vector<Ticket> out;
  auto each = s.each([&] {
    Ticket t;
    t.id = s.col_text(0);
    t.title = s.col_text(1);
    t.description = s.col_text(2);
    t.status = s.col_text(3);
    t.project = s.col_text(4);
    t.agent = s.col_text(5);
    t.ref = s.col_text(6);
    t.url = s.col_text(7);
    t.run = s.col_text(8);
    t.session = s.col_text(9);
    t.created_at = s.col_int(10);
    t.updated_at = s.col_int(11);
    t.chat = s.col_int(12) != 0;
    t.rev = s.col_int(13);
    t.folder = s.col_text(14);
    t.worktree = s.col_text(15);
    t.comments = s.col_int(16);
    t.failed = s.col_int(17) != 0;
    t.replyTo = s.col_text(18);
    out.push_back(std::move(t));
  });
  if (!each) return std::unexpected(each.error());
  return out;
}

base::Result<Ticket> Board::ticket(base::Lease& q, std::string_view id) {
  auto ts = tickets(q, "WHERE id = ?", {std::string(id)});
  if (!ts) return std::unexpected(ts.error());
  if (ts->empty()) return base::fail(ErrNotFound, "ticket " + base::quote(id));
  return std::move(ts->front());
}

// Expects the nine columns in the order of cols in Board::comments; another query that uses it
// must select them in the same order.
base::Result<Comment> scanComment(base::Stmt& s) {
  Comment c;
  c.id = s.col_text(0);
  c.author = s.col_text(1);
  c.body = s.col_text(2);
  c.created_at = s.col_int(3);
  c.parent = s.col_text(4);
  c.kind = s.col_text(5);
  c.session = s.col_text(6);
  c.seconds = s.col_int(7);
  auto steps = decodeSteps(s.col_text(8));
  if (!steps) return std::unexpected(steps.error().wrap("comment " + c.id));
  c.steps = std::move(*steps);
  return c;
}

// The inner query takes the newest comments up to limit, the outer one puts them back in time
// order: of comments made at 1 to 5, a limit of 3 picks 5, 4, 3 and returns 3, 4, 5. A negative
// limit means no limit in SQLite.
base::Result<std::vector<Comment>> Board::comments(base::Lease& q, std::string_view ticket, int64_t limit,
                                                   bool plain_only) {
  constexpr std::string_view cols = "id, author, body, created_at, parent, kind, session, seconds, steps";
  std::string sql = fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM board_comments WHERE ticket = ?{1} ORDER BY created_at DESC, id DESC "
      "LIMIT ?) ORDER BY created_at, id",
      cols, plain_only ? " AND kind = ''" : "");
  auto st = q.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto& s = **st;
  // The plain_only condition has no placeholder, so the ticket is 1 and the limit 2 in both forms
  // of the query.
  s.bind(1, ticket).bind(2, limit);
  std::vector<Comment> out;
  base::Status bad;
  auto each = s.each([&] {
    if (!bad) return;
    auto c = scanComment(s);
    if (!c) bad = std::unexpected(c.error());
    else out.push_back(std::move(*c));
  });
  if (!each) return std::unexpected(each.error());
  if (!bad) return std::unexpected(bad.error());
  return out;
}

base::Result<std::vector<Project>> Board::projects(base::Lease& q) {
  auto st = q.prepare("SELECT name, folder FROM board_projects WHERE gone = 0 ORDER BY name");
  if (!st) return std::unexpected(st.error());
  auto& s = **st;
  std::vector<Project> out;
  auto each = s.each([&] { out.push_back(Project{s.col_text(0), s.col_text(1)}); });
  if (!each) return std::unexpected(each.error());
  return out;
}

// Always gives the comment a new id, whatever the caller set, and returns it as stored. It makes
// two writes, so it belongs inside tx, which keeps the insert and the ticket's new time together.
base::Result<Comment> Board::addComment(base::Lease& q, std::string_view ticket, Comment c) {
  c.id = session::NewID();
  int64_t t = now();
  if (c.created_at == 0) {
    // Keeps times within a ticket rising, so sorting by created_at follows the order of adding.
    // With a last comment at 1000, a clock at 1000 or set back to 900 gives 1001; for a first
    // comment the clock's time stands. A time set by the caller is kept.
    auto next = count(q, "SELECT MAX(?, COALESCE(MAX(created_at), 0) + 1) FROM board_comments WHERE ticket = ?",
                      {t, std::string(ticket)});
    if (!next) return std::unexpected(next.error());
    c.created_at = *next;
  }
  if (auto st = run(q,
                    "INSERT INTO board_comments(id, ticket, author, body, created_at, parent, kind, session, "
                    "seconds, steps) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {c.id, std::string(ticket), c.author, c.body, c.created_at, c.parent, c.kind, c.session,
                     c.seconds, encodeSteps(c.steps)});
      !st)
    return std::unexpected(st.error());
  // Writes the clock's time even when the comment carries its own. If that is not later than the
  // stored time, the update trigger raises it to the old value plus one.
  if (auto st = run(q, "UPDATE board_tickets SET updated_at = ? WHERE id = ?", {t, std::string(ticket)}); !st)
    return std::unexpected(st.error());
  return c;
}

base::Result<Contents> Board::Snapshot() {
  auto q = db.lease();
  Contents c;
  auto as = agents(q, "ORDER BY created_at, id");
  if (!as) return std::unexpected(as.error());
  c.agents = std::move(*as);
  auto ps = projects(q);
  if (!ps) return std::unexpected(ps.error());
  c.projects = std::move(*ps);
  // Chat tickets are left out here; they can still be read by id through Thread.
  auto ts = tickets(q, "WHERE chat = 0 ORDER BY id");
  if (!ts) return std::unexpected(ts.error());
  c.tickets = std::move(*ts);
  return c;
}

base::Result<std::pair<Ticket, std::vector<Comment>>> Board::Thread(std::string_view id) {
  auto q = db.lease();
  auto t = ticket(q, id);
  if (!t) return std::unexpected(t.error());
  // The limit of -1 and false for plain_only give the whole thread, including the comments with a
  // kind that launch leaves out of a prompt.
  auto cs = comments(q, id, -1, false);
  if (!cs) return std::unexpected(cs.error());
  return std::make_pair(std::move(*t), std::move(*cs));
}

}  // namespace kiv::board
