/*
 * Plays several daemons in one process and passes board documents between them: one board exports
 * its rows, another imports them, and the test looks at what the second one kept. Import answers
 * whether it changed anything, so a false result is as much a part of the checks as the rows. The
 * rules tested are that an agent is changed only by the daemon it lives on, that a ticket's run
 * state belongs to its agent's daemon, and that deletions outlast later copies. Agents are first
 * carried across, so that a ticket on one daemon can name an agent of another.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>

#include "board/sync.h"
#include "session/output.h"
#include "tests/board/board_fixture.h"

namespace kiv::board {
namespace {

using namespace std::chrono_literals;
using testing_board::Daemon;

// The default of -1 asks for the whole board; it lies below 0, so rows that never got a revision
// are included. A failed export is recorded as a test failure and yields an empty document, so the
// test can go on.
Sync exported(Daemon& d, int64_t since = -1) {
  auto s = d.board->Export(since);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : Sync{};
}

// Returns true only if the import worked and changed something on the receiving side.
bool carry(Daemon& from, Daemon& to, int64_t since = -1) {
  auto r = to.board->Import(exported(from, since));
  EXPECT_TRUE(r) << r.error().message();
  return r && *r;
}

// The updated_at of 5 is the base that the tests go below or above to make an older or a newer
// copy.
SyncAgent remoteAgent(std::string id, std::string home = "laptop") {
  return SyncAgent{.id = id, .name = "Remote " + id, .profile = "claude", .chat = id + "-chat", .home = home,
                   .created_at = 1, .updated_at = 5};
}

TEST(BoardSync, AgentsStayWithTheirDaemon) {
  Daemon a("a");
  Sync doc;
  SyncAgent blank_model = remoteAgent("m");
  blank_model.model = "gpt 5";
  SyncAgent odd_mode = remoteAgent("p");
  odd_mode.permission = "yolo";
  // Only the last agent is taken in. One without a home, one with a space in its model and one
  // with an unknown permission are passed over one by one, and the document as a whole still
  // succeeds.
  doc.agents = {remoteAgent("nohome", ""), blank_model, odd_mode, remoteAgent("ok")};
  ASSERT_TRUE(a.board->Import(doc));
  EXPECT_EQ(a.num("SELECT COUNT(*) FROM board_agents"), 1);
  EXPECT_EQ(a.text("SELECT home FROM board_agents"), "laptop");

  // A newer copy changes an imported agent; an older one does not.
  doc.agents = {remoteAgent("ok")};
  doc.agents[0].name = "Renamed";
  // The stored copy has 5, so 4 is ignored and 6 replaces the name.
  doc.agents[0].updated_at = 4;
  EXPECT_FALSE(*a.board->Import(doc));
  doc.agents[0].updated_at = 6;
  EXPECT_TRUE(*a.board->Import(doc));
  EXPECT_EQ(a.text("SELECT name FROM board_agents WHERE id = 'ok'"), "Renamed");

  // An agent that lives here is never changed by a document.
  Agent mine = a.agent("Mine");
  // The document uses the local agent's id and chat but claims another home. What counts is where
  // the agent lives in this database, where an empty home means here.
  doc.agents = {remoteAgent(mine.id, "b")};
  doc.agents[0].chat = mine.chat;
  doc.agents[0].updated_at = 1000;
  EXPECT_FALSE(*a.board->Import(doc));
  EXPECT_EQ(a.text("SELECT name || '|' || home FROM board_agents WHERE id = '" + mine.id + "'"), "Mine|");
}

TEST(BoardSync, TicketsFollowTheirAgentsDaemon) {
  ::setenv("KIV_SHELL", "/bin/sh", 1);
  Daemon a("a"), b("b");
  Agent ada = a.agent("Ada");
  Agent bob = b.agent("Bob");
  a.hold(ada.id);
  b.hold(bob.id);
  // Both directions are needed: A must know Bob to give him a ticket, and B must know Ada to
  // accept the later move to her.
  carry(a, b);
  carry(b, a);

  // Given on A to B's agent: queued on A (the scheduler skips remote
  // agents), queued on B after the import.
  Ticket t = a.ticket("for bob", bob.id);
  EXPECT_EQ(a.get(t.id).run, "queued");
  carry(a, b);
  EXPECT_EQ(b.get(t.id).run, "queued");
  EXPECT_EQ(b.num("SELECT queued_at > 0 FROM board_tickets WHERE id = '" + t.id + "'"), 1);

  // B runs it: a newer copy from A does not take the run state away, and
  // the merged row ends one above the copy.
  auto info = b.mgr->Create(session::CreateReq{.Provider = "shell", .Cwd = b.tmp.str()});
  ASSERT_TRUE(info) << info.error().message();
  b.exec("UPDATE board_tickets SET run = 'running', session = '" + info->ID + "' WHERE id = '" + t.id + "'");
  ASSERT_TRUE(a.board->PatchTicket(t.id, {.title = "for bob, edited"}));
  Sync doc = exported(a);
  int64_t copy = 0;
  for (const auto& st : doc.tickets)
    if (st.t.id == t.id) copy = st.t.updated_at;
  ASSERT_TRUE(*b.board->Import(doc));
  Ticket merged = b.get(t.id);
  EXPECT_EQ(merged.title, "for bob, edited");
  EXPECT_EQ(merged.run, "running");
  EXPECT_EQ(merged.session, info->ID);
  // The merged row is no longer the same as A's copy, since it has A's title and B's run state.
  // The later time marks it as the newer of the two.
  EXPECT_EQ(merged.updated_at, copy + 1);

  // Moved on A to Ada: B stops its session, A queues the ticket for Ada.
  ASSERT_TRUE(a.board->PatchTicket(t.id, {.agent = ada.id}));
  carry(a, b);
  auto s = b.mgr->Get(info->ID);
  ASSERT_TRUE(s);
  // Stopping a session takes time, so this waits for its end and fails only after 30 seconds.
  ASSERT_TRUE((*s)->ended->wait_for(30s));
  EXPECT_EQ(b.get(t.id).agent, ada.id);
  EXPECT_EQ(a.get(t.id).run, "queued");
}

TEST(BoardSync, DeletionsWinAndStopTheRun) {
  ::setenv("KIV_SHELL", "/bin/sh", 1);
  Daemon a("a"), b("b"), c("c");
  Agent bob = b.agent("Bob");
  carry(b, a);
  Ticket t = a.ticket("t", bob.id);
  ASSERT_TRUE(a.board->AddComment(t.id, "note", ""));
  carry(a, b);
  // C gets its copy before the deletion and is not told of it, so it can later offer the ticket
  // again.
  carry(a, c);
  auto info = b.mgr->Create(session::CreateReq{.Provider = "shell", .Cwd = b.tmp.str()});
  ASSERT_TRUE(info);
  b.exec("UPDATE board_tickets SET run = 'running', session = '" + info->ID + "' WHERE id = '" + t.id + "'");

  ASSERT_TRUE(a.board->DeleteTicket(t.id));
  EXPECT_TRUE(carry(a, b));
  EXPECT_FALSE(b.board->Thread(t.id));
  EXPECT_EQ(b.num("SELECT COUNT(*) FROM board_comments WHERE ticket = '" + t.id + "'"), 0);
  auto s = b.mgr->Get(info->ID);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->ended->wait_for(30s));

  // C still holds the ticket, newer: it does not come back.
  c.exec("UPDATE board_tickets SET updated_at = updated_at + 1000 WHERE id = '" + t.id + "'");
  // By time alone C's copy would win. B has recorded the ticket as gone, and that outweighs any
  // later time.
  carry(c, b);
  EXPECT_FALSE(b.board->Thread(t.id));
  // C's document also carries the note, which would be left without a ticket if comments were
  // taken in on their own.
  EXPECT_EQ(b.num("SELECT COUNT(*) FROM board_comments WHERE ticket = '" + t.id + "'"), 0);
}

TEST(BoardSync, OnlyAUsersPlainCommentWakesALocalAgentOnce) {
  Daemon a("a"), b("b");
  Agent bob = b.agent("Bob");
  b.hold(bob.id);
  carry(b, a);
  Ticket t = b.ticket("t", bob.id);
  // Creating the ticket queued it for Bob. It is made idle again, so that only an imported comment
  // can queue it.
  b.exec("UPDATE board_tickets SET run = '', queued_at = 1 WHERE id = '" + t.id + "'");
  carry(b, a);

  struct Case {
    std::string author, kind;
    bool wakes;
  } cases[] = {{"Bob", "", false}, {"kiv", "", false}, {"you", "event", false}, {"you", "", true}};
  // Each case has a comment with a new id. All four are stored, so the first import reports a
  // change every time, but only the plain one from "you" queues the ticket. Run is cleared before
  // the second import, because a ticket still queued would hide a second waking.
  for (const auto& c : cases) {
    b.exec("UPDATE board_tickets SET run = '', reply_to = '' WHERE id = '" + t.id + "'");
    Sync doc;
    SyncComment sc{.c = {.id = session::NewID(), .author = c.author, .body = "x", .created_at = Board::now(),
                         .kind = c.kind},
                   .ticket = t.id};
    doc.comments = {sc};
    EXPECT_TRUE(*b.board->Import(doc)) << c.author;
    EXPECT_EQ(b.get(t.id).run, c.wakes ? "queued" : "") << c.author << " " << c.kind;
    b.exec("UPDATE board_tickets SET run = '' WHERE id = '" + t.id + "'");
    EXPECT_FALSE(*b.board->Import(doc)) << "twice";
    EXPECT_EQ(b.get(t.id).run, "") << "woken twice by " << c.author;
  }
  EXPECT_EQ(b.num("SELECT COUNT(*) FROM board_comments WHERE author = 'you' AND kind = '' AND ticket = '" + t.id +
                  "'"),
            1);

  // A reply wakes the agent under its thread.
  Comment top = *b.board->AddComment(t.id, "top", "");
  // Adding the top comment here has already queued the ticket, so that is undone first and the
  // import has to do it again.
  b.exec("UPDATE board_tickets SET run = '' WHERE id = '" + t.id + "'");
  Sync doc;
  doc.comments = {{.c = {.id = session::NewID(), .author = "you", .body = "r", .created_at = Board::now(),
                         .parent = top.id},
                   .ticket = t.id}};
  ASSERT_TRUE(*b.board->Import(doc));
  EXPECT_EQ(b.text("SELECT reply_to FROM board_tickets WHERE id = '" + t.id + "'"), top.id);
}

TEST(BoardSync, ProjectsKeepTheirLocalFolder) {
  Daemon a("a"), b("b");
  ASSERT_TRUE(b.board->SetProjects({{"site", "/b/site"}}));
  carry(b, a);
  // A project's folder is a path on one machine, so only the name travels and the folder arrives
  // empty.
  EXPECT_EQ(a.text("SELECT folder FROM board_projects WHERE name = 'site'"), "");
  ASSERT_TRUE(a.board->SetProjects({{"site", "/a/site"}}));
  ASSERT_TRUE(a.board->SetProjects({}));
  carry(a, b);
  EXPECT_EQ(b.num("SELECT gone FROM board_projects WHERE name = 'site'"), 1);
  // B accepts that the project is gone but keeps its own path, although A's row has a different
  // one.
  EXPECT_EQ(b.text("SELECT folder FROM board_projects WHERE name = 'site'"), "/b/site");
}

TEST(BoardSync, PagesCarryEveryCommentOnce) {
  Daemon a("a");
  std::vector<Ticket> ts{a.ticket("1"), a.ticket("2"), a.ticket("3")};
  // Taken after the tickets exist, so their creation events stay out of the first page and it
  // starts with comment 0.
  const int64_t since = a.num("SELECT n FROM board_rev");
  ASSERT_TRUE(a.board->tx([&](base::Lease& q) -> base::Status {
    for (int i = 0; i < 1200; ++i)
      if (auto r = a.board->addComment(q, ts[i % 3].id, Comment{.author = "you", .body = std::to_string(i)}); !r)
        return std::unexpected(r.error());
    return {};
  }));
  Sync first = exported(a, since);
  ASSERT_EQ(first.comments.size(), 500u);
  EXPECT_EQ(first.tickets.size(), 3u);
  // A page holds 500 comments, 0 to 499, and its rev is that of the last one. If it gave the
  // board's current counter instead, the next export would start beyond the remaining 700.
  EXPECT_EQ(first.rev, a.num("SELECT rev FROM board_comments WHERE body = '499'"));

  std::multiset<std::string> seen;
  int64_t at = -1;
  // The 1200 comments and three creation events fill three pages of 500, 500 and 203. A further
  // page that does not advance rev ends the loop. The limit of ten keeps a rev that never settles
  // from looping forever.
  for (int pages = 0; pages < 10; ++pages) {
    Sync doc = exported(a, at);
    for (const auto& c : doc.comments) seen.insert(c.c.id);
    if (doc.rev == at) break;
    at = doc.rev;
  }
  EXPECT_EQ(at, a.num("SELECT n FROM board_rev"));
  int64_t all = a.num("SELECT COUNT(*) FROM board_comments");
  EXPECT_EQ(static_cast<int64_t>(seen.size()), all);
  // The total alone would not notice one comment lost and another sent twice; together with this
  // check it does.
  for (const auto& id : seen) EXPECT_EQ(seen.count(id), 1u) << id;
  EXPECT_TRUE(exported(a, at).comments.empty());
}

TEST(BoardSync, OldRowsRoundTripAndLocalProtection) {
  Daemon a("a");
  Agent ada = a.agent("Ada");
  a.ticket("t", ada.id);
  ASSERT_TRUE(a.board->AddComment(ada.chat, "hi", ""));
  // Rows of a database from before the revision stamps.
  a.exec("UPDATE board_comments SET rev = 0");
  EXPECT_EQ(exported(a).comments.size(), static_cast<size_t>(a.num("SELECT COUNT(*) FROM board_comments")));
  Sync own = exported(a);
  ASSERT_EQ(own.agents.size(), 1u);
  // The row stores an empty home for a local agent, and the export fills in the daemon's name so
  // that others can tell where it lives.
  EXPECT_EQ(own.agents[0].home, "a");
  auto again = a.board->Import(own);
  ASSERT_TRUE(again);
  // A board's own export has nothing new for it, so importing it must not count as a change.
  EXPECT_FALSE(*again);

  Sync hostile;
  hostile.gone = {ada.id, ada.chat};
  auto r = a.board->Import(hostile);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The ids must not be recorded as gone either, or this board would pass the deletion of its own
  // agent on to other daemons.
  EXPECT_EQ(a.num("SELECT COUNT(*) FROM board_gone"), 0);
  EXPECT_TRUE(a.board->Thread(ada.chat));
  EXPECT_EQ(a.board->Snapshot()->agents.size(), 1u);
}

}  // namespace
}  // namespace kiv::board
