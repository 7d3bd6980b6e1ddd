// A board on a real session manager over a temporary event database.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "board/board.h"
#include "eventlog/log.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace kiv::board::testing_board {

namespace fs = std::filesystem;

// One daemon's board: its own data folder, event log, manager and board.
struct Daemon {
  explicit Daemon(std::string host = "here") : tmp("kiv-board") {
    auto l = eventlog::Log::Open(tmp.str() + "/events.db");
    EXPECT_TRUE(l) << l.error().message();
    log = std::move(*l);
    open();
    board->Host = std::move(host);
  }
  ~Daemon() {
    board.reset();
    if (mgr)
      for (auto& i : mgr->List()) {
        auto s = mgr->Get(i.ID);
        if (!s) continue;
        if ((*s)->Info().Status == session::kRunning) std::ignore = (*s)->Kill();
        if ((*s)->done) {
          EXPECT_TRUE((*s)->ended->wait_for(std::chrono::seconds(30)));
        }
      }
    mgr.reset();
    if (log) std::ignore = log->Close();
  }
  // (Re)builds the manager and the board over the same database, as a
  // restart of the daemon does.
  void open() {
    board.reset();
    mgr.reset();
    auto m = session::NewManager(*log, tmp.str());
    ASSERT_TRUE(m) << m.error().message();
    mgr = std::move(*m);
    // Fake agents a test writes go into bin.
    mgr->BaseEnv = {"HOME=" + tmp.str(), "PATH=" + tmp.str() + "/bin:/usr/bin:/bin", "LANG=C"};
    mgr->LoginPath = tmp.str() + "/bin:/usr/bin:/bin";
    auto b = Board::Open(*mgr, [this] { ++changes; });
    ASSERT_TRUE(b) << b.error().message();
    board = std::move(*b);
    mgr->OnChange = [w = std::weak_ptr<Board>(board)](const session::Info& info) {
      if (auto b = w.lock()) b->SessionChanged(info);
    };
  }

  // Fills the agent's only run slot with a ticket that never ends, so its
  // queued tickets stay queued.
  void hold(const std::string& agent_id) {
    exec("UPDATE board_agents SET max_parallel = 1 WHERE id = '" + agent_id + "'");
    exec("INSERT INTO board_tickets(id, title, description, status, project, agent, ref, url, run, session, chat, "
         "folder, worktree, requeue, queued_at, created_at, updated_at) VALUES('held-" + agent_id +
         "', 'held', '', 'todo', '', '" + agent_id + "', '', '', 'running', 'held', 0, '', '', 0, 0, 1, 1)");
  }

  // One value of a query on the event database.
  int64_t num(const std::string& sql) {
    auto q = mgr->DB().lease();
    auto st = q.prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    auto row = (*st)->step();
    EXPECT_TRUE(row && *row) << sql;
    return (*st)->col_int(0);
  }
  std::string text(const std::string& sql) {
    auto q = mgr->DB().lease();
    auto st = q.prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    auto row = (*st)->step();
    EXPECT_TRUE(row && *row) << sql;
    return (*st)->col_text(0);
  }
  void exec(const std::string& sql) {
    auto q = mgr->DB().lease();
    auto r = q.exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }

  Agent agent(std::string name = "Ada", std::string profile = "claude") {
    Agent a;
    a.name = std::move(name);
    a.profile = std::move(profile);
    auto r = board->CreateAgent(a);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Agent{};
  }
  Ticket ticket(std::string title, std::string agent_id = "") {
    NewTicket nt;
    nt.title = std::move(title);
    nt.agent = std::move(agent_id);
    auto r = board->CreateTicket(nt);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Ticket{};
  }
  Ticket get(const std::string& id) {
    auto t = board->Thread(id);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->first : Ticket{};
  }
  std::vector<Comment> thread(const std::string& id) {
    auto t = board->Thread(id);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->second : std::vector<Comment>{};
  }

  kiv::testing::TempDir tmp;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<session::Manager> mgr;
  std::shared_ptr<Board> board;
  std::atomic<int> changes{0};
};

}  // namespace kiv::board::testing_board
