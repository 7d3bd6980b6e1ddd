/*
 * Drives a real board through creating, changing, reopening and deleting agents, and compares what
 * the calls return with the rows in the event database and the files under agents/<id>. Each test
 * builds its own Daemon, so databases and folders are not shared between tests. An agent has to be
 * created first, because the folder is named by the id that CreateAgent returns. From there a test
 * disturbs the files or rows directly, calls the board again, and checks that folder and row
 * agree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "session/output.h"
#include "session/session.h"
#include "tests/board/board_fixture.h"
#include "tests/support/files.h"

namespace kiv::board {
namespace {

using namespace std::chrono_literals;
using testing_board::Daemon;
namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::write_file;

// Uses lstat, so a symbolic link reports its own mode instead of its target's. The mask keeps the
// setuid, setgid and sticky bits, so comparing with 0700 also fails if one of those is set. If
// lstat fails, the expectation records it and the zeroed struct yields 0.
int mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Covers which caller fields CreateAgent ignores, the private modes of the folder (0700 for
// directories, 0600 for files), and the exact text of mcp.json.
TEST(BoardAgents, FolderModesAndTheMCPFile) {
  Daemon d;
  Agent a;
  a.name = "Ada";
  a.profile = "claude";
  a.home = "elsewhere";  // never taken from the caller
  a.updated_at = 9;
  a.memory = "remember";
  a.skills = {{.name = "plan", .description = "d", .content = "# plan"}};
  // Servers and env names are given out of order on purpose: web before kiv, B before A. The
  // expected file has kiv before web and A before B, and web gains "type": "http" because it has
  // only a url.
  a.mcp = R"({"mcpServers":{"web":{"url":"https://x/mcp"},"kiv":{"command":"kivd","args":["mcp"],)"
          R"("env":{"B":"2","A":"1"}}}})";
  auto r = d.board->CreateAgent(a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->home, "");
  // The 9 passed in is dropped: a new agent starts at 0, in the result and in the row alike.
  EXPECT_EQ(r->updated_at, 0);
  EXPECT_EQ(r->max_parallel, 3);
  EXPECT_EQ(d.text("SELECT home FROM board_agents"), "");
  EXPECT_EQ(d.num("SELECT updated_at FROM board_agents"), 0);

  fs::path dir = d.tmp.path / "agents" / r->id;
  EXPECT_EQ(mode(dir), 0700);
  EXPECT_EQ(mode(dir / "skills"), 0700);
  EXPECT_EQ(mode(dir / "memory.md"), 0600);
  EXPECT_EQ(mode(dir / "skills" / "plan.md"), 0600);
  EXPECT_EQ(mode(dir / "mcp.json"), 0600);
  EXPECT_EQ(read_file(dir / "memory.md"), "remember");
  EXPECT_EQ(read_file(dir / "skills" / "plan.md"), "# plan");
  EXPECT_EQ(read_file(dir / "mcp.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"kiv\": {\n"
            "      \"command\": \"kivd\",\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"env\": {\n"
            "        \"A\": \"1\",\n"
            "        \"B\": \"2\"\n"
            "      }\n"
            "    },\n"
            "    \"web\": {\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://x/mcp\"\n"
            "    }\n"
            "  }\n"
            "}");

  // The chat is a ticket of its own, outside the board.
  auto snap = d.board->Snapshot();
  ASSERT_TRUE(snap);
  // The agent's chat exists as a ticket by now, so an empty list shows that Snapshot leaves it
  // out, while get still finds it by id through Thread.
  EXPECT_TRUE(snap->tickets.empty());
  ASSERT_EQ(snap->agents.size(), 1u);
  EXPECT_EQ(snap->agents[0].memory, "remember");
  EXPECT_EQ(d.get(r->chat).title, "Chat");
}

// Runs write in their agent's folder: what they leave in skills is pruned
// without following it anywhere.
TEST(BoardAgents, UpdatePrunesSkillsAndRemovesTheMCPFile) {
  Daemon d;
  Agent a;
  a.name = "Ada";
  a.profile = "claude";
  a.skills = {{.name = "plan", .content = "p"}, {.name = "review", .content = "r"}};
  a.mcp = R"({"mcpServers":{"web":{"url":"https://x"}}})";
  auto r = d.board->CreateAgent(a);
  ASSERT_TRUE(r);
  fs::path dir = d.tmp.path / "agents" / r->id;
  fs::path outside = d.tmp.path / "precious";
  write_file(outside / "keep.txt", "mine");
  // A link to a directory outside the agent's folder. Pruning must remove the link itself;
  // descending through it would delete keep.txt.
  fs::create_directory_symlink(outside, dir / "skills" / "planted");
  write_file(dir / "skills" / "stray.md", "x");

  a.skills = {{.name = "review", .content = "r2"}};
  a.mcp = "";
  auto u = d.board->UpdateAgent(r->id, a);
  ASSERT_TRUE(u) << u.error().message();
  // updated_at counts changes and is not a clock: 0 after creation, 1 after this update, 2 after
  // the next one, even though that one passes the same values.
  EXPECT_EQ(u->updated_at, 1);
  EXPECT_EQ(u->id, r->id);
  EXPECT_EQ(u->chat, r->chat);
  EXPECT_FALSE(fs::exists(dir / "skills" / "plan.md"));
  // symlink_status examines the link itself. Plain exists would follow it and also report false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "skills" / "planted")));
  EXPECT_FALSE(fs::exists(dir / "skills" / "stray.md"));
  EXPECT_EQ(read_file(dir / "skills" / "review.md"), "r2");
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir / "mcp.json"));
  ASSERT_TRUE(d.board->UpdateAgent(r->id, a));
  EXPECT_EQ(d.num("SELECT updated_at FROM board_agents"), 2);

  // A skills folder replaced by a link is made a real folder again.
  fs::remove_all(dir / "skills");
  // With skills pointing at the outside folder, a write that followed the link would create
  // review.md there, which the last check rules out.
  fs::create_directory_symlink(outside, dir / "skills");
  ASSERT_TRUE(d.board->UpdateAgent(r->id, a));
  EXPECT_FALSE(fs::is_symlink(dir / "skills"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(outside / "review.md"));
}

// Names in a folder, for checking that no temporary file stayed behind.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator has no specified order, so sorting is what makes comparison with a fixed
  // list possible.
  std::sort(out.begin(), out.end());
  return out;
}

// An agent "Ada" on the claude profile with the given memory and skills.
Agent ada(std::string memory, std::vector<Skill> skills) {
  Agent a;
  a.name = "Ada";
  a.profile = "claude";
  a.memory = std::move(memory);
  a.skills = std::move(skills);
  return a;
}

// A change whose files cannot all be written used to leave the new memory
// beside the old skills, the old skill's file already deleted, while the row
// rolled back.
TEST(BoardAgents, AFailedChangeLeavesTheFolderAsTheRowHasIt) {
  Daemon d;
  Agent a = ada("old memory", {{.name = "s0", .content = "old skill"}});
  auto r = d.board->CreateAgent(a);
  ASSERT_TRUE(r) << r.error().message();
  fs::path dir = d.tmp.path / "agents" / r->id;
  // Makes s1.md a directory with a file in it, so the skill file of that name cannot take its
  // place and the update has to fail.
  write_file(dir / "skills" / "s1.md" / "in-the-way", "x");

  a.memory = "new memory";
  a.skills = {{.name = "s1", .content = "new skill"}};
  auto u = d.board->UpdateAgent(r->id, a);
  ASSERT_FALSE(u);
  EXPECT_EQ(read_file(dir / "memory.md"), "old memory");
  EXPECT_EQ(read_file(dir / "skills" / "s0.md"), "old skill");
  // Comparing the whole listing also catches leftover temporary files. The s1.md expected under
  // skills is the obstacle directory, not a new skill.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"memory.md", "skills"}));
  EXPECT_EQ(names(dir / "skills"), (std::vector<std::string>{"s0.md", "s1.md"}));
  auto snap = d.board->Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->agents.size(), 1u);
  ASSERT_EQ(snap->agents[0].skills.size(), 1u);
  EXPECT_EQ(snap->agents[0].skills[0].name, "s0");
  EXPECT_EQ(snap->agents[0].memory, "old memory");

  // Once the obstacle is gone the same change goes through whole.
  fs::remove_all(dir / "skills" / "s1.md");
  ASSERT_TRUE(d.board->UpdateAgent(r->id, a));
  EXPECT_EQ(read_file(dir / "memory.md"), "new memory");
  EXPECT_EQ(names(dir / "skills"), (std::vector<std::string>{"s1.md"}));
}

// What a daemon killed while writing agent files leaves: temporary files,
// a skill whose move never happened, a folder of an agent that never
// committed. The next start puts the folders back in line with the rows.
TEST(BoardAgents, OpeningRepairsWhatAKillLeft) {
  Daemon d;
  Agent a = ada("runs wrote this", {{.name = "s0", .content = "skill zero"}, {.name = "s1", .content = "skill one"}});
  a.mcp = R"({"mcpServers":{"web":{"url":"https://x"}}})";
  auto r = d.board->CreateAgent(a);
  ASSERT_TRUE(r) << r.error().message();
  fs::path agents = d.tmp.path / "agents";
  fs::path dir = agents / r->id;
  // Keeps the text written at creation, so the repaired file can be compared byte for byte.
  const std::string mcp = read_file(dir / "mcp.json");

  // s0 now exists only under a temporary name, and s1.md below holds cut-off text. Both must come
  // back with the content stored in the row.
  fs::remove(dir / "skills" / "s0.md");
  write_file(dir / "skills" / ".s0.md.1234567890.tmp", "skill zero");
  write_file(dir / "skills" / "s1.md", "half of a");
  write_file(dir / "skills" / "gone.md", "a skill the row no longer has");
  write_file(dir / ".memory.md.42.tmp", "lost");
  write_file(dir / ".mcp.json.0123456789abcdef.tmp", "{}");
  write_file(dir / "mcp.json", "{\"mcpServers\":{}}");
  // No row has this id, so the whole folder must go, including the temporary file inside it.
  write_file(agents / "0123456789abcdef0123" / "memory.md", "never committed");
  write_file(agents / "0123456789abcdef0123" / "skills" / ".x.md.7.tmp", "");

  // Builds a new manager and board over the same database. No other board call comes between the
  // damage and the checks, so the repair has to happen while opening.
  d.open();
  EXPECT_EQ(names(agents), (std::vector<std::string>{r->id}));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"mcp.json", "memory.md", "skills"}));
  EXPECT_EQ(names(dir / "skills"), (std::vector<std::string>{"s0.md", "s1.md"}));
  EXPECT_EQ(read_file(dir / "skills" / "s0.md"), "skill zero");
  EXPECT_EQ(read_file(dir / "skills" / "s1.md"), "skill one");
  EXPECT_EQ(read_file(dir / "mcp.json"), mcp);
  // memory.md was not damaged, so this checks that the repair leaves good content in place.
  EXPECT_EQ(read_file(dir / "memory.md"), "runs wrote this");
  EXPECT_EQ(mode(dir / "skills" / "s0.md"), 0600);
}

// A directory named memory.md cannot be read as a file. Snapshot must still succeed and show that
// agent with empty memory, so one bad folder does not hide the board.
TEST(BoardAgents, AnUnreadableMemoryIsEmpty) {
  Daemon d;
  Agent a = d.agent();
  fs::path mem = d.tmp.path / "agents" / a.id / "memory.md";
  fs::remove(mem);
  fs::create_directory(mem);
  auto snap = d.board->Snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->agents[0].memory, "");
}

// An agent whose home names another host can be neither changed nor deleted here, and the refusal
// names that host.
TEST(BoardAgents, AgentsOfAnotherDaemonLiveThere) {
  Daemon d;
  // The row is inserted by hand because CreateAgent clears home. 'laptop' differs from the
  // fixture's default host, "here".
  d.exec("INSERT INTO board_agents(id, name, profile, instructions, skills, mcp, folder, max_parallel, chat, "
         "created_at, home) VALUES('far', 'Far', 'claude', '', '[]', '', '', 1, 'fc', 1, 'laptop')");
  Agent a;
  a.name = "Far";
  a.profile = "claude";
  auto u = d.board->UpdateAgent("far", a);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "bad request: Far lives on laptop: change it there");
  auto del = d.board->DeleteAgent("far");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "bad request: Far lives on laptop: delete it there");
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_agents"), 1);
  auto missing = d.board->DeleteAgent("nobody");
  ASSERT_FALSE(missing);
  // An unknown id gives ErrNotFound, unlike the bad request for an agent that exists but lives
  // elsewhere.
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

TEST(BoardAgents, DeletingAnAgentStopsItsRunAndUnassignsItsTickets) {
  ::setenv("KIV_SHELL", "/bin/sh", 1);
  Daemon d;
  Agent a = d.agent();
  Ticket running = d.ticket("running", a.id);
  Ticket idle = d.ticket("idle", a.id);
  // Gives the chat a comment, so that the count of 0 after deletion shows something was removed.
  ASSERT_TRUE(d.board->AddComment(a.chat, "hello", ""));

  auto info = d.mgr->Create(session::CreateReq{.Provider = "shell", .Cwd = d.tmp.str()});
  ASSERT_TRUE(info) << info.error().message();
  // Ties a real shell session to the ticket directly in the database, so the ticket looks like one
  // the agent is running.
  d.exec("UPDATE board_tickets SET run = 'running', session = '" + info->ID + "' WHERE id = '" + running.id + "'");

  ASSERT_TRUE(d.board->DeleteAgent(a.id));
  auto s = d.mgr->Get(info->ID);
  ASSERT_TRUE(s);
  // The process may need time to exit after being stopped, so wait for its end before reading the
  // status.
  ASSERT_TRUE((*s)->ended->wait_for(30s));
  EXPECT_NE((*s)->Info().Status, session::kRunning);

  for (const auto& id : {running.id, idle.id}) {
    Ticket t = d.get(id);
    EXPECT_EQ(t.agent, "");
    EXPECT_EQ(t.run, "");
    auto th = d.thread(id);
    // Exactly one such comment per ticket, whether it was running or idle.
    EXPECT_EQ(std::count_if(th.begin(), th.end(), [](const Comment& c) { return c.body == "unassigned this"; }), 1);
  }
  // Only run and agent are cleared; the ticket keeps its session id, so the ended session can
  // still be found from it.
  EXPECT_EQ(d.get(running.id).session, info->ID);
  EXPECT_FALSE(d.board->Thread(a.chat));
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_comments WHERE ticket = '" + a.chat + "'"), 0);
  // One entry each for the agent and its chat, which makes 2.
  EXPECT_EQ(d.num("SELECT COUNT(*) FROM board_gone WHERE id IN ('" + a.id + "', '" + a.chat + "')"), 2);
  EXPECT_FALSE(fs::exists(d.tmp.path / "agents" / a.id));
}

}  // namespace
}  // namespace kiv::board
