// The scan: outside changes reach the index and are reported once.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "tests/support/log_capture.h"
#include "tests/support/path_first.h"
#include "vault/vault.h"
#include "vault_fixture.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

using VaultScan = VaultTest;

std::vector<std::string> paths(const std::vector<vault::NoteEvent>& ev, std::string_view change) {
  std::vector<std::string> out;
  for (auto& e : ev)
    if (e.Change == change) out.push_back(e.Path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VaultScan, OwnWritesAreNotReportedAgain) {
  ASSERT_TRUE(v->Save("a.md", "a", ""));
  ASSERT_TRUE(v->Save("dir/b.md", "b", ""));
  takeEvents();
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(VaultScan, OutsideChangesReportedOnce) {
  auto a = v->Save("a.md", "first", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(v->Save("gone.md", "g", ""));
  ASSERT_TRUE(v->Save("old/place.md", "moving", ""));
  takeEvents();

  write_file(notes / "a.md", "second, longer");
  write_file(notes / "new.md", "brand new");
  fs::remove(notes / "gone.md");
  fs::create_directories(notes / "elsewhere");
  fs::rename(notes / "old" / "place.md", notes / "elsewhere" / "place.md");

  ASSERT_TRUE(v->Scan());
  auto ev = takeEvents();
  EXPECT_EQ(paths(ev, "saved"), (std::vector<std::string>{"a.md", "elsewhere/place.md", "new.md"}));
  EXPECT_EQ(paths(ev, "deleted"), (std::vector<std::string>{"gone.md", "old/place.md"}));
  EXPECT_TRUE(paths(ev, "moved").empty());
  for (auto& e : ev) {
    std::string want = e.Change == "saved" ? vault::etag(read_file(notes / e.Path)) : "";
    EXPECT_EQ(e.Etag, want) << e.Path;
  }

  // The index followed: the next pass is quiet and the note reads the new text.
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
  auto n = v->Note("a.md");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Content, "second, longer");
}

TEST_F(VaultScan, ModificationTimeAloneReindexes) {
  ASSERT_TRUE(v->Save("t.md", "same", ""));
  takeEvents();
  struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (notes / "t.md").c_str(), ts, 0), 0);
  ASSERT_TRUE(v->Scan());
  auto ev = takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Change, "saved");
  EXPECT_EQ(ev[0].Etag, vault::etag("same"));
}

// Only regular ".md" files outside dot-named entries are notes; a link named
// like a note counts when it leads to a regular file inside the folder.
TEST_F(VaultScan, WhichFilesAreNotes) {
  write_file(tmp.path / "outside.md", "outside");
  write_file(notes / "real.md", "r");
  write_file(notes / "UPPER.MD", "u");
  write_file(notes / ".hidden.md", "h");
  write_file(notes / "a" / ".cache" / "deep" / "x.md", "x");
  write_file(notes / ".trash" / "t.md", "t");
  write_file(notes / "sub" / "inner.md", "i");
  write_file(notes / "sub" / "notes.txt", "n");
  fs::create_symlink("real.md", notes / "alias.md");
  fs::create_symlink((tmp.path / "outside.md").string(), notes / "escape.md");
  fs::create_symlink("nothing.md", notes / "dangling.md");
  fs::create_symlink("sub", notes / "sublink");
  fs::create_directories(notes / "folder.md");
  ASSERT_EQ(::mkfifo((notes / "pipe.md").c_str(), 0644), 0);

  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"alias.md", "real.md", "sub/inner.md"}));
}

// The scanner task makes its first pass as soon as it starts.
TEST_F(VaultScan, ScannerRunsFromStartToClose) {
  write_file(notes / "before.md", "b");
  v->Start();
  ASSERT_TRUE(waitEvents(1));
  ASSERT_TRUE(v->Close());
  v.reset();
  auto ev = takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Path, "before.md");
  open();
}

TEST_F(VaultScan, StartInitialisesGitOnce) {
  v->Start();
  ASSERT_TRUE(v->Close());
  v.reset();
  EXPECT_TRUE(fs::is_directory(notes / ".git"));

  // A .git file (a worktree's pointer) is left alone.
  TempDir other;
  write_file(other.path / "notes" / ".git", "gitdir: elsewhere\n");
  auto r = vault::Vault::Open((other.path / "notes").string(), (other.path / "index.db").string(), nullptr);
  ASSERT_TRUE(r);
  (*r)->Start();
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(read_file(other.path / "notes" / ".git"), "gitdir: elsewhere\n");
  open();
}

using kiv::testing::LogCapture;

// A sparse terabyte named like a note once killed the daemon at every
// start; now it is left out, logged once, and read again only once it changes.
TEST_F(VaultScan, NoteOverTheCapIsLeftOutAndLoggedOnce) {
  ASSERT_TRUE(v->Save("huge.md", "small for now", ""));
  takeEvents();
  LogCapture log;
  {
    int fd = ::open((notes / "huge.md").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  ASSERT_TRUE(v->Scan());
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(log.count("vault: index huge.md: too large: huge.md holds 1099511627776 bytes"), 1u) << log.text();
  auto listed = v->List("");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Notes.empty());
  auto n = v->Note("huge.md");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(vault::ErrTooLarge)) << n.error().message();
  takeEvents();

  // Cut back under the cap, it is a note again.
  ASSERT_EQ(::truncate((notes / "huge.md").c_str(), 10), 0);
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), std::vector<std::string>{"huge.md"});
  ASSERT_TRUE(v->Note("huge.md"));
}

// Out of descriptors, a sub-folder could not be read: its notes were
// reported deleted, and saved again a pass later.
TEST_F(VaultScan, FolderErrorsOtherThanAbsenceFailThePass) {
  ASSERT_TRUE(v->Save("top.md", "t", ""));
  ASSERT_TRUE(v->Save("sub/deep.md", "d", ""));
  takeEvents();
  // The third descriptor the pass opens (the sub-folder's listing) fails.
  int free[3];
  for (int& f : free) f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int third = free[2];
  for (int f : free) ::close(f);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(third);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = v->Scan();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Too many open files"), std::string::npos) << r.error().message();
  EXPECT_TRUE(takeEvents().empty());
  ASSERT_TRUE(v->Note("sub/deep.md"));
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
}

// A name that is not UTF-8 cannot be sent back to any client: it stays out
// of the index, with one log line naming it.
TEST_F(VaultScan, NamesThatAreNotUtf8AreLeftOut) {
  write_file(notes / "caf\xe9.md", "latin-1 name");
  write_file(notes / "ok.md", "fine");
  LogCapture log;
  ASSERT_TRUE(v->Scan());
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), std::vector<std::string>{"ok.md"});
  EXPECT_EQ(log.count("vault: index \"caf\\xe9.md\": the name is not UTF-8"), 1u) << log.text();
}

// A kill -9 during a save left its temporary file (up to a whole note) for
// good; Start removes exactly those.
TEST_F(VaultScan, StartRemovesTemporaryFilesOfInterruptedSaves) {
  const std::string hex = "0123456789abcdef";
  write_file(notes / (".a.md." + hex + ".tmp"), "half a note");
  write_file(notes / "sub" / (".b.md." + hex + ".tmp"), "half");
  write_file(notes / ".keep.tmp", "not ours");
  write_file(notes / (".c.md." + hex.substr(1) + ".tmp"), "15 digits: not ours");
  write_file(notes / ".git" / (".d.md." + hex + ".tmp"), "git's business");
  v->Start();
  EXPECT_FALSE(fs::exists(notes / (".a.md." + hex + ".tmp")));
  EXPECT_FALSE(fs::exists(notes / "sub" / (".b.md." + hex + ".tmp")));
  EXPECT_TRUE(fs::exists(notes / ".keep.tmp"));
  EXPECT_TRUE(fs::exists(notes / (".c.md." + hex.substr(1) + ".tmp")));
  EXPECT_TRUE(fs::exists(notes / ".git" / (".d.md." + hex + ".tmp")));
}

// index.db is derived data: a damaged one is moved aside and rebuilt.
TEST_F(VaultScan, DamagedIndexIsMovedAsideAndRebuilt) {
  ASSERT_TRUE(v->Save("kept.md", "the notes are the truth", ""));
  ASSERT_TRUE(v->Close());
  v.reset();
  write_file(index, std::string(4096, 'x'));
  fs::remove(index.string() + "-wal");
  open();
  bool aside = false;
  for (auto& e : fs::directory_iterator(index.parent_path()))
    aside |= e.path().filename().string().starts_with("index.db.broken-");
  EXPECT_TRUE(aside);
  ASSERT_TRUE(v->Scan());
  auto n = v->Note("kept.md");
  ASSERT_TRUE(n) << n.error().message();
  auto hits = v->Search("truth", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

// A pass in small batches; exec plants, through a second connection on the
// index, the faults a full disk or a refused row would bring.
class VaultBatches : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    v->scanBatch = 3;
  }
  std::vector<std::string> indexed() {
    auto l = v->List("");
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    if (l)
      for (auto& n : l->Notes) out.push_back(n.Path);
    return out;
  }
  std::vector<std::string> found(const std::string& word) {
    auto hits = v->Search(word, 10);
    EXPECT_TRUE(hits);
    std::vector<std::string> out;
    if (hits)
      for (auto& h : *hits) out.push_back(h.Path);
    return out;
  }
};

// One note of a batch fails half-way through its rows: it keeps the rows it
// had before, and the rest of its batch is indexed and reported. Its plain
// rows fail under its own savepoint; its full-text rows, held to the end of
// the batch, fail where no savepoint tells the notes apart, and the batch is
// done again note by note.
struct FailingRow {
  const char* name;
  const char* trigger;  // refuses b.md's new rows
  size_t redone;        // log lines saying the batch was done again
};

void PrintTo(const FailingRow& c, std::ostream* os) { *os << c.name; }

class VaultFailingNote : public VaultBatches, public ::testing::WithParamInterface<FailingRow> {};

TEST_P(VaultFailingNote, IsRolledBackAlone) {
  ASSERT_TRUE(v->Save("b.md", "---\ntags: [kept]\n---\noldword", ""));
  takeEvents();
  write_file(notes / "a.md", "first");
  write_file(notes / "b.md", "---\ntags: [refused]\n---\nnewword and more");
  write_file(notes / "c.md", "third");
  exec(GetParam().trigger);
  LogCapture log;
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(log.count("vault: index b.md: "), 1u) << log.text();
  EXPECT_EQ(log.count("its batch is done again note by note"), GetParam().redone) << log.text();
  EXPECT_EQ(indexed(), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_EQ(found("oldword"), std::vector<std::string>{"b.md"});
  EXPECT_TRUE(found("newword").empty());
  EXPECT_EQ(found("first"), std::vector<std::string>{"a.md"});
  EXPECT_EQ(found("third"), std::vector<std::string>{"c.md"});
  auto tags = v->Tags();
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->front().Tag, "kept");

  // Still stale, it is tried again at every pass until it goes in.
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), std::vector<std::string>{"b.md"});
  EXPECT_EQ(found("newword"), std::vector<std::string>{"b.md"});
  EXPECT_TRUE(found("oldword").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VaultFailingNote,
    ::testing::Values(FailingRow{"Tag",
                                 "CREATE TRIGGER refuse BEFORE INSERT ON tags WHEN NEW.tag = 'refused' BEGIN "
                                 "SELECT RAISE(ABORT, 'refused'); END",
                                 0},
                      // The full-text table keeps its text in a plain table of its own.
                      FailingRow{"FullText",
                                 "CREATE TRIGGER refuse BEFORE INSERT ON notes_fts_content WHEN NEW.c2 LIKE "
                                 "'%newword%' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A batch whose transaction is lost, at its commit or half-way through when
// SQLite rolls it back by itself, reports none of its notes; the next pass
// indexes and reports each of them once.
struct LostBatch {
  const char* name;
  bool vetoCommit;  // else a row of n5 makes SQLite roll the transaction back
};

void PrintTo(const LostBatch& c, std::ostream* os) { *os << c.name; }

class VaultLostBatch : public VaultBatches, public ::testing::WithParamInterface<LostBatch> {};

TEST_P(VaultLostBatch, NothingCountsAndTheNextPassRetries) {
  // Batches {n1, n2, n3} and {n4, n5, n6}: the second is lost.
  for (int i = 1; i <= 6; ++i)
    write_file(notes / ("n" + std::to_string(i) + ".md"), i == 5 ? "---\ntags: [fatal]\n---\nn5" : "note");
  int commits = 0;
  if (GetParam().vetoCommit)
    v->vetoCommit = [&] { return ++commits == 2; };
  else
    exec("CREATE TRIGGER fatal BEFORE INSERT ON tags WHEN NEW.tag = 'fatal' BEGIN SELECT RAISE(ROLLBACK, 'disk "
         "full'); END");

  ASSERT_FALSE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"n1.md", "n2.md", "n3.md"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"n1.md", "n2.md", "n3.md"}));

  v->vetoCommit = nullptr;
  if (!GetParam().vetoCommit) exec("DROP TRIGGER fatal");
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"n4.md", "n5.md", "n6.md"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"n1.md", "n2.md", "n3.md", "n4.md", "n5.md", "n6.md"}));
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, VaultLostBatch,
                         ::testing::Values(LostBatch{"CommitRefused", true}, LostBatch{"RolledBackMidway", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between two batches of a pass the vault's lock is free: a save, a delete,
// a move and a restore made then are neither undone nor reported again by
// the rest of the pass, and a note it listed as vanished but written again
// meanwhile, by the vault or by another program, stays.
TEST_F(VaultBatches, ChangesBetweenBatchesAreKept) {
  v->scanBatch = 2;
  for (const char* p : {"v1.md", "v2.md", "v3.md", "v4.md", "v5.md"})
    ASSERT_TRUE(v->Save(p, std::string("was ") + p, ""));
  for (const char* p : {"v1.md", "v2.md", "v3.md", "v5.md"}) fs::remove(notes / p);
  fs::create_directories(notes / ".trash");
  fs::rename(notes / "v4.md", notes / ".trash" / "v4.md");
  for (const char* p : {"c1.md", "c2.md", "c3.md", "c4.md"}) write_file(notes / p, std::string("outside ") + p);
  takeEvents();

  // The pass's batches: {c1, c2}, {c3, c4}, then the vanished {v1, v2},
  // {v3, v4}, {v5}.
  // The operations run on a thread of their own, as requests do; a pass
  // that kept the lock would hold them past the deadline.
  std::thread requests;
  bool inTime = false;
  v->betweenBatches = [&](std::stop_token) {
    if (requests.joinable()) return;
    std::promise<void> done;
    auto finished = done.get_future();
    requests = std::thread([&, done = std::move(done)]() mutable {
      EXPECT_TRUE(v->Save("c3.md", "saved meanwhile", vault::etag("outside c3.md")));
      EXPECT_TRUE(v->Delete("c4.md"));
      EXPECT_TRUE(v->Save("v2.md", "written again", ""));
      EXPECT_TRUE(v->Move("c1.md", "v3.md"));
      EXPECT_TRUE(v->Restore("v4.md"));
      write_file(notes / "v5.md", "back from another program");
      done.set_value();
    });
    inTime = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  auto r = v->Scan();
  requests.join();
  v->betweenBatches = nullptr;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(inTime) << "the requests waited for the whole pass";

  std::vector<std::string> seen;
  for (auto& e : takeEvents()) seen.push_back(e.Change + " " + e.Path);
  EXPECT_EQ(seen, (std::vector<std::string>{"saved c1.md", "saved c2.md", "saved c3.md", "deleted c4.md",
                                            "saved v2.md", "moved v3.md", "saved v4.md", "deleted v1.md"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"c2.md", "c3.md", "v2.md", "v3.md", "v4.md", "v5.md"}));
  EXPECT_EQ(found("meanwhile"), std::vector<std::string>{"c3.md"});
  // Only the outside write is left for the next pass.
  ASSERT_TRUE(v->Scan());
  seen.clear();
  for (auto& e : takeEvents()) seen.push_back(e.Change + " " + e.Path);
  EXPECT_EQ(seen, std::vector<std::string>{"saved v5.md"});
}

// A move made between two batches of a pass saw only the notes already
// indexed: the links of the notes in later batches kept the old name, and
// links were resolved without the notes still to come. It now rewrites
// every link that resolves to the moved note among all the notes the pass
// will leave, indexed yet or not.
struct MoveMidPass {
  const char* name;
  std::vector<std::pair<std::string, std::string>> indexed;  // saved through the vault first
  std::vector<std::pair<std::string, std::string>> outside;  // then written by another program
  std::vector<std::string> removed;                          // then removed by another program
  const char* from;
  const char* to;
  std::vector<std::pair<std::string, std::string>> after;  // files once the pass is over
  std::vector<std::string> backlinks;                      // of the moved note then
};

void PrintTo(const MoveMidPass& c, std::ostream* os) { *os << c.name; }

class VaultMoveMidPass : public VaultBatches, public ::testing::WithParamInterface<MoveMidPass> {};

// Enough notes still to come that the move reads them on several threads.
MoveMidPass manyToCome() {
  MoveMidPass c{"ManyNotesToCome", {}, {}, {}, "z.md", "y.md", {}, {}};
  for (int i = 0; i < 300; ++i) {
    std::string p = fmt::format("n{:03}.md", i);
    bool links = i % 37 == 0;
    c.outside.emplace_back(p, links ? "see [[z]]" : "nothing here");
    if (links) {
      c.after.emplace_back(p, "see [[y]]");
      c.backlinks.push_back(p);
    }
  }
  c.outside.emplace_back("z.md", "target");
  return c;
}

TEST_P(VaultMoveMidPass, RewritesWhatThePassHasNotReached) {
  const auto& c = GetParam();
  for (auto& [p, text] : c.indexed) ASSERT_TRUE(v->Save(p, text, "")) << p;
  for (auto& [p, text] : c.outside) write_file(notes / p, text);
  for (auto& p : c.removed) fs::remove(notes / p);
  takeEvents();
  v->scanBatch = 1;

  std::optional<kiv::base::Result<vault::Note>> moved;
  v->betweenBatches = [&](std::stop_token) {
    if (moved) return;
    takeEvents();
    moved = v->Move(c.from, c.to);
  };
  auto r = v->Scan();
  v->betweenBatches = nullptr;
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(moved) << "the pass had one batch only";
  ASSERT_TRUE(*moved) << moved->error().message();

  for (auto& [p, want] : c.after) EXPECT_EQ(read_file(notes / p), want) << p;
  auto n = v->Note(c.to);
  ASSERT_TRUE(n) << n.error().message();
  std::vector<std::string> back;
  for (auto& b : n->Backlinks) back.push_back(b.Path);
  EXPECT_EQ(back, c.backlinks);
  // From the move on, every note it rewrote is reported once, by the move;
  // the pass reports the rest and the next one has nothing left.
  auto ev = takeEvents();
  for (auto& p : c.backlinks) EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [&](auto& e) { return e.Path == p; }), 1) << p;
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultMoveMidPass,
    ::testing::Values(
        // Batches {a}, {b}, {c}, {d}, {z}: the move comes after the first.
        MoveMidPass{"LinksInLaterBatches",
                    {},
                    {{"a.md", "see [[z]]"}, {"b.md", "nothing"}, {"c.md", "also [[Z|zed]]"},
                     {"d.md", "and [[z#top]]"}, {"z.md", "target"}},
                    {},
                    "z.md",
                    "w/y.md",
                    {{"a.md", "see [[y]]"}, {"b.md", "nothing"}, {"c.md", "also [[y|zed]]"}, {"d.md", "and [[y#top]]"}},
                    {"a.md", "c.md", "d.md"}},
        // x/z.md, not indexed yet, makes [[z]] name two notes.
        MoveMidPass{"AmbiguousWithANoteToCome",
                    {{"p/z.md", "one"}},
                    {{"a.md", "[[z]] and [[p/z]]"}, {"x/z.md", "two"}},
                    {},
                    "p/z.md",
                    "r.md",
                    {{"a.md", "[[z]] and [[r]]"}},
                    {"a.md"}},
        // b.md's row says it links nowhere; its file, changed since, does.
        MoveMidPass{"IndexedNoteChangedSince",
                    {{"b.md", "nothing yet"}, {"z.md", "target"}},
                    {{"a.md", "first"}, {"b.md", "now it links [[z]]"}},
                    {},
                    "z.md",
                    "y.md",
                    {{"b.md", "now it links [[y]]"}},
                    {"b.md"}},
        // g.md's row links to z, but its file is gone: no note to rewrite.
        MoveMidPass{"IndexedNoteRemovedSince",
                    {{"g.md", "[[z]]"}, {"k.md", "[[z]]"}, {"z.md", "target"}},
                    {{"a.md", "first"}},
                    {"g.md"},
                    "z.md",
                    "y.md",
                    {{"k.md", "[[y]]"}},
                    {"k.md"}},
        // Letter case met in a link to a note not indexed yet: a Kelvin sign
        // is a K, and a title beyond ASCII is looked for as such.
        MoveMidPass{"KelvinSign",
                    {},
                    {{"a.md", "first"}, {"b.md", "see [[\u212Aey]]"}, {"key.md", "target"}},
                    {},
                    "key.md",
                    "lock.md",
                    {{"b.md", "see [[lock]]"}},
                    {"b.md"}},
        MoveMidPass{"TitleBeyondAscii",
                    {},
                    {{"a.md", "first"}, {"b.md", "see [[\u00c9T\u00c9]]"}, {"\u00e9t\u00e9.md", "target"}},
                    {},
                    "\u00e9t\u00e9.md",
                    "hiver.md",
                    {{"b.md", "see [[hiver]]"}},
                    {"b.md"}},
        manyToCome()),
    [](const auto& info) { return std::string(info.param.name); });

// The vault's lock is served in the order it was asked for, by whoever asks:
// a save begun between two batches is done (written, indexed and reported)
// before the next batch commits, also when nothing holds the pass back
// until then.
TEST_F(VaultBatches, SaveBegunBetweenBatchesGoesFirst) {
  v->scanBatch = 2;
  for (const char* p : {"n1.md", "n2.md", "n3.md", "n4.md"}) write_file(notes / p, p);
  std::thread save;
  v->betweenBatches = [&](std::stop_token) {
    if (save.joinable()) return;
    uint64_t asked = v->lockAsked();
    save = std::thread([&] { EXPECT_TRUE(v->Save("saved.md", "between batches", "")); });
    // In line for the lock, and nothing more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (v->lockAsked() == asked && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  int commits = 0;
  std::optional<std::vector<std::string>> savedFirst;
  v->vetoCommit = [&] {
    if (++commits == 2) {
      std::lock_guard lk(mu);
      savedFirst = paths(events, "saved");
    }
    return false;
  };
  auto r = v->Scan();
  save.join();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(savedFirst);
  EXPECT_EQ(*savedFirst, (std::vector<std::string>{"n1.md", "n2.md", "saved.md"})) << "the save waited for the next batch";
}

// The scanner's first pass starts after git init, which may take its time;
// until that pass has listed what the index lacks, a move lists it itself.
TEST_F(VaultScan, MoveBeforeTheFirstListingReadsTheNotes) {
  fs::path bin = tmp.path / "bin", fifo = tmp.path / "git-waits";
  fs::create_directories(bin);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kiv::testing::write_script(bin / "git", "#!/bin/sh\nread line < " + fifo.string() + "\n");
  kiv::testing::PathFirst path(bin);
  write_file(notes / "a.md", "see [[z]]");
  write_file(notes / "z.md", "target");
  v->Start();
  auto moved = v->Move("z.md", "y.md");
  {
    // git init ends, and the scanner with it.
    kiv::base::Fd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(w);
    ASSERT_EQ(::write(w.get(), "\n", 1), 1);
  }
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(read_file(notes / "a.md"), "see [[y]]");
}

// A shutdown during the first index of a large vault waited for the whole
// pass. It now ends the pass between two batches; what those committed
// stays, and the next start indexes the rest.
TEST_F(VaultBatches, CloseEndsThePassBetweenBatches) {
  v->scanBatch = 2;
  for (int i = 1; i <= 6; ++i) write_file(notes / ("n" + std::to_string(i) + ".md"), "note");
  std::mutex m;
  std::condition_variable_any cv;
  bool inGap = false;
  v->betweenBatches = [&](std::stop_token stop) {
    std::unique_lock lk(m);
    inGap = true;
    cv.notify_all();
    cv.wait_for(lk, stop, std::chrono::seconds(60), [] { return false; });
  };
  v->Start();
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return inGap; }));
  }
  ASSERT_TRUE(v->Close());
  v.reset();
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"n1.md", "n2.md"}));

  open();
  EXPECT_EQ(indexed(), (std::vector<std::string>{"n1.md", "n2.md"}));
  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"n3.md", "n4.md", "n5.md", "n6.md"}));
}

// A note the walk saw changed, whose file a batch then finds gone: its row
// was removed without an event, and every client kept listing it. Only a
// row that existed is reported; a note over the size cap keeps its file and
// is left out quietly, as before.
struct GoneBeforeItsBatch {
  const char* name;
  bool hadRow;
  bool removed;  // else it grows past the size cap
  std::vector<std::string> deleted;
};

void PrintTo(const GoneBeforeItsBatch& c, std::ostream* os) { *os << c.name; }

class VaultGoneBeforeItsBatch : public VaultBatches, public ::testing::WithParamInterface<GoneBeforeItsBatch> {};

TEST_P(VaultGoneBeforeItsBatch, IsReportedOnlyWhenItHadARow) {
  const auto& c = GetParam();
  if (c.hadRow) {
    ASSERT_TRUE(v->Save("b.md", "old", ""));
  }
  write_file(notes / "b.md", "rewritten by another program");
  write_file(notes / "a.md", "first");
  takeEvents();
  v->scanBatch = 1;  // {a.md}, then {b.md}
  bool once = false;
  v->betweenBatches = [&](std::stop_token) {
    if (std::exchange(once, true)) return;
    if (c.removed) {
      fs::remove(notes / "b.md");
    } else {
      ASSERT_EQ(::truncate((notes / "b.md").c_str(), vault::kMaxNoteBytes + 1), 0);
    }
  };
  ASSERT_TRUE(v->Scan());
  auto ev = takeEvents();
  EXPECT_EQ(paths(ev, "saved"), std::vector<std::string>{"a.md"});
  EXPECT_EQ(paths(ev, "deleted"), c.deleted);
  for (auto& e : ev) {
    if (e.Change == "deleted") {
      EXPECT_EQ(e.Etag, "");
    }
  }
  EXPECT_EQ(indexed(), std::vector<std::string>{"a.md"});
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, VaultGoneBeforeItsBatch,
                         ::testing::Values(GoneBeforeItsBatch{"HadARow", true, true, {"b.md"}},
                                           GoneBeforeItsBatch{"NeverHadARow", false, true, {}},
                                           GoneBeforeItsBatch{"GrewPastTheCap", true, false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The full-text writes a batch holds stayed under their bound only between
// notes: one note held the recognised text of all its attachments at once.
// Within the bound, whatever the notes, their text is indexed once each and
// the text they had before is gone.
struct HeldText {
  const char* name;
  std::vector<std::pair<std::string, std::string>> notes;  // written by another program
};

void PrintTo(const HeldText& c, std::ostream* os) { *os << c.name; }

class VaultHeldText : public VaultBatches, public ::testing::WithParamInterface<HeldText> {};

TEST_P(VaultHeldText, StaysUnderTheBound) {
  // Six sidecars of 600 bytes, each with a word of its own; the bound
  // holds one.
  for (int i = 1; i <= 6; ++i) {
    std::string text = "sidecarword" + std::to_string(i);
    while (text.size() < 600) text += " filler";
    write_file(notes / "attachments" / ("s" + std::to_string(i) + ".png.ocr.txt"), text);
  }
  write_file(notes / "attachments" / "old.png.ocr.txt", "formerword");
  for (auto& [p, text] : GetParam().notes) ASSERT_TRUE(v->Save(p, "![[old.png]] formerbody", ""));
  for (auto& [p, text] : GetParam().notes) write_file(notes / p, text);
  takeEvents();
  v->heldFtsBytes = 1000;

  ASSERT_TRUE(v->Scan());
  EXPECT_LE(v->heldPeak, 1000u);
  std::vector<std::string> all;
  for (auto& [p, text] : GetParam().notes) all.push_back(p);
  EXPECT_EQ(paths(takeEvents(), "saved"), all);
  for (auto& [p, text] : GetParam().notes) {
    for (int i = 1; i <= 6; ++i) {
      std::string name = "s" + std::to_string(i) + ".png";
      if (text.find(name) != std::string::npos) {
        EXPECT_EQ(found("sidecarword" + std::to_string(i)), std::vector<std::string>{p});
      }
    }
    EXPECT_EQ(found("body" + p.substr(0, 1)), std::vector<std::string>{p});
  }
  EXPECT_TRUE(found("formerword").empty());
  EXPECT_TRUE(found("formerbody").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultHeldText,
    ::testing::Values(HeldText{"OneNoteOfSeveralSidecars",
                               {{"a.md", "bodya"},
                                {"b.md", "bodyb ![[s1.png]] ![[s2.png]] ![[s3.png]] ![[s4.png]]"},
                                {"c.md", "bodyc"}}},
                      HeldText{"SeveralNotesOfOneSidecar",
                               {{"a.md", "bodya ![[s1.png]]"}, {"b.md", "bodyb ![[s2.png]]"}, {"c.md", "bodyc ![[s3.png]]"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The scanner lets the lock go between batches and asks for it again at
// once: a request already waiting for it must come first.
TEST(VaultLock, GrantedInTheOrderAsked) {
  vault::fairMutex mu;
  std::vector<std::string> order;
  mu.lock();
  std::thread request([&] {
    std::lock_guard lk(mu);
    order.push_back("request");
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mu.waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(mu.waiting(), 1u);
  mu.unlock();
  mu.lock();
  order.push_back("scanner");
  mu.unlock();
  request.join();
  EXPECT_EQ(order, (std::vector<std::string>{"request", "scanner"}));
}

}  // namespace
