// Checkpoints off the append path: the write-ahead log is folded back and
// truncated by the checkpointer's own connection, an old reader never makes
// an append fail, and a crash in the middle of a flood leaves a sound log
// without gaps.
#include "eventlog/checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "eventlog/types.h"
#include "tests/support/temp_dir.h"

namespace kiv::eventlog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

int64_t walSize(const std::string& db) {
  struct stat st;
  return ::stat((db + "-wal").c_str(), &st) == 0 ? st.st_size : -1;
}

// Descriptors of this process open on the file.
int openOn(const std::string& file) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(file)) ++n;
  }
  return n;
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Log::Open(path);
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
  }
  void TearDown() override {
    if (ck) ck->Stop();
    if (log) (void)log->Close();
  }
  void start() {
    auto c = Checkpointer::Start(*log, path, {.every = 10ms, .idle = 100ms});
    ASSERT_TRUE(c) << c.error().message();
    ck = std::move(*c);
  }
  void burst(int n, const std::string& id = "s") {
    std::string piece(32768, 'x');
    for (int i = 0; i < n; ++i) ASSERT_TRUE(log->Append(id, "p", {pty_output(piece)}));
  }

  kiv::testing::TempDir dir{"kiv-ckpt"};
  std::string path = dir.str() + "/events.db";
  std::unique_ptr<Log> log;
  std::unique_ptr<Checkpointer> ck;
};

TEST_F(CheckpointTest, WalIsFoldedBackAndTruncatedAfterABurst) {
  start();
  burst(300);
  EXPECT_TRUE(eventually([&] { return walSize(path) == 0; })) << walSize(path);
  EXPECT_GT(ck->done(), 0);
  auto evs = log->Since("s", 0, 1000);
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 300u);
  EXPECT_EQ(evs->back().Seq, 300);
  // New files have pages of 16 KiB.
  auto l = log->DB().lease();
  auto ps = l.prepare("PRAGMA page_size");
  ASSERT_TRUE(ps);
  ASSERT_TRUE(*(*ps)->step());
  EXPECT_EQ((*ps)->col_int(0), 16384);
}

// A reader on an old snapshot keeps the checkpoint from finishing; appends
// go on regardless, and the log is truncated once the reader is done.
TEST_F(CheckpointTest, OldReaderNeverFailsAnAppend) {
  start();
  burst(10);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM events;", nullptr, nullptr, nullptr), SQLITE_OK);
  // A checkpoint runs into the reader: it gets only as far as the reader's
  // snapshot, and the appends go on.
  const int64_t before = ck->done();
  burst(200);
  ASSERT_TRUE(eventually([&] { return ck->done() > before; }));
  burst(10);
  EXPECT_GT(walSize(path), 0);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(reader);
  EXPECT_TRUE(eventually([&] { return walSize(path) == 0; })) << walSize(path);
  auto evs = log->Since("s", 0, 1000);
  ASSERT_TRUE(evs);
  EXPECT_EQ(evs->size(), 220u);
}

TEST_F(CheckpointTest, StopAndCloseLeaveNoConnectionOpen) {
  start();
  burst(5);
  EXPECT_GE(openOn(path), 2);
  ck->Stop();
  ck.reset();
  ASSERT_TRUE(log->Close());
  log.reset();
  EXPECT_EQ(openOn(path), 0);
}

// kill -9 in the middle of a flood (two sessions, checkpoints running):
// the database passes its integrity check and every session's sequence
// numbers run from 1 without a gap.
TEST_F(CheckpointTest, CrashMidFloodLeavesASoundLog) {
  ASSERT_TRUE(log->Close());
  log.reset();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto l = Log::Open(path);
    if (!l) ::_exit(2);
    auto c = Checkpointer::Start(**l, path, {.every = 5ms});
    if (!c) ::_exit(3);
    std::string piece(20000, 'y');
    for (int i = 0;; ++i) {
      if (!(*l)->Append(i % 2 ? "a" : "b", "p", {pty_output(piece)})) ::_exit(4);
      if (i == 400) {
        char b = 1;
        if (::write(ready[1], &b, 1) != 1) ::_exit(5);
      }
    }
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto text = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i)
          out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))) + " ";
        out += "|";
      }
    }
    sqlite3_finalize(s);
    return out;
  };
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok |");
  std::string counts = text("SELECT session_id, count(*) = max(seq), min(seq) FROM events GROUP BY session_id");
  EXPECT_EQ(counts, "a 1 1 |b 1 1 |");
  sqlite3_close_v2(db);
}

}  // namespace
}  // namespace kiv::eventlog
