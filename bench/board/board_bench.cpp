// What users feel of a full board: GET /v1/board's snapshot on 20 agents,
// 5,000 tickets and 50,000 comments (beside a plain select of the same
// ticket rows, the floor), and adding a comment to a ticket that already
// has 10,000.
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

struct Fixture : bench_board::Store {
  std::string busy;  // the ticket with 10,000 comments

  Fixture() : Store("kiv-board-bench") {
    std::vector<std::string> agents;
    for (int i = 0; i < 20; ++i) {
      board::Agent a;
      a.name = "agent " + std::to_string(i);
      a.profile = "claude";
      agents.push_back(b->CreateAgent(a)->id);
    }
    // Rows go in through one transaction each batch, as an import would.
    std::vector<std::string> tickets;
    std::ignore = b->tx([&](base::Lease& q) -> base::Status {
      for (int i = 0; i < 5000; ++i) {
        board::Ticket t;
        t.id = session::NewID();
        t.title = "ticket " + std::to_string(i);
        t.description = std::string(200, 'd');
        t.status = "todo";
        t.agent = i % 2 ? agents[i % 20] : "";
        t.created_at = t.updated_at = board::Board::now();
        if (auto r = b->insertTicket(q, 0, t); !r) return r;
        tickets.push_back(t.id);
      }
      busy = tickets[0];
      for (int i = 0; i < 50000; ++i) {
        board::Comment c;
        c.author = "you";
        c.body = std::string(100, 'c');
        const std::string& t = i < 10000 ? busy : tickets[i % 5000];
        if (auto r = b->addComment(q, t, c); !r) return std::unexpected(r.error());
      }
      return {};
    });
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Snapshot(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = f.b->Snapshot();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(s);
  }
  report(state, us);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// The same ticket rows read by a plain select, without the comment counts.
void BM_PlainTicketSelect(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto q = f.m->DB().lease();
    auto st = q.prepare("SELECT id, title, description, status, project, agent, ref, url, run, session, "
                        "created_at, updated_at, failed FROM board_tickets WHERE chat = 0 ORDER BY id");
    size_t n = 0;
    std::ignore = (*st)->each([&] {
      std::string id = (*st)->col_text(0), title = (*st)->col_text(1), d = (*st)->col_text(2);
      benchmark::DoNotOptimize(id);
      ++n;
    });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
  }
  report(state, us);
}
BENCHMARK(BM_PlainTicketSelect)->Unit(benchmark::kMillisecond);

void BM_AddCommentOnBusyTicket(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = f.b->AddComment(f.busy, "one more", "");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(c);
  }
  report(state, us);
}
BENCHMARK(BM_AddCommentOnBusyTicket)->Unit(benchmark::kMicrosecond);

}  // namespace
