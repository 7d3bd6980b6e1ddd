// Tickets and their comments; changes the user makes are recorded on the
// ticket as event comments.
#include <fmt/format.h>

#include <map>

#include "base/quote.h"
#include "base/utf8.h"
#include "board/board.h"
#include "board/check.h"
#include "board/sql.h"
#include "session/session.h"

namespace kiv::board {
namespace {

// The name of an assigned agent ("" for none); an unknown id is a bad request.
base::Result<std::string> agentName(base::Lease& q, std::string_view id) {
  if (id.empty()) return std::string();
  auto st = q.prepare("SELECT name FROM board_agents WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(bad(fmt::format("agent {} does not exist", base::quote(id))));
  return (*st)->col_text(0);
}

}  // namespace

// The caller chooses run and queued_at together. The columns for folder, worktree and requeue
// start empty or 0, and reply_to is left to the table's default.
base::Status Board::insertTicket(base::Lease& q, int64_t queued_at, const Ticket& t) {
  return run(q,
             "INSERT INTO board_tickets(id, title, description, status, project, agent, ref, url, run, session, chat, "
             "created_at, updated_at, failed, queued_at, folder, worktree, requeue) "
             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', 0)",
             {t.id, t.title, t.description, t.status, t.project, t.agent, t.ref, t.url, t.run, t.session,
              int64_t{t.chat}, t.created_at, t.updated_at, int64_t{t.failed}, queued_at});
}

// Asks the ticket's agent to look at it again. At time 900, an idle ticket becomes queued at 900,
// one queued since 700 keeps its 700 and so its place, and a running one goes on running with
// requeue set to 1. In each case the new reply_to replaces the old one.
base::Status Board::wake(base::Lease& q, std::string_view reply_to, const Ticket& t) {
  if (t.agent.empty()) return {};
  // Every right-hand side reads the row as it was.
  return run(q,
             "UPDATE board_tickets SET reply_to = ?, "
             "requeue = CASE WHEN run = 'running' THEN 1 ELSE requeue END, "
             "queued_at = CASE WHEN run = 'queued' THEN queued_at ELSE ? END, "
             "run = CASE WHEN run = 'running' THEN 'running' ELSE 'queued' END WHERE id = ?",
             {std::string(reply_to), now(), t.id});
}

// Uses the caller's lease, so the record is written in the same transaction as the change it
// describes.
base::Status Board::event(base::Lease& q, std::string_view ticket, std::string body, std::string author) {
  Comment c;
  c.author = std::move(author);
  c.kind = "event";
  c.body = std::move(body);
  auto r = addComment(q, ticket, std::move(c));
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<Ticket> Board::CreateTicket(NewTicket nt) {
  // Filled in before the checks, so that they see the status that will be stored.
  if (nt.status.empty()) nt.status = "backlog";
  Failures f;
  f.add(ticketFields(nt.title, nt.description, nt.status, nt.project, nt.ref, nt.url));
  for (const auto& c : nt.comments) f.add(checkComment(c));
  // The checks are gathered before the lock is taken, and nothing has been written when one fails.
  if (!f.empty()) return std::unexpected(f.result().error());

  std::lock_guard lk(mu);
  Ticket t;
  auto st = tx([&](base::Lease& q) -> base::Status {
    // Looked up before the first write, so an unknown agent ends the call without a ticket.
    auto name = agentName(q, nt.agent);
    if (!name) return std::unexpected(name.error());
    int64_t at = now();
    t.id = session::NewID();
    t.title = nt.title;
    t.description = nt.description;
    t.status = nt.status;
    t.project = nt.project;
    t.agent = nt.agent;
    t.ref = nt.ref;
    t.url = nt.url;
    t.created_at = t.updated_at = at;
    t.run = nt.agent.empty() ? "" : "queued";
    if (auto r = insertTicket(q, at, t); !r) return r;
    // Given comments bring their threads along: a parent naming an earlier
    // given comment follows it to its new id.
    std::map<std::string, std::string> ids;
    // Comments given with ids a and b, where b has the parent a, are stored under new ids, say x1
    // and x2, and x2 gets the parent x1. A parent that is unknown or comes later in the list
    // becomes empty, which makes the comment top-level.
    for (auto c : nt.comments) {
      // Kept aside because c is moved into addComment before the old id is entered in the map.
      std::string given = c.id;
      auto it = c.parent.empty() ? ids.end() : ids.find(c.parent);
      c.parent = it == ids.end() ? "" : it->second;
      auto stored = addComment(q, t.id, std::move(c));
      if (!stored) return std::unexpected(stored.error());
      if (!given.empty()) ids[given] = stored->id;
    }
    if (auto r = event(q, t.id, "created the ticket"); !r) return r;
    if (!t.agent.empty())
      if (auto r = event(q, t.id, "assigned this to " + *name); !r) return r;
    // Read back so that t also holds what the inserts above changed in the database.
    auto back = ticket(q, t.id);
    if (!back) return std::unexpected(back.error());
    t = std::move(*back);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  kickLocked();
  changed();
  auto q = db.lease();
  // kickLocked may have moved the ticket on, so it is read once more for the caller. The ticket is
  // already stored by now, so if this read fails the earlier copy is returned instead of an error.
  if (auto again = ticket(q, t.id)) return std::move(*again);
  return t;
}

// Fields that are not set in the patch keep their stored values. The agent is checked inside the
// transaction, not with the others, because that needs the database.
base::Result<Ticket> Board::PatchTicket(std::string_view id, const TicketPatch& p) {
  Failures f;
  if (p.title) f.add(checkShort("title", *p.title, true));
  if (p.description) f.add(checkLong("description", *p.description));
  if (p.status) f.add(checkStatus(*p.status));
  if (p.project) f.add(checkShort("project", *p.project, false));
  if (!f.empty()) return std::unexpected(f.result().error());

  std::lock_guard lk(mu);
  Ticket t;
  std::string stop;
  auto st = tx([&](base::Lease& q) -> base::Status {
    auto got = ticket(q, id);
    if (!got) return std::unexpected(got.error());
    t = std::move(*got);
    if (t.chat) return std::unexpected(bad("a chat changes with its agent"));
    // Must come before t.status is overwritten, as the event names both the old and the new
    // status. Setting the same status again records nothing.
    if (p.status && *p.status != t.status)
      if (auto r = event(q, t.id, moved(t.status, *p.status)); !r) return r;
    if (p.title) t.title = *p.title;
    if (p.description) t.description = *p.description;
    if (p.status) t.status = *p.status;
    if (p.project) t.project = *p.project;
    bool reassigned = false;
    // Naming the current agent again is no reassignment, so it neither stops the run nor queues
    // the ticket anew.
    if (p.agent && *p.agent != t.agent) {
      auto name = agentName(q, *p.agent);
      if (!name) return std::unexpected(name.error());
      if (auto r = event(q, t.id, p.agent->empty() ? "unassigned this" : "assigned this to " + *name); !r) return r;
      // Taken before run is overwritten below; afterwards nothing would show that a session was
      // active.
      if (t.run == "running") stop = t.session;
      t.agent = *p.agent;
      t.run = t.agent.empty() ? "" : "queued";
      reassigned = true;
    }
    int64_t at = now();
    // Bound four times in the statement: a reassignment clears requeue, failed and reply_to and
    // sets queued_at to at. With 0, as for a change of title alone, these four columns keep their
    // values and updated_at still moves.
    int64_t re = reassigned ? 1 : 0;
    if (auto r = run(q,
                     "UPDATE board_tickets SET title = ?, description = ?, status = ?, project = ?, agent = ?, "
                     "run = ?, requeue = CASE WHEN ? THEN 0 ELSE requeue END, "
                     "queued_at = CASE WHEN ? THEN ? ELSE queued_at END, "
                     "failed = CASE WHEN ? THEN 0 ELSE failed END, "
                     "reply_to = CASE WHEN ? THEN '' ELSE reply_to END, updated_at = ? WHERE id = ?",
                     {t.title, t.description, t.status, t.project, t.agent, t.run, re, re, at, re, re, at, t.id});
        !r)
      return r;
    auto back = ticket(q, t.id);
    if (!back) return std::unexpected(back.error());
    t = std::move(*back);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Done after the transaction, so a patch that fails leaves the old agent's session running.
  kill(stop);
  kickLocked();
  changed();
  auto q = db.lease();
  if (auto again = ticket(q, t.id)) return std::move(*again);
  return t;
}

base::Status Board::DeleteTicket(std::string_view id) {
  std::lock_guard lk(mu);
  Ticket t;
  auto st = tx([&](base::Lease& q) -> base::Status {
    auto got = ticket(q, id);
    if (!got) return std::unexpected(got.error());
    t = std::move(*got);
    if (t.chat) return std::unexpected(bad("a chat is deleted with its agent"));
    if (auto r = run(q, "DELETE FROM board_comments WHERE ticket = ?", {t.id}); !r) return r;
    if (auto r = run(q, "DELETE FROM board_tickets WHERE id = ?", {t.id}); !r) return r;
    // Recording the id along with the deletes lets Export pass the deletion on to other machines
    // and keeps Import from storing the ticket again.
    return run(q, "INSERT OR IGNORE INTO board_gone(id) VALUES(?)", {t.id});
  });
  if (!st) return st;
  // t is the copy read before the delete, so it still knows the run and its session.
  if (t.run == "running") kill(t.session);
  kickLocked();
  changed();
  return {};
}

base::Result<Comment> Board::AddComment(std::string_view ticket_id, std::string body, std::string parent) {
  if (base::trim(body).empty()) return std::unexpected(bad("body is required"));
  if (auto st = checkLong("body", body); !st) return std::unexpected(st.error());

  std::lock_guard lk(mu);
  Comment stored;
  auto st = tx([&](base::Lease& q) -> base::Status {
    auto t = ticket(q, ticket_id);
    if (!t) return std::unexpected(t.error());
    if (!parent.empty()) {
      // Threads are one level deep. If r1 answers c1, a comment with the parent r1 is refused
      // because r1 has a parent itself; so are events and comments of other tickets.
      auto n = count(q,
                     "SELECT COUNT(*) FROM board_comments WHERE id = ? AND ticket = ? AND kind = '' AND parent = ''",
                     {parent, t->id});
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(bad("parent must be a top-level comment of this ticket"));
    }
    Comment c;
    c.author = "you";
    c.body = body;
    c.parent = parent;
    auto r = addComment(q, t->id, std::move(c));
    if (!r) return std::unexpected(r.error());
    stored = std::move(*r);
    // A top-level comment passes an empty parent, which clears an earlier reply_to. Without an
    // agent the comment is just stored.
    return wake(q, parent, *t);
  });
  if (!st) return std::unexpected(st.error());
  kickLocked();
  changed();
  return stored;
}

}  // namespace kiv::board
