// Export and import of the board document (see sync.h for the merge rules).
#include "board/sync.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/quote.h"
#include "board/check.h"
#include "board/list.h"
#include "board/sql.h"
#include "session/cmdline.h"

namespace kiv::board {
namespace {

// The most rows of one kind that a single Export sends; a kind that fills its page also lowers the
// document's revision, so the next call carries on from there.
constexpr int64_t kRowPage = 500;

// Statements without rows (importTicket has a local named run).
base::Status run_sql(base::Lease& q, std::string_view sql, const Args& args) { return run(q, sql, args); }

}  // namespace

void to_json(base::ordered_json& j, const SyncAgent& a) {
  j = base::ordered_json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["profile"] = a.profile;
  j["model"] = a.model;
  j["permission"] = a.permission;
  j["job"] = a.job;
  j["avatar"] = a.avatar;
  j["chat"] = a.chat;
  j["home"] = a.home;
  j["created_at"] = a.created_at;
  j["updated_at"] = a.updated_at;
}

void to_json(base::ordered_json& j, const SyncProject& p) {
  j = base::ordered_json::object();
  j["name"] = p.name;
  j["gone"] = p.gone;
  j["updated_at"] = p.updated_at;
}

void to_json(base::ordered_json& j, const SyncTicket& t) {
  to_json(j, t.t);
  j["chat"] = t.t.chat;
}

void to_json(base::ordered_json& j, const SyncComment& c) {
  to_json(j, c.c);
  j["ticket"] = c.ticket;
}

void to_json(base::ordered_json& j, const Sync& s) {
  j = base::ordered_json::object();
  j["rev"] = s.rev;
  j["agents"] = list(s.agents);
  j["projects"] = list(s.projects);
  j["tickets"] = list(s.tickets);
  j["comments"] = list(s.comments);
  j["gone"] = s.gone;
}

void read_sync(base::FieldReader& r, Sync& s) {
  r.i64("rev", s.rev)
      .objects("agents",
               [&](base::FieldReader& e) {
                 // A fresh value for each element, so a key missing in one agent cannot keep the
                 // value read for the agent before it.
                 SyncAgent a;
                 e.str("id", a.id)
                     .str("name", a.name)
                     .str("profile", a.profile)
                     .str("model", a.model)
                     .str("permission", a.permission)
                     .str("job", a.job)
                     .str("avatar", a.avatar)
                     .str("chat", a.chat)
                     .str("home", a.home)
                     .i64("created_at", a.created_at)
                     .i64("updated_at", a.updated_at);
                 s.agents.push_back(std::move(a));
               })
      .objects("projects",
               [&](base::FieldReader& e) {
                 SyncProject p;
                 e.str("name", p.name).boolean("gone", p.gone).i64("updated_at", p.updated_at);
                 s.projects.push_back(std::move(p));
               })
      .objects("tickets",
               [&](base::FieldReader& e) {
                 Ticket t;
                 e.str("id", t.id)
                     .str("title", t.title)
                     .str("description", t.description)
                     .str("status", t.status)
                     .str("project", t.project)
                     .str("agent", t.agent)
                     .str("ref", t.ref)
                     .str("url", t.url)
                     .str("run", t.run)
                     .str("session", t.session)
                     .i64("comments", t.comments)
                     .boolean("failed", t.failed)
                     .i64("created_at", t.created_at)
                     .i64("updated_at", t.updated_at)
                     .boolean("chat", t.chat);
                 s.tickets.push_back(SyncTicket{std::move(t)});
               })
      .objects("comments",
               [&](base::FieldReader& e) {
                 SyncComment c;
                 read_comment(e, c.c);
                 e.str("ticket", c.ticket);
                 s.comments.push_back(std::move(c));
               })
      .strings("gone", s.gone);
}

// An empty home marks an agent that lives on this daemon. Both an unassigned ticket (empty id) and
// an id with no row give false, so callers treat them like an agent living elsewhere.
base::Result<bool> Board::local(base::Lease& q, std::string_view agent_id) {
  if (agent_id.empty()) return false;
  auto n = count(q, "SELECT COUNT(*) FROM board_agents WHERE id = ? AND home = ''", {std::string(agent_id)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Rows in board_gone outlast the things they name. Import asks here before it stores an agent,
// ticket or comment, so an older copy from another machine cannot bring back what was deleted.
base::Result<bool> Board::isGone(base::Lease& q, std::string_view id) {
  auto n = count(q, "SELECT COUNT(*) FROM board_gone WHERE id = ?", {std::string(id)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Collects the rows with a revision above since, at most one page per kind. The caller passes the
// returned rev as the next since and repeats until nothing new arrives.
base::Result<Sync> Board::Export(int64_t since) {
  std::lock_guard lk(mu);
  Sync doc;
  {
    auto q = db.lease();
    auto n = count(q, "SELECT n FROM board_rev");
    if (!n) return std::unexpected(n.error());
    // Read before the rows: something written later may then be sent twice, but the document never
    // claims a revision newer than the one seen here.
    doc.rev = *n;
  }
  std::vector<std::string> failures;
  // One kind's page; a full page cuts the document's revision at its end.
  auto page = [&](std::string_view select, auto&& on_row) {
    auto q = db.lease();
    auto st = q.prepare(std::string(select) + " WHERE rev > ? ORDER BY rev LIMIT ?");
    if (!st) return failures.push_back(st.error().message());
    auto& s = **st;
    s.bind(1, since).bind(2, kRowPage);
    // The callback stores each row's revision in last; as rows come in order of rev, it ends up as
    // the highest one sent.
    int64_t rows = 0, last = 0;
    // A default Status is a success, so !bad means that a row has failed. The remaining rows are
    // then still stepped through, but skipped.
    base::Status bad;
    auto each = s.each([&] {
      if (!bad) return;
      ++rows;
      bad = on_row(s, last);
    });
    if (!each) return failures.push_back(each.error().message());
    if (!bad) return failures.push_back(bad.error().message());
    // With rev at 2000 and 500 agents ending at revision 740, the document's rev becomes 740. The
    // minimum holds across kinds: if comments were cut at 610, it becomes 610, and agents from 611
    // to 740 are sent again next time, where the import finds them not newer. Exactly 500 rows
    // count as a full page too.
    if (rows == kRowPage) doc.rev = std::min(doc.rev, last);
  };
  page("SELECT id, name, profile, model, job, avatar, chat, home, created_at, updated_at, rev, permission "
       "FROM board_agents",
       [&](base::Stmt& s, int64_t& rev) -> base::Status {
         // The values follow the order of SyncAgent's fields, not that of the columns: permission
         // is column 11 but the fifth field. The neighbouring fields are strings as well, so a
         // swap would still compile.
         SyncAgent a{s.col_text(0), s.col_text(1), s.col_text(2),  s.col_text(3), s.col_text(11), s.col_text(4),
                     s.col_text(5), s.col_text(6), s.col_text(7),  s.col_int(8),  s.col_int(9)};
         // An empty home would mean "lives here" on the receiving side, and Import refuses it, so
         // this daemon's own agents travel under its Host.
         if (a.home.empty()) a.home = Host;
         rev = s.col_int(10);
         doc.agents.push_back(std::move(a));
         return {};
       });
  page("SELECT name, gone, updated_at, rev FROM board_projects", [&](base::Stmt& s, int64_t& rev) -> base::Status {
    doc.projects.push_back(SyncProject{s.col_text(0), s.col_int(1) != 0, s.col_int(2)});
    rev = s.col_int(3);
    return {};
  });
  // The ticket id and rev are taken by position, as columns 9 and 10, so a column added ahead of
  // them shifts both.
  page("SELECT id, author, body, created_at, parent, kind, session, seconds, steps, ticket, rev FROM board_comments",
       [&](base::Stmt& s, int64_t& rev) -> base::Status {
         auto c = scanComment(s);
         if (!c) return std::unexpected(c.error());
         doc.comments.push_back(SyncComment{std::move(*c), s.col_text(9)});
         rev = s.col_int(10);
         return {};
       });
  page("SELECT id, rev FROM board_gone", [&](base::Stmt& s, int64_t& rev) -> base::Status {
    doc.gone.push_back(s.col_text(0));
    rev = s.col_int(1);
    return {};
  });
  // A failed page does not end the export at once; the other pages still run, and their messages
  // are returned together, one per line.
  if (!failures.empty()) {
    std::string msg;
    for (size_t i = 0; i < failures.size(); ++i) msg += (i ? "\n" : "") + failures[i];
    return base::fail_plain(std::move(msg));
  }
  auto q = db.lease();
  auto ts = tickets(q, "WHERE rev > ? ORDER BY rev LIMIT ?", {since, kRowPage});
  if (!ts) return std::unexpected(ts.error());
  // The same cut that page() makes, done by hand because tickets() returns whole tickets. back()
  // is valid here since the list has exactly kRowPage entries.
  if (static_cast<int64_t>(ts->size()) == kRowPage) doc.rev = std::min(doc.rev, ts->back().rev);
  for (auto& t : *ts) doc.tickets.push_back(SyncTicket{std::move(t)});
  return doc;
}

// Merges one ticket and returns whether the board changed, plus the session to kill once the
// transaction is through ("" for none). A ticket that is invalid, deleted or not newer gives false
// and lets the import go on; only a database error ends it.
base::Result<std::pair<bool, std::string>> Board::importTicket(base::Lease& q, const SyncTicket& in) {
  const Ticket& d = in.t;
  bool valid = matches(idPattern(), d.id) && (d.agent.empty() || matches(idPattern(), d.agent)) &&
               (d.session.empty() || matches(idPattern(), d.session)) &&
               (d.run.empty() || d.run == "queued" || d.run == "running") &&
               ticketFields(d.title, d.description, d.status, d.project, d.ref, d.url);
  if (!valid) {
    base::logf("board: sync: ticket {} left out: not valid", base::quote(d.id));
    return std::make_pair(false, std::string());
  }
  auto gone = isGone(q, d.id);
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return std::make_pair(false, std::string());
  auto localAgent = local(q, d.agent);
  if (!localAgent) return std::unexpected(localAgent.error());

  auto row = ticket(q, d.id);
  // Not finding the ticket is the normal case for a new one, so just the other errors are passed
  // on.
  if (!row && !row.error().is(ErrNotFound)) return std::unexpected(row.error());
  if (!row) {
    Ticket t = d;
    int64_t queued_at = 0;
    // Another machine's run state means nothing to an agent living here. A ticket arriving as
    // "running" with session s1 is stored as "queued" without a session, and a chat is stored
    // idle. For an agent living elsewhere the incoming state is kept and queued_at stays 0.
    if (*localAgent) {
      t.run.clear();
      t.session.clear();
      t.failed = false;
      if (!t.chat) {
        t.run = "queued";
        queued_at = now();
      }
    }
    if (auto st = insertTicket(q, queued_at, t); !st) return std::unexpected(st.error());
    return std::make_pair(true, std::string());
  }
  // Equal times keep the stored row, so importing the same document twice changes nothing the
  // second time.
  if (row->updated_at >= d.updated_at) return std::make_pair(false, std::string());

  std::string run = row->run, session = row->session, stop;
  bool failed = row->failed;
  // Normally the incoming time is stored. If the ticket keeps its local agent and the run states
  // differ, it is one more: an incoming 90 is stored as 91, which a machine still holding 90
  // accepts as newer.
  int64_t updated = d.updated_at;
  bool requeued = false;
  int64_t queued_at = 0;
  bool reassigned = d.agent != row->agent;
  if (!reassigned) {
    if (*localAgent) {
      // This daemon decides its own agent's run; the merged row is made the
      // newer one so the next export carries that state back.
      if (d.run != row->run || d.session != row->session || d.failed != row->failed) updated = d.updated_at + 1;
    } else {
      run = d.run;
      session = d.session;
      failed = d.failed;
    }
  } else {
    auto wasLocal = local(q, row->agent);
    if (!wasLocal) return std::unexpected(wasLocal.error());
    // The agent losing the ticket runs here, so its session has to end. It is only noted now,
    // because the transaction can still fail.
    if (*wasLocal && row->run == "running") stop = row->session;
    run = d.run;
    session = d.session;
    // Handing the ticket to an agent living here starts a new turn in the queue: the incoming run
    // and failure are dropped, and the session is the one already in the row, not the incoming
    // one.
    if (*localAgent) {
      run = "queued";
      requeued = true;
      queued_at = now();
      session = row->session;
      failed = false;
    } else {
      failed = d.failed;
    }
  }
  // Any reassignment clears requeue and reply_to, which belonged to the previous agent's work.
  // queued_at depends on requeued instead, so it is renewed just when the new agent lives here.
  int64_t re = reassigned ? 1 : 0;
  auto st = run_sql(q,
                    "UPDATE board_tickets SET title = ?, description = ?, status = ?, project = ?, agent = ?, ref = ?, "
                    "url = ?, run = ?, session = ?, failed = ?, requeue = CASE WHEN ? THEN 0 ELSE requeue END, "
                    "queued_at = CASE WHEN ? THEN ? ELSE queued_at END, "
                    "reply_to = CASE WHEN ? THEN '' ELSE reply_to END, updated_at = ? WHERE id = ?",
                    {d.title, d.description, d.status, d.project, d.agent, d.ref, d.url, run, session,
                     int64_t{failed}, re, int64_t{requeued}, queued_at, re, updated, d.id});
  if (!st) return std::unexpected(st.error());
  return std::make_pair(true, stop);
}

// Merges a document in one transaction and returns whether anything changed. The order matters:
// deletions come first so that the later steps can see them through isGone, and tickets come
// before comments because a comment wakes the agent of a ticket that must already be stored.
base::Result<bool> Board::Import(const Sync& doc) {
  std::lock_guard lk(mu);
  bool changed_any = false;
  std::vector<std::string> stop;
  auto st = tx([&](base::Lease& q) -> base::Status {
    // 1. Deletions win, except over what lives here.
    for (const auto& id : doc.gone) {
      if (!matches(idPattern(), id)) continue;
      // Matching chat as well as id protects the chat ticket of an agent living here, not just the
      // agent itself.
      auto mine = count(q, "SELECT COUNT(*) FROM board_agents WHERE home = '' AND (id = ? OR chat = ?)", {id, id});
      if (!mine) return std::unexpected(mine.error());
      if (*mine > 0) {
        base::logf("board: sync: gone {} left out: it lives here", base::quote(id));
        continue;
      }
      if (auto r = run_sql(q, "INSERT OR IGNORE INTO board_gone(id) VALUES(?)", {id}); !r) return r;
      // The id was already recorded, so its rows were dealt with when it was first stored.
      if (q.changes() == 0) continue;
      changed_any = true;
      // The ticket has to be read before the deletes below, since its session is gone with the
      // row. An id that names an agent finds no ticket here.
      if (auto t = ticket(q, id); t && t->run == "running") {
        auto l = local(q, t->agent);
        if (!l) return std::unexpected(l.error());
        if (*l) stop.push_back(t->session);
      }
      // The document does not say what kind of thing an id named, so it is tried in each table and
      // matches nothing in the wrong ones.
      for (const char* sql : {"DELETE FROM board_comments WHERE ticket = ?", "DELETE FROM board_tickets WHERE id = ?",
                              "DELETE FROM board_agents WHERE id = ? AND home != ''"})
        if (auto r = run_sql(q, sql, {id}); !r) return r;
    }
    // 2. Agents of other daemons; those living here are never changed.
    for (const auto& a : doc.agents) {
      Failures f;
      f.add(checkShort("name", a.name, true));
      f.add(checkShort("home", a.home, true));
      f.add(checkShort("profile", a.profile, false));
      f.add(checkShort("job", a.job, false));
      f.add(checkAvatar(a.avatar));
      // A bad agent is logged and skipped without failing the import. The test for an empty home
      // matters most: stored like that, a foreign agent would count as living here.
      if (!matches(idPattern(), a.id) || !matches(idPattern(), a.chat) || a.home.empty() ||
          !matches(modelPat(), a.model) || !session::KnownPermission(a.permission) || !f.empty()) {
        base::logf("board: sync: agent {} left out: not valid", base::quote(a.id));
        continue;
      }
      auto gone = isGone(q, a.id);
      if (!gone) return std::unexpected(gone.error());
      if (*gone) continue;
      auto s = q.prepare("SELECT home, updated_at FROM board_agents WHERE id = ?");
      if (!s) return std::unexpected(s.error());
      (*s)->bind(1, a.id);
      auto row = (*s)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        // The last five columns have no counterpart in the document, so an agent from elsewhere
        // starts with empty values for them.
        if (auto r = run_sql(q,
                             "INSERT INTO board_agents(id, name, profile, model, job, avatar, chat, home, created_at, "
                             "updated_at, permission, instructions, skills, mcp, folder, max_parallel) "
                             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '[]', '', '', 0)",
                             {a.id, a.name, a.profile, a.model, a.job, a.avatar, a.chat, a.home, a.created_at,
                              a.updated_at, a.permission});
            !r)
          return r;
        changed_any = true;
        continue;
      }
      // Columns belong to the current row, so both values are copied out before the statement is
      // reset.
      std::string home = (*s)->col_text(0);
      int64_t updated = (*s)->col_int(1);
      (*s)->reset();
      if (home.empty() || updated >= a.updated_at) continue;
      // chat and created_at are not updated; they stay as they were when the agent was first
      // stored.
      if (auto r = run_sql(q,
                           "UPDATE board_agents SET name = ?, profile = ?, model = ?, job = ?, avatar = ?, home = ?, "
                           "updated_at = ?, permission = ? WHERE id = ?",
                           {a.name, a.profile, a.model, a.job, a.avatar, a.home, a.updated_at, a.permission, a.id});
          !r)
        return r;
      changed_any = true;
    }
    // 3. Projects: the newer listing wins; the folder is this machine's own.
    for (const auto& p : doc.projects) {
      if (!checkShort("a project's name", p.name, true)) continue;
      auto s = q.prepare("SELECT updated_at FROM board_projects WHERE name = ?");
      if (!s) return std::unexpected(s.error());
      (*s)->bind(1, p.name);
      auto row = (*s)->step();
      if (!row) return std::unexpected(row.error());
      bool exists = *row;
      int64_t updated = exists ? (*s)->col_int(0) : 0;
      (*s)->reset();
      // A removed project keeps its row with gone set, so unlike an id in board_gone it can
      // return: a removal at time 40 is undone by a listing with gone false at 41.
      base::Status r;
      // Existence is tested apart from the time, so a new project is stored even when its
      // updated_at is 0.
      if (!exists)
        r = run_sql(q, "INSERT INTO board_projects(name, folder, gone, updated_at) VALUES(?, '', ?, ?)",
                    {p.name, int64_t{p.gone}, p.updated_at});
      else if (updated < p.updated_at)
        r = run_sql(q, "UPDATE board_projects SET gone = ?, updated_at = ? WHERE name = ?",
                    {int64_t{p.gone}, p.updated_at, p.name});
      else
        continue;
      if (!r) return r;
      changed_any = true;
    }
    // 4. Tickets.
    for (const auto& t : doc.tickets) {
      auto r = importTicket(q, t);
      if (!r) return std::unexpected(r.error());
      changed_any = changed_any || r->first;
      if (!r->second.empty()) stop.push_back(r->second);
    }
    // 5. Comments accumulate; a user's plain comment wakes a local agent.
    for (const auto& sc : doc.comments) {
      const Comment& c = sc.c;
      if (!matches(idPattern(), c.id) || !matches(idPattern(), sc.ticket) || !checkComment(c)) continue;
      auto gone = isGone(q, sc.ticket);
      if (!gone) return std::unexpected(gone.error());
      if (*gone) continue;
      if (auto r = run_sql(q,
                           "INSERT OR IGNORE INTO board_comments(id, ticket, author, body, created_at, parent, kind, "
                           "session, seconds, steps) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           {c.id, sc.ticket, c.author, c.body, c.created_at, c.parent, c.kind, c.session, c.seconds,
                            encodeSteps(c.steps)});
          !r)
        return r;
      // Without this, every repeated import of the same comment would wake the agent again.
      if (q.changes() == 0) continue;
      changed_any = true;
      // AddComment stores the user's words with the author "you" and an empty kind; events and
      // other authors' comments start no work.
      if (c.author != "you" || !c.kind.empty()) continue;
      auto t = ticket(q, sc.ticket);
      if (!t) {
        // The comment is already stored at this point and stays, although there is no ticket to
        // wake.
        if (t.error().is(ErrNotFound)) continue;
        return std::unexpected(t.error());
      }
      auto l = local(q, t->agent);
      if (!l) return std::unexpected(l.error());
      // An agent living elsewhere is not woken from here; its own daemon does that when it imports
      // the comment.
      if (*l)
        if (auto r = wake(q, c.parent, *t); !r) return r;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Reached only after the transaction succeeded, so a failed import stops no session.
  for (const auto& s : stop) kill(s);
  if (changed_any) {
    kickLocked();
    changed();
  }
  return changed_any;
}

}  // namespace kiv::board
