// A user points the daemon at the large notes folder they already have:
// 20,000 generated notes (about 79 MB of markdown, 150 to 450 words each,
// one tag and three wiki links) indexed by the scanner from an empty index.
// Beside it, over the same files and each in one transaction, its two
// floors: the bare full-text table fed whole files without parsing, and the
// vault's own parser with the full schema. A note saved through the vault
// one second into the scan shows how long a save waits behind it. Then a
// restart on the indexed vault until search answers, and a full Reindex.
// Each runs once (the page cache holds the files after they are written);
// the figures are reported, not asserted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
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

namespace fs = std::filesystem;
using namespace kiv;

// Named, so that a unity build beside the other benchmarks of the vault
// keeps these names apart from theirs.
namespace large {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotes = 20000;
constexpr int kFolders = 40;
constexpr int kVocabulary = 30000;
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

std::string noteName(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "area-%02d/note-%05d.md", i % kFolders, i);
  return buf;
}

// The title of note i, as wiki links name it.
std::string title(uint32_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "note-%05u", i);
  return buf;
}

// A word only note i holds, so that search can tell when it is indexed.
std::string uniqueWord(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "uid%05d", i);
  return buf;
}

// Deterministic: the same seed gives the same files on every machine (no
// standard distribution, whose results the library may choose).
class BigCorpus {
 public:
  BigCorpus() {
    top = tmp.path;
    notes = top / "notes";
    std::mt19937 rng(20000);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // As in prose, the common words are short and the rare ones long (2 to
    // 23 letters), and the r-th word is about 1/r as common as the first.
    std::vector<std::string> vocab;
    vocab.reserve(kVocabulary);
    for (int r = 0; r < kVocabulary; ++r) {
      std::string w;
      auto letters = static_cast<uint32_t>(1 + std::lround(2 * std::log(r + 1.0))) + below(3);
      for (uint32_t n = std::max(letters, 2u); n > 0; --n) w += static_cast<char>('a' + below(26));
      vocab.push_back(std::move(w));
    }
    std::vector<double> cumulative(kVocabulary);
    double sum = 0;
    for (int r = 0; r < kVocabulary; ++r) cumulative[r] = sum += 1.0 / (r + 1);
    auto word = [&]() -> const std::string& {
      double u = (rng() / 4294967296.0) * sum;
      auto at = std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
      return vocab[std::min<size_t>(static_cast<size_t>(at), kVocabulary - 1)];
    };
    for (int f = 0; f < kFolders; ++f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "area-%02d", f);
      fs::create_directories(notes / buf);
    }
    for (int i = 0; i < kNotes; ++i) {
      std::string s = "---\ntags: [topic" + std::to_string(below(60)) + "]\n---\n# " + word() + " " + word() + "\n\n";
      uint32_t words = 150 + below(301);
      uint32_t links[3] = {below(words), below(words), below(words)};
      for (uint32_t w = 0; w < words; ++w) {
        if (w == words / 2) s += uniqueWord(i) + " ";
        s += word();
        for (uint32_t l : links)
          if (l == w) s += " [[" + title(below(kNotes)) + "]]";
        s += w % 60 == 59 ? ".\n\n" : w % 12 == 11 ? ". " : " ";
      }
      s += "\n";
      std::string path = noteName(i);
      int fd = ::open((notes / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
      ::close(fd);
      bytes += s.size();
      paths.push_back(std::move(path));
    }
  }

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
  std::vector<std::string> paths;
  size_t bytes = 0;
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
