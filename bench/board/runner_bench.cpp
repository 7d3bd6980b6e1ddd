// One scheduling pass as a board write pays for it: CreateTicket on a board
// with 2,000 tickets queued for an agent of another daemon and 20 local
// agents, beside a plain select of the same queued rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/board/store.h"
#include "board/board.h"
#include "eventlog/log.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
using bench_board::report;

// Both benchmarks work on one board that is built on first use, so they meet the same queue. The
// constructor adds local agents through the board's own call, then puts one more agent and the
// queued tickets in through a single transaction. BM_CreateTicket writes through the board and
// BM_PlainQueuedSelect goes straight to the manager's database; each times its own iterations and
// hands them to report for the median. Tickets created by the first benchmark stay in the shared
// store.
struct Fixture : bench_board::Store {

  Fixture() : Store("kiv-runner-bench") {
    for (int i = 0; i < 20; ++i) {
      board::Agent a;
      a.name = "agent " + std::to_string(i);
      a.profile = "claude";
      std::ignore = b->CreateAgent(a);
    }
    std::ignore = b->tx([&](base::Lease& q) -> base::Status {
      // Plain SQL fixes the id as 'far', the name the tickets below use for their agent, and the
      // home as 'elsewhere'.
      if (auto r = q.exec("INSERT INTO board_agents(id, name, profile, instructions, skills, mcp, folder, "
                          "max_parallel, chat, created_at, home) VALUES('far', 'Far', 'claude', '', '[]', '', '', 3, "
                          "'far-chat', 1, 'elsewhere')");
          !r)
        return r;
      for (int i = 0; i < 2000; ++i) {
        board::Ticket t;
        t.id = session::NewID();
        t.title = "queued " + std::to_string(i);
        t.status = "todo";
        t.agent = "far";
        t.run = "queued";
        t.created_at = t.updated_at = board::Board::now();
        // The second argument runs from 1 to 2000, so it differs for each queued ticket.
        if (auto r = b->insertTicket(q, i + 1, t); !r) return r;
      }
      return {};
    });
  }
};

Fixture& fixture() {
  // The pointer is never deleted, so the store stays open until the process ends.
  static Fixture* f = new Fixture();
  return *f;
}

// A ticket without an agent: the write and one pass over the queue.
void BM_CreateTicket(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto t = f.b->CreateTicket({.title = "new"});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(t);
  }
  report(state, us);
}
BENCHMARK(BM_CreateTicket)->Unit(benchmark::kMillisecond);

void BM_PlainQueuedSelect(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto q = f.m->DB().lease();
    auto st = q.prepare("SELECT id, agent FROM board_tickets WHERE run = 'queued' ORDER BY queued_at, id");
    size_t n = 0;
    std::ignore = (*st)->each([&] {
      // Copying both columns into strings makes the floor include the cost of reading the text.
      std::string id = (*st)->col_text(0), agent = (*st)->col_text(1);
      benchmark::DoNotOptimize(id);
      ++n;
    });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
  }
  report(state, us);
}
BENCHMARK(BM_PlainQueuedSelect)->Unit(benchmark::kMillisecond);

}  // namespace
