/*
 * Drives a board through its calls and checks the outcome both in what they return and in the
 * SQLite rows beneath. Some tests write rows with raw SQL, to set up a state such as a run cut off
 * midway or to see what the database does by itself; others go through the board and read the
 * stored fields back. Opening the daemon again stands for a restart, and holding an agent's run
 * slot keeps the scheduler from moving a ticket between the act and the check. Refusals are
 * compared by their full message, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "board/schema.h"
#include "tests/board/board_fixture.h"

namespace kiv::board {
namespace {

using testing_board::Daemon;
namespace fs = std::filesystem;

// The counts are exact, so a table or trigger added to the schema has to be counted here too.
TEST(BoardStore, OpeningCreatesTheSchemaOnceAndKeepsTheCounter) {
  Daemon d;
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'board_%'"), 6);
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'board_comments_ticket'"), 1);
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 10);
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_rev"), 1);
  EXPECT_EQ(d.num("SELECT n FROM board_rev"), 0);
  d.ticket("t");
  int64_t n = d.num("SELECT n FROM board_rev");
  // Opening again must neither add a second counter row nor set n back. Rows take their revisions
  // from n, so a counter that started over would hand out numbers already in use, and an export
  // since a given revision would miss the new changes.
  d.open();
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_rev"), 1);
  EXPECT_EQ(d.num("SELECT n FROM board_rev"), n);
}

// A database written before the later columns existed gains exactly those
// columns, with their defaults, and keeps its rows.
TEST(BoardStore, OldTablesGainTheMissingColumns) {
  kiv::testing::TempDir tmp("kiv-board-old");
  {
    auto db = base::Db::open(tmp.str() + "/events.db");
    ASSERT_TRUE(db);
    {
    // The inner block ends the lease before the database is closed below, and the outer one lets
    // go of the database before the log opens the same file.
    auto q = (*db)->lease();
    for (const auto& s : tableStatements()) ASSERT_TRUE(q.exec(s));
    // An INSERT without a column list must give a value for every column, so this row fits only a
    // table of ten columns. The inserts thus also check that tableStatements() still makes the
    // tables in their early shape; a column added there, rather than as a later step, would make
    // them fail.
    ASSERT_TRUE(q.exec("INSERT INTO board_agents VALUES('a1', 'Ada', 'claude', '', '[]', '', '', 2, 'c1', 5)"));
    ASSERT_TRUE(q.exec("INSERT INTO board_tickets VALUES('t1', 'T', '', 'todo', '', 'a1', '', '', '', '', 0, '', '', "
                       "0, 0, 7, 8)"));
    ASSERT_TRUE(q.exec("INSERT INTO board_comments VALUES('m1', 't1', 'you', 'hi', 9)"));
    ASSERT_TRUE(q.exec("INSERT INTO board_projects VALUES('p', '/p')"));
    }
    std::ignore = (*db)->close();
  }
  auto l = eventlog::Log::Open(tmp.str() + "/events.db");
  ASSERT_TRUE(l);
  auto m = session::NewManager(**l, tmp.str());
  ASSERT_TRUE(m);
  auto b = Board::Open(**m, [] {});
  ASSERT_TRUE(b) << b.error().message();
  auto snap = (*b)->Snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->agents.size(), 1u);
  EXPECT_EQ(snap->agents[0].name, "Ada");
  EXPECT_EQ(snap->agents[0].model, "");
  EXPECT_EQ(snap->agents[0].updated_at, 0);
  ASSERT_EQ(snap->tickets.size(), 1u);
  // The old comment has no kind, and a comment with an empty kind counts as a plain one, so the
  // total is 1.
  EXPECT_EQ(snap->tickets[0].comments, 1);
  EXPECT_FALSE(snap->tickets[0].failed);
  ASSERT_EQ(snap->projects.size(), 1u);
  auto th = (*b)->Thread("t1");
  ASSERT_TRUE(th);
  EXPECT_EQ(th->second[0].kind, "");
  EXPECT_TRUE(th->second[0].steps.empty());

  // The same columns in the same order as a new board's, whose tables are
  // made with them at once.
  auto columns = [](base::Db& db, const std::string& table) {
    auto q = db.lease();
    // Folds a table's columns into one string in cid order, so that a single comparison covers
    // names, types, defaults and order. The ifnull matters: joining a NULL default with || gives
    // NULL, which group_concat skips, and a column without a default would drop out of the
    // comparison. The word notnull is quoted because it is also an SQLite operator.
    auto st = q.prepare(
        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk, "
        "', ') FROM (SELECT * FROM pragma_table_info(?) ORDER BY cid)");
    EXPECT_TRUE(st);
    (*st)->bind(1, table);
    EXPECT_TRUE((*st)->step().value_or(false));
    return (*st)->col_text(0);
  };
  Daemon fresh;
  for (std::string t : {"board_agents", "board_projects", "board_tickets", "board_comments"}) {
    std::string migrated = columns((*m)->DB(), t);
    // Reads as: rev, an INTEGER, NOT NULL, default 0, not part of the primary key. Comparing the
    // two boards alone would also pass if both lacked the column, so its presence is checked
    // first.
    EXPECT_NE(migrated.find(" rev INTEGER 1 0 0"), std::string::npos) << migrated;
    EXPECT_EQ(migrated, columns(fresh.mgr->DB(), t)) << t;
  }
  // Taken down in the reverse of the order they were built, since the board works on the manager
  // and the manager on the log.
  b->reset();
  m->reset();
  std::ignore = (*l)->Close();
}

// Writes with raw SQL throughout, so the stamps seen here come from the database's triggers and
// not from the board's own code. One counter serves all tables: the three inserts get 1, 2 and 3
// across three different tables.
TEST(BoardStore, RevisionsAndChangeStamps) {
  Daemon d;
  d.exec("INSERT INTO board_agents(id, name, profile, instructions, skills, mcp, folder, max_parallel, chat, "
         "created_at) VALUES('a', 'A', 'claude', '', '[]', '', '', 1, 'c', 1)");
  d.exec("INSERT INTO board_tickets(id, title, description, status, project, agent, ref, url, run, session, chat, "
         "folder, worktree, requeue, queued_at, created_at, updated_at) "
         "VALUES('t', 'T', '', 'todo', '', '', '', '', '', '', 0, '', '', 0, 0, 1, 100)");
  d.exec("INSERT INTO board_comments(id, ticket, author, body, created_at) VALUES('m', 't', 'you', 'x', 1)");
  EXPECT_EQ(d.num("SELECT rev FROM board_agents"), 1);
  EXPECT_EQ(d.num("SELECT rev FROM board_tickets"), 2);
  EXPECT_EQ(d.num("SELECT rev FROM board_comments"), 3);
  EXPECT_EQ(d.num("SELECT n FROM board_rev"), 3);

  // A change may not move updated_at backwards or leave it as it was, or another daemon could not
  // tell that the row is newer. The row holds 100, so writing 50 gives 101, while 500 is already
  // later and stays as written. Either way the update takes just one revision.
  d.exec("UPDATE board_tickets SET updated_at = 50");
  EXPECT_EQ(d.num("SELECT updated_at FROM board_tickets"), 101);
  EXPECT_EQ(d.num("SELECT rev FROM board_tickets"), 4);
  d.exec("UPDATE board_tickets SET updated_at = 500");
  EXPECT_EQ(d.num("SELECT updated_at FROM board_tickets"), 500);
  EXPECT_EQ(d.num("SELECT rev FROM board_tickets"), 5);

  // Deleting a row takes no revision, so the counter stays at 5. It is the row in board_gone that
  // takes the next one, 6, and so lets an export since revision 5 report the deletion.
  d.exec("DELETE FROM board_comments");
  EXPECT_EQ(d.num("SELECT n FROM board_rev"), 5);
  d.exec("INSERT INTO board_gone(id) VALUES('m')");
  EXPECT_EQ(d.num("SELECT rev FROM board_gone"), 6);
}

TEST(BoardStore, RecoveryOfRunsARestartCutOff) {
  Daemon d;
  Agent a = d.agent();
  // This agent's home names another daemon. Its runs do not belong to this one, so a restart here
  // must leave them alone.
  d.exec("INSERT INTO board_agents(id, name, profile, instructions, skills, mcp, folder, max_parallel, chat, "
         "created_at, home) VALUES('far', 'Far', 'claude', '', '[]', '', '', 1, 'fc', 1, 'elsewhere')");
  struct Case {
    std::string agent;
    int requeue;
    std::string run;
    bool failed;
    int comments;
  } cases[] = {
      {a.id, 1, "queued", true, 1},
      {a.id, 0, "", true, 1},
      {"far", 0, "running", false, 0},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // Created without an agent and then changed by SQL, so the ticket reaches the running state
    // without a run being started.
    Ticket t = d.ticket("t");
    ids.push_back(t.id);
    d.exec("UPDATE board_tickets SET agent = '" + c.agent + "', run = 'running', session = 's', requeue = " +
           std::to_string(c.requeue) + " WHERE id = '" + t.id + "'");
  }
  // Recovery happens while the board opens, so the rows above must all be in place by now.
  d.open();
  for (size_t i = 0; i < ids.size(); ++i) {
    Ticket t = d.get(ids[i]);
    EXPECT_EQ(t.run, cases[i].run) << i;
    EXPECT_EQ(t.failed, cases[i].failed) << i;
    EXPECT_EQ(t.comments, cases[i].comments) << i;
    auto th = d.thread(ids[i]);
    if (cases[i].comments) {
      EXPECT_EQ(th.back().author, "kiv");
      EXPECT_EQ(th.back().body, "The daemon restarted; comment to run it again.");
    }
  }
}

TEST(BoardStore, CommentTimesThreadsAndTheNewestThirty) {
  Daemon d;
  Ticket t = d.ticket("t");
  {
    // Comments written in one millisecond still get increasing times.
    auto q = d.mgr->DB().lease();
    // Starting far ahead of the clock forces the case without having to make two writes in the
    // same millisecond. The later two give no time of their own, and the clock is behind the
    // thread, so each gets the last time plus one: future + 1, then future + 2.
    int64_t future = Board::now() + 1000000;
    auto first = d.board->addComment(q, t.id, Comment{.author = "you", .body = "a", .created_at = future});
    auto second = d.board->addComment(q, t.id, Comment{.author = "you", .body = "b"});
    auto third = d.board->addComment(q, t.id, Comment{.author = "you", .body = "c"});
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(second->created_at, future + 1);
    EXPECT_EQ(third->created_at, future + 2);
  }

  Ticket u = d.ticket("u");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(d.board->AddComment(u.id, "c" + std::to_string(i), ""));
    if (i % 10 == 0) {
      ASSERT_TRUE(d.board->PatchTicket(u.id, TicketPatch{.status = i % 20 ? "todo" : "done"}));
    }
  }
  auto l = d.mgr->DB().lease();
  auto newest = d.board->comments(l, u.id, 30, true);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 30u);
  // The thirty are plain comments only: c10 to c39. If the events after c10, c20 and c30 took up
  // places, the oldest entry would be later than c10. The result runs from oldest to newest even
  // though it is picked from the new end.
  EXPECT_EQ(newest->front().body, "c10");
  EXPECT_EQ(newest->back().body, "c39");
}

TEST(BoardStore, GivenCommentsBringTheirThreads) {
  Daemon d;
  NewTicket nt;
  nt.title = "t";
  // The ids given here only link the comments to each other. Each comment is stored under a new
  // id, so b's parent has to be changed from "a" to the id that a received. The parent of c
  // matches none of them, and c becomes a top-level comment instead of causing a refusal.
  nt.comments = {{.id = "a", .author = "you", .body = "A", .created_at = 10},
                 {.id = "b", .author = "Ada", .body = "B", .created_at = 11, .parent = "a"},
                 {.id = "c", .author = "you", .body = "C", .created_at = 12, .parent = "nobody"}};
  auto t = d.board->CreateTicket(nt);
  ASSERT_TRUE(t) << t.error().message();
  auto th = d.thread(t->id);
  ASSERT_EQ(th.size(), 4u);  // and the creation event
  EXPECT_NE(th[0].id, "a");
  EXPECT_EQ(th[1].parent, th[0].id);
  EXPECT_EQ(th[1].author, "Ada");
  EXPECT_EQ(th[2].parent, "");
  EXPECT_EQ(th[3].body, "created the ticket");
  // The ticket's count leaves events out: four entries in the thread, three of them comments.
  EXPECT_EQ(t->comments, 3);
}

// The run fields each operation leaves; both agents' run slots are taken,
// so the scheduler leaves the queued tickets alone.
TEST(BoardStore, RunFields) {
  Daemon d;
  Agent a = d.agent("Ada");
  Agent b = d.agent("Bob");
  d.hold(a.id);
  d.hold(b.id);
  auto set = [&](const std::string& id, const std::string& run) {
    // Gives every field a value that an operation would visibly change: failed is 1, reply_to is
    // 'old' and queued_at is 7. What still has its value afterwards was left alone.
    d.exec("UPDATE board_tickets SET run = '" + run + "', requeue = 0, failed = 1, reply_to = 'old', queued_at = 7 "
           "WHERE id = '" + id + "'");
  };
  auto fields = [&](const std::string& id) {
    // The last part is 1 if queued_at is still 7 and 0 if it was written again, so the expected
    // text need not hold a clock time.
    return d.text("SELECT run || '|' || requeue || '|' || failed || '|' || reply_to || '|' || (queued_at = 7) "
                  "FROM board_tickets WHERE id = '" + id + "'");
  };

  Ticket created = d.ticket("t", a.id);
  EXPECT_EQ(created.run, "queued");
  EXPECT_EQ(created.status, "backlog");
  EXPECT_EQ(d.ticket("u").run, "");

  struct Case {
    std::string name;
    std::string agent;  // of the ticket
    std::string run;    // before
    std::function<bool(const std::string&)> op;
    std::string want;  // run|requeue|failed|reply_to|queued_at kept
  } cases[] = {
      {"reassigned", a.id, "running",
       [&](const std::string& id) { return bool(d.board->PatchTicket(id, {.agent = b.id})); },
       "queued|0|0||0"},
      {"unassigned", a.id, "queued",
       [&](const std::string& id) { return bool(d.board->PatchTicket(id, {.agent = ""})); },
       "|0|0||0"},
      {"same agent", a.id, "running",
       [&](const std::string& id) { return bool(d.board->PatchTicket(id, {.agent = a.id})); },
       "running|0|1|old|1"},
      {"comment, no agent", "", "",
       [&](const std::string& id) { return bool(d.board->AddComment(id, "x", "")); },
       "|0|1|old|1"},
      {"comment, running", a.id, "running",
       [&](const std::string& id) { return bool(d.board->AddComment(id, "x", "")); },
       "running|1|1||0"},
      {"comment, queued", a.id, "queued",
       [&](const std::string& id) { return bool(d.board->AddComment(id, "x", "")); },
       "queued|0|1||1"},
      {"comment, idle", a.id, "",
       [&](const std::string& id) { return bool(d.board->AddComment(id, "x", "")); },
       "queued|0|1||0"},
  };
  for (const auto& c : cases) {
    Ticket t = d.ticket(c.name, c.agent);
    set(t.id, c.run);
    // Even an operation that leaves the run fields as they were has to report a change, since the
    // title, thread or other parts may differ.
    int before = d.changes;
    ASSERT_TRUE(c.op(t.id)) << c.name;
    EXPECT_EQ(fields(t.id), c.want) << c.name;
    EXPECT_GT(d.changes, before) << c.name;
  }
}

TEST(BoardStore, TicketEventsAndRefusals) {
  Daemon d;
  Agent a = d.agent("Ada");
  d.hold(a.id);
  Ticket t = d.ticket("t", a.id);
  auto th = d.thread(t.id);
  ASSERT_EQ(th.size(), 2u);
  EXPECT_EQ(th[0].body, "created the ticket");
  EXPECT_EQ(th[1].body, "assigned this to Ada");
  // Both events are written by one call, so their times must be kept apart for the thread to have
  // a fixed order.
  EXPECT_LT(th[0].created_at, th[1].created_at);

  // One patch with two changes writes two events, the status first and then the agent.
  ASSERT_TRUE(d.board->PatchTicket(t.id, {.status = "review", .agent = ""}));
  th = d.thread(t.id);
  EXPECT_EQ(th[2].body, "moved this from Backlog to In Review");
  EXPECT_EQ(th[3].body, "unassigned this");

  auto missing = d.board->CreateTicket({.title = "x", .agent = "nobody"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bad request: agent \"nobody\" does not exist");
  // The refused call must leave no ticket behind.
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_tickets WHERE title = 'x'"), 0);

  auto c = d.board->AddComment(t.id, "top", "");
  ASSERT_TRUE(c);
  auto reply = d.board->AddComment(t.id, "reply", c->id);
  ASSERT_TRUE(reply);
  Ticket other = d.ticket("other");
  // Threads are one level deep, so a reply cannot be a parent. Neither can an event, although it
  // has no parent of its own, nor an id that does not exist.
  for (const std::string& parent : {reply->id, th[0].id, std::string("zzz")}) {
    auto r = d.board->AddComment(t.id, "x", parent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad request: parent must be a top-level comment of this ticket");
  }
  EXPECT_FALSE(d.board->AddComment(other.id, "x", c->id));
  EXPECT_EQ(d.board->AddComment(t.id, "  \n", "").error().message(), "bad request: body is required");
  // 64 KB is 65536 bytes, so this body is one byte too long.
  EXPECT_EQ(d.board->AddComment(t.id, std::string(65537, 'x'), "").error().message(),
            "bad request: body is larger than 64 KB");

  ASSERT_TRUE(d.board->DeleteTicket(t.id));
  // The id outlives the ticket in board_gone, which is how other daemons learn of the deletion.
  // The comments are removed outright.
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_gone WHERE id = '" + t.id + "'"), 1);
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_comments WHERE ticket = '" + t.id + "'"), 0);
  auto gone = d.board->Thread(t.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrNotFound));
  EXPECT_EQ(gone.error().message(), "not found: ticket \"" + t.id + "\"");

  // An agent's chat is stored as a ticket and shares the id space, so the ticket calls have to
  // recognise it and refuse.
  EXPECT_EQ(d.board->PatchTicket(a.chat, {.title = "x"}).error().message(),
            "bad request: a chat changes with its agent");
  EXPECT_EQ(d.board->DeleteTicket(a.chat).error().message(), "bad request: a chat is deleted with its agent");
}

TEST(BoardStore, SettingProjects) {
  Daemon d;
  // The call replaces the whole list: b comes back from gone with its new folder, and c, which is
  // not listed, is marked gone while its row stays.
  d.exec("INSERT INTO board_projects(name, folder, gone) VALUES('b', '/old', 1), ('c', '/c', 0)");
  auto r = d.board->SetProjects({{"a", "/a"}, {"b", "/b"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "a");
  EXPECT_EQ((*r)[1].folder, "/b");
  EXPECT_EQ(d.num("SELECT gone FROM board_projects WHERE name = 'c'"), 1);
  EXPECT_EQ(d.num("SELECT gone FROM board_projects WHERE name = 'b'"), 0);

  auto twice = d.board->SetProjects({{"a", ""}, {"a", ""}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "bad request: project \"a\" is listed twice");
  // An empty list is valid input and marks every project gone.
  auto none = d.board->SetProjects({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_projects WHERE gone = 0"), 0);
}

}  // namespace
}  // namespace kiv::board
