// A user points the daemon at the large notes folder they already have
// (large_corpus.h), indexed by the scanner from an empty index.
// Beside it, over the same files and each in one transaction, its two
// floors: the bare full-text table fed whole files without parsing, and the
// vault's own parser with the full schema. A note saved through the vault
// one second into the scan shows how long a save waits behind it. Then a
// restart on the indexed vault until search answers, and a full Reindex.
// And a note renamed while the first index runs: how long the move takes
// and whether it left links to the old name. Each runs once (the page cache
// holds the files after they are written); the figures are reported, not
// asserted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/sqlite.h"
#include "tests/support/temp_dir.h"
#include "vault/index.h"
#include "vault/links.h"
#include "vault/parse.h"
#include "vault/vault.h"
#include "bench/vault/large_corpus.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace large {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSaved = "inbox/saved during the scan.md";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processor time of the whole process (every thread), in seconds: on a
// loaded machine it says more than the wall clock does.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

class BigCorpus {
 public:
  BigCorpus() : top(tmp.path), notes(top / "notes"), written(writeCorpus(notes)) {}

  void dropIndex() const {
    for (auto* f : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(top / f);
  }
  std::unique_ptr<vault::Vault> open() const {
    auto v = vault::Vault::Open(notes.string(), (top / "index.db").string(), nullptr);
    if (!v) std::abort();
    return std::move(*v);
  }
  std::string read(const std::string& path) const {
    auto r = base::read_file((notes / path).string(), vault::kMaxNoteBytes);
    if (!r) std::abort();
    return std::move(*r);
  }

  kiv::testing::TempDir tmp{"kivbench-large"};
  fs::path top, notes;
  Corpus written;
  const std::vector<std::string>& paths = written.paths;
  const size_t& bytes = written.bytes;
};

BigCorpus& big() {
  static BigCorpus c;
  return c;
}

void corpusCounters(benchmark::State& state) {
  state.counters["notes"] = kNotes;
  state.counters["MB"] = static_cast<double>(big().bytes) / 1e6;
}

// A measured stretch: its wall time goes to the benchmark, the processor
// time of the whole process over it to the counter cpu_s.
class Stretch {
 public:
  Stretch() : t0(Clock::now()), cpu0(cpuSeconds()) {}
  void end(benchmark::State& state) const {
    state.SetIterationTime(seconds(Clock::now() - t0));
    state.counters["cpu_s"] = cpuSeconds() - cpu0;
  }
  const Clock::time_point t0;

 private:
  const double cpu0;
};

// Floor (a): whole files into the full-text table, one transaction, no parsing.
void BM_LargeFloorFtsOnly(benchmark::State& state) {
  auto& c = big();
  for (auto _ : state) {
    fs::path file = c.top / "floor-a.db";
    for (auto* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
    auto db = base::Db::open(file.string());
    if (!db) std::abort();
    {
      auto l = (*db)->lease();
      if (!l.exec("CREATE VIRTUAL TABLE notes_fts USING fts5(title, tags, body, tokenize = 'unicode61 "
                  "remove_diacritics 2')"))
        std::abort();
    }
    Stretch measured;
    auto l = (*db)->lease();
    auto tx = base::Tx::begin(l);
    if (!tx) std::abort();
    for (auto& p : c.paths) {
      std::string body = c.read(p);
      auto ins = l.prepare("INSERT INTO notes_fts(title, tags, body) VALUES(?,?,?)");
      if (!ins) std::abort();
      (*ins)->bind(1, vault::titleOf(p)).bind(2, "").bind(3, body);
      if (!(*ins)->run()) state.SkipWithError("insert failed");
    }
    if (!tx->commit()) state.SkipWithError("commit failed");
    measured.end(state);
  }
  corpusCounters(state);
}
BENCHMARK(BM_LargeFloorFtsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Floor (b): the vault's parser and every table of the index, one transaction.
void BM_LargeFloorFullSchema(benchmark::State& state) {
  auto& c = big();
  for (auto _ : state) {
    fs::path file = c.top / "floor-b.db";
    for (auto* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
    auto db = vault::openIndex(file.string());
    if (!db) std::abort();
    Stretch measured;
    auto l = (*db)->lease();
    auto tx = base::Tx::begin(l);
    if (!tx) std::abort();
    auto run = [&](const char* sql, auto&& bind) {
      auto st = l.prepare(sql);
      if (!st) std::abort();
      bind(**st);
      if (!(*st)->run()) state.SkipWithError(sql);
    };
    for (auto& p : c.paths) {
      std::string content = c.read(p);
      struct stat st;
      if (::stat((c.notes / p).c_str(), &st) != 0) std::abort();
      auto parsed = vault::parse(content);
      std::string tags;
      for (auto& t : parsed.tags) tags += (tags.empty() ? "" : " ") + t;
      std::string title = vault::titleOf(p);
      int64_t ns = base::mtime_ns(st);
      run("INSERT INTO notes(path, title, etag, tags, created, updated, mtime, size) VALUES(?,?,?,?,?,?,?,?)",
          [&](base::Stmt& s) {
            s.bind(1, p).bind(2, title).bind(3, vault::etag(content)).bind(4, tags).bind(5, ns / 1000000);
            s.bind(6, ns / 1000000).bind(7, ns).bind(8, static_cast<int64_t>(st.st_size));
          });
      int64_t id = l.last_insert_rowid();
      run("INSERT INTO notes_fts(rowid, title, tags, body) VALUES(?,?,?,?)",
          [&](base::Stmt& s) { s.bind(1, id).bind(2, title).bind(3, tags).bind(4, parsed.body); });
      for (auto& t : parsed.tags)
        run("INSERT INTO tags(path, tag) VALUES(?,?)", [&](base::Stmt& s) { s.bind(1, p).bind(2, t); });
      for (auto& link : parsed.links)
        run("INSERT INTO links(path, pos, key, snippet) VALUES(?,?,?,?)", [&](base::Stmt& s) {
          s.bind(1, p).bind(2, static_cast<int64_t>(link.start)).bind(3, vault::linkKey(link.target));
          s.bind(4, link.snippet);
        });
    }
    if (!tx->commit()) state.SkipWithError("commit failed");
    measured.end(state);
  }
  corpusCounters(state);
}
BENCHMARK(BM_LargeFloorFullSchema)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The daemon's start on the folder with an empty index: from opening the
// vault until search finds the note indexed last. The save is a new note,
// sent through the vault one second after the start.
void BM_LargeFirstScan(benchmark::State& state) {
  auto& c = big();
  double saveMs = -1;
  for (auto _ : state) {
    c.dropIndex();
    std::mutex m;
    std::condition_variable cv;
    int indexed = 0;
    std::string last;
    Stretch measured;
    auto v = c.open();
    v->OnNote = [&](const vault::NoteEvent& e) {
      if (e.Path == kSaved) return;
      std::lock_guard lk(m);
      ++indexed;
      last = e.Path;
      cv.notify_all();
    };
    v->Start();
    std::thread saver([&] {
      std::this_thread::sleep_until(measured.t0 + std::chrono::seconds(1));
      auto s0 = Clock::now();
      auto n = v->Save(kSaved, "# Saved\n\nwritten while the first index runs\n", "");
      if (!n) state.SkipWithError(n.error().message().c_str());
      saveMs = seconds(Clock::now() - s0) * 1000;
    });
    {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, std::chrono::minutes(10), [&] { return indexed >= kNotes; }))
        state.SkipWithError("the scan did not report every note");
    }
    std::string word = uniqueWord(std::stoi(last.substr(last.size() - 8, 5)));
    for (;;) {
      auto hits = v->Search(word, 5);
      if (hits && !hits->empty() && hits->front().Path == last) break;
      if (Clock::now() - measured.t0 > std::chrono::minutes(10)) {
        state.SkipWithError("search never found the last note");
        break;
      }
    }
    measured.end(state);
    saver.join();
    (void)v->Close();
    fs::remove(c.notes / kSaved);
    fs::remove(c.notes / "inbox");
  }
  state.counters["save_ms"] = saveMs;
  corpusCounters(state);
}
BENCHMARK(BM_LargeFirstScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// A note linked by three others renamed 0.6 s into the first index, as a
// user may do while the daemon indexes their folder: how long the move
// takes to answer, and the links to the old name left in those three once
// the index is done (and the backlinks the moved note has then); beside it,
// how long a save sent 10 ms after the move waits. Five rounds, each from an
// empty index with another note, which is moved back afterwards.
void BM_LargeMoveDuringFirstScan(benchmark::State& state) {
  using namespace std::chrono_literals;
  auto& c = big();
  // The last notes with exactly three others linking to them: most of the
  // notes that link to them come late in the pass too.
  std::vector<int> targets;
  for (auto it = c.written.linkedFrom.rbegin(); it != c.written.linkedFrom.rend() && targets.size() < 5; ++it)
    if (it->second.size() == 3 && !it->second.contains(it->first)) targets.push_back(it->first);
  std::vector<double> ms, saveMs;
  int left = 0, backlinks = 0;
  for (auto _ : state) {
    for (int t : targets) {
      c.dropIndex();
      auto v = c.open();
      auto t0 = Clock::now();
      std::thread pass([&] {
        if (!v->Scan()) state.SkipWithError("scan failed");
      });
      std::this_thread::sleep_until(t0 + 600ms);
      std::string from = c.paths[static_cast<size_t>(t)], to = "moved/renamed-" + title(static_cast<uint32_t>(t)) + ".md";
      auto m0 = Clock::now();
      std::thread saver([&] {
        std::this_thread::sleep_until(m0 + 10ms);
        auto s0 = Clock::now();
        if (!v->Save(kSaved, "# Saved\n\nwritten while a note moves\n", "")) state.SkipWithError("save failed");
        saveMs.push_back(seconds(Clock::now() - s0) * 1000);
      });
      auto moved = v->Move(from, to);
      ms.push_back(seconds(Clock::now() - m0) * 1000);
      saver.join();
      pass.join();
      if (!moved) {
        state.SkipWithError(moved.error().message().c_str());
        break;
      }
      std::string old = "[[" + title(static_cast<uint32_t>(t));
      for (int l : c.written.linkedFrom[t]) {
        std::string text = c.read(c.paths[static_cast<size_t>(l)]);
        for (size_t at = text.find(old); at != std::string::npos; at = text.find(old, at + 1)) ++left;
      }
      if (auto n = v->Note(to)) backlinks += static_cast<int>(n->Backlinks.size());
      if (!v->Move(to, from)) state.SkipWithError("moving the note back failed");
      (void)v->Close();
      fs::remove(c.notes / "moved");
      fs::remove(c.notes / kSaved);
      fs::remove(c.notes / "inbox");
    }
  }
  std::sort(ms.begin(), ms.end());
  state.SetIterationTime(ms.empty() ? 0 : ms.back() / 1000);
  state.counters["rounds"] = static_cast<double>(ms.size());
  state.counters["move_ms_median"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["move_ms_max"] = ms.empty() ? 0 : ms.back();
  std::sort(saveMs.begin(), saveMs.end());
  state.counters["save_ms_max"] = saveMs.empty() ? 0 : saveMs.back();
  state.counters["links_left"] = left;
  state.counters["backlinks"] = backlinks;
  corpusCounters(state);
}
BENCHMARK(BM_LargeMoveDuringFirstScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// A restart on the indexed vault: from opening it until a search answers
// with the note it looks for.
void BM_LargeRestartToSearch(benchmark::State& state) {
  auto& c = big();
  {
    auto v = c.open();
    if (!v->Scan()) state.SkipWithError("scan failed");
    (void)v->Close();
  }
  for (auto _ : state) {
    Stretch measured;
    auto v = c.open();
    v->Start();
    for (;;) {
      auto hits = v->Search(uniqueWord(kNotes / 2), 5);
      if (hits && !hits->empty()) break;
      if (Clock::now() - measured.t0 > std::chrono::minutes(1)) {
        state.SkipWithError("search never answered");
        break;
      }
    }
    measured.end(state);
    (void)v->Close();
  }
  corpusCounters(state);
}
BENCHMARK(BM_LargeRestartToSearch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// `kivd reindex`: the whole index rebuilt in one transaction.
void BM_LargeReindex(benchmark::State& state) {
  auto& c = big();
  for (auto _ : state) {
    auto v = c.open();
    Stretch measured;
    auto r = v->Reindex();
    if (!r || r->notes != kNotes) state.SkipWithError("reindex failed");
    measured.end(state);
    (void)v->Close();
  }
  corpusCounters(state);
}
BENCHMARK(BM_LargeReindex)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace large
