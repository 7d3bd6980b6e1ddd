// Board sync as users feel it: exporting every page of 100,000 comments
// (beside a plain read of the same 500-row pages by primary key), importing a
// full 2,500-row document, and a keystroke's echo in a `cat` session while
// such an import holds the event database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "board/board.h"
#include "board/sync.h"
#include "eventlog/log.h"
#include "eventlog/types.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

// Measures board export, board import and terminal echo, with elapsed times taken in milliseconds
// by one helper. The two paging benchmarks share a large board that is filled once, while each
// import iteration and the echo benchmark build their own board without comments. The echo
// benchmark runs a thread that imports renamed copies of the same document while the main thread
// types and waits for each byte to come back through the session's stored events. That thread must
// be joined before its function returns.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A board with 100 tickets and the given number of comments, on its own manager and event
// database. A count of 0 leaves the tickets without comments.
struct Fixture {
  kiv::testing::TempDir dir{"kiv-sync-bench"};
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<session::Manager> m;
  std::shared_ptr<board::Board> b;
  explicit Fixture(int comments) {
    setenv("KIV_SHELL", "/bin/sh", 1);
    log = std::move(*eventlog::Log::Open(dir.str() + "/events.db"));
    m = std::move(*session::NewManager(*log, dir.str()));
    m->BaseEnv = {"HOME=" + dir.str(), "PATH=/usr/bin:/bin", "LANG=C"};
    b = std::move(*board::Board::Open(*m, [] {}));
    b->Host = "bench";
    std::vector<std::string> tickets;
    // One transaction holds all the rows, so filling the board does not pay for a commit on each
    // of them.
    std::ignore = b->tx([&](base::Lease& q) -> base::Status {
      for (int i = 0; i < 100; ++i) {
        board::Ticket t;
        t.id = session::NewID();
        t.title = "ticket " + std::to_string(i);
        t.status = "todo";
        if (auto r = b->insertTicket(q, 0, t); !r) return r;
        tickets.push_back(t.id);
      }
      for (int i = 0; i < comments; ++i) {
        board::Comment c;
        c.author = "you";
        c.body = std::string(100, 'c');
        // Comments go round the tickets in turn: with 100,000 of them, ticket 0 gets comments 0,
        // 100, 200 and so on, 1,000 in all.
        if (auto r = b->addComment(q, tickets[i % 100], c); !r) return std::unexpected(r.error());
      }
      return {};
    });
  }
  // Running sessions are killed and waited for while the manager still exists. Then the board goes
  // before the manager it was opened on, and the log is closed last because the manager was built
  // over it.
  ~Fixture() {
    for (auto& i : m->List()) {
      auto s = m->Get(i.ID);
      if (!s) continue;
      if ((*s)->Info().Status == session::kRunning) std::ignore = (*s)->Kill();
      // A session may have no ended signal, so the pointer is tested before the wait.
      if ((*s)->ended) (*s)->ended->wait();
    }
    b.reset();
    m.reset();
    std::ignore = log->Close();
  }
};

Fixture& big() {
  static Fixture* f = new Fixture(100000);
  return *f;
}

// Every page from -1 to the counter.
void BM_ExportAllPages(benchmark::State& state) {
  auto& f = big();
  std::vector<double> pages;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t since = -1;
    for (;;) {
      auto p0 = Clock::now();
      auto doc = f.b->Export(since);
      if (!doc) return state.SkipWithError(doc.error().message().c_str());
      pages.push_back(ms_since(p0));
      // The export is complete when a page returns the revision it was asked to start from. That
      // last call is timed and counted as a page too.
      if (doc->rev == since) break;
      since = doc->rev;
    }
    // Manual time is given in seconds, hence the division by 1000.
    state.SetIterationTime(ms_since(t0) / 1000);
  }
  std::sort(pages.begin(), pages.end());
  // The vector gathers pages from all iterations, so the count is divided to give the pages of one
  // full export.
  state.counters["pages"] = static_cast<double>(pages.size()) / static_cast<double>(state.iterations());
  state.counters["page_p50_ms"] = pages[pages.size() / 2];
  state.counters["page_max_ms"] = pages.back();
}
BENCHMARK(BM_ExportAllPages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The floor: the same comment rows in pages of 500 by primary key.
void BM_PlainPagesByKey(benchmark::State& state) {
  auto& f = big();
  std::vector<double> pages;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string after;
    for (;;) {
      auto p0 = Clock::now();
      // The lease and the statement are made anew for each page, so their cost is part of the page
      // time.
      auto q = f.m->DB().lease();
      auto st = q.prepare("SELECT id, author, body, created_at, parent, kind, session, seconds, steps, ticket, rev "
                          "FROM board_comments WHERE id > ? ORDER BY id LIMIT 500");
      (*st)->bind(1, after);
      int n = 0;
      std::ignore = (*st)->each([&] {
        // After the last row this holds the highest id of the page, where the next page begins.
        after = (*st)->col_text(0);
        std::string body = (*st)->col_text(2), steps = (*st)->col_text(8);
        benchmark::DoNotOptimize(body);
        ++n;
      });
      pages.push_back(ms_since(p0));
      // A short page ends the walk. 100,000 comments fill 200 pages exactly, so a 201st, empty
      // page is read before the loop stops.
      if (n < 500) break;
    }
    state.SetIterationTime(ms_since(t0) / 1000);
  }
  std::sort(pages.begin(), pages.end());
  state.counters["page_p50_ms"] = pages[pages.size() / 2];
}
BENCHMARK(BM_PlainPagesByKey)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// A document of 2,500 rows: 500 each of agents, projects, tickets, comments
// and gone ids, all new to the importing board.
board::Sync document() {
  board::Sync doc;
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    doc.agents.push_back(board::SyncAgent{.id = "agent" + n, .name = "A" + n, .profile = "claude",
                                          .chat = "chat" + n, .home = "elsewhere", .created_at = 1, .updated_at = 1});
    doc.projects.push_back(board::SyncProject{.name = "project" + n, .updated_at = 1});
    // Rows with the same number belong together: ticket7 is assigned to agent7, and comment7 is on
    // ticket7.
    board::Ticket t;
    t.id = "ticket" + n;
    t.title = "T" + n;
    t.status = "todo";
    t.agent = "agent" + n;
    t.updated_at = 1;
    doc.tickets.push_back(board::SyncTicket{t});
    board::SyncComment c;
    c.c.id = "comment" + n;
    c.c.author = "you";
    c.c.body = std::string(200, 'b');
    c.c.created_at = 1;
    c.ticket = t.id;
    doc.comments.push_back(c);
    doc.gone.push_back("gone" + n);
  }
  return doc;
}

void BM_Import2500Rows(benchmark::State& state) {
  board::Sync doc = document();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a fresh board, since the rows of the document would no longer be new to
    // one that had imported it. Building and destroying the board happen with the timer paused.
    auto f = std::make_unique<Fixture>(0);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = f->b->Import(doc);
    ms.push_back(ms_since(t0));
    if (!r || !*r) return state.SkipWithError("import changed nothing");
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_Import2500Rows)->Unit(benchmark::kMillisecond)->Iterations(5);

// A keystroke into `cat` while imports of full documents run back to back:
// terminal output waits for the connection the import holds.
void BM_KeystrokeEchoDuringImport(benchmark::State& state) {
  Fixture f(0);
  session::CreateReq req;
  req.Provider = "shell";
  req.Cwd = f.dir.str();
  // Raw mode without echo means a typed byte comes back from cat alone, at once and without
  // waiting for a newline. It also keeps the newline after READY from becoming a carriage return
  // and newline, which the match below relies on. READY is printed only after the mode is set.
  req.argv = {"/bin/sh", "-c", "stty raw -echo && echo READY && exec cat"};
  auto info = f.m->Create(req);
  if (!info) return state.SkipWithError(info.error().message().c_str());
  auto s = *f.m->Get(info->ID);
  if (!s->Attach("bench")) return state.SkipWithError("no lease");
  auto sub = s->Subscribe();
  int64_t after = 0;
  std::string out;
  // Reads stored events past the last one seen, appends their decoded output to out, and succeeds
  // once out ends with the wanted text. Both after and out persist between calls, so no event is
  // read twice. The 10 seconds limit each wait for a wake-up, not the whole call.
  auto readUntil = [&](const std::string& want) {
    for (;;) {
      auto page = s->Events(after, 500);
      if (!page) return false;
      for (auto& e : *page) {
        after = e.Seq;
        if (e.Type != eventlog::kPtyOutput) continue;
        auto j = base::parse_json(e.Payload);
        std::string data;
        if (j && base::base64_decode(j->value("data", ""), data)) out += data;
      }
      if (out.ends_with(want)) return true;
      if (!sub.wake->wait_for(std::chrono::seconds(10))) return false;
    }
  };
  if (!readUntil("READY\n")) return state.SkipWithError("the program did not start");

  std::atomic<bool> stop{false};
  std::thread importer([&] {
    int round = 0;
    while (!stop) {
      board::Sync doc = document();
      std::string r = std::to_string(round++);
      // A suffix for the round keeps the rows new to the board, so each import has rows to write.
      // References get the same suffix as their targets: in round 3, ticket7r3 still names
      // agent7r3.
      for (auto& a : doc.agents) a.id += "r" + r, a.chat += "r" + r;
      for (auto& p : doc.projects) p.name += "r" + r;
      for (auto& t : doc.tickets) t.t.id += "r" + r, t.t.agent += "r" + r;
      for (auto& c : doc.comments) c.c.id += "r" + r, c.ticket += "r" + r;
      for (auto& g : doc.gone) g += "r" + r;
      std::ignore = f.b->Import(doc);
      // Imports come one request at a time (KIV_BENCH_GAP_MS apart, 100 by
      // default); back to back they starve the terminal for seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(getenv("KIV_BENCH_GAP_MS") ? atoi(getenv("KIV_BENCH_GAP_MS")) : 100));
    }
  });
  std::vector<double> ms;
  char key = 'a';
  for (auto _ : state) {
    // Neighbouring keys always differ, so the previous echo at the end of out cannot be taken for
    // the new one. The first key sent is b, and z is followed by a.
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
    std::string k(1, key);
    auto t0 = Clock::now();
    if (!s->Input("bench", 1, k) || !readUntil(k)) {
      stop = true;
      // Destroying a thread that is still joinable ends the process, so this early return has to
      // join first, as the normal path does.
      importer.join();
      return state.SkipWithError("no echo");
    }
    ms.push_back(ms_since(t0));
  }
  stop = true;
  importer.join();
  sub.cancel();
  if (ms.empty()) return state.SkipWithError("no echo");
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 200 samples this picks index 198, the second slowest. The min keeps the index within the
  // vector.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_KeystrokeEchoDuringImport)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
