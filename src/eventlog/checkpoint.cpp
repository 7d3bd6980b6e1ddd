/*
 * Moves SQLite's write-ahead log into the database file from a background thread with its own
 * connection. Start opens that connection, turns off automatic checkpoints on a leased connection
 * of the log and launches the thread, which checkpoints after changes and truncates the log once
 * things are quiet. Stop ends and joins the thread, then restores the automatic setting. mu_
 * guards stop_ and done_, while c_ belongs to the thread, which closes it on its way out.
 */
#include "eventlog/checkpoint.h"

#include "base/log.h"
#include "base/sqlite.h"

namespace kiv::eventlog {

base::Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(Log& log, const std::string& path,
                                                               CheckpointTiming timing) {
  sqlite3* c = nullptr;
  // The prefix keeps SQLite from reading a relative name such as ":memory:" as something other
  // than a file.
  std::string name = path.starts_with('/') ? path : "./" + path;
  int rc = sqlite3_open_v2(name.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = base::sqlite_error(c, rc).wrap("open " + path);
    // SQLite can hand out a handle even when opening fails; it is closed after the error has been
    // read from it.
    sqlite3_close_v2(c);
    return std::unexpected(e);
  }
  {
    auto l = log.DB().lease();
    if (auto st = l.exec("PRAGMA wal_autocheckpoint=0"); !st) {
      sqlite3_close_v2(c);
      return std::unexpected(st.error());
    }
  }
  std::unique_ptr<Checkpointer> ck(new Checkpointer(log, c, timing));
  ck->task_ = std::thread([p = ck.get()] { p->run(); });
  return ck;
}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_ && !task_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
  // The log may be closed already; then there is nothing to give back.
  auto l = log_.DB().lease();
  if (l.handle()) (void)l.exec("PRAGMA wal_autocheckpoint=1000");
}

int64_t Checkpointer::done() {
  std::lock_guard lk(mu_);
  return done_;
}

void Checkpointer::run() {
  using clock = std::chrono::steady_clock;
  // Whether the database changed through any connection: PRAGMA
  // data_version reads no table.
  sqlite3_stmt* version = nullptr;
  sqlite3_prepare_v2(c_, "PRAGMA data_version", -1, &version, nullptr);
  auto readVersion = [&]() -> int64_t {
    if (!version) return 0;
    int64_t v = sqlite3_step(version) == SQLITE_ROW ? sqlite3_column_int64(version, 0) : 0;
    sqlite3_reset(version);
    return v;
  };
  int64_t seen = readVersion();
  auto changed = clock::now();
  bool pending = true;  // frames may wait in the log since the last truncation
  bool complained = false;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, timing_.every, [&] { return stop_; })) break;
    }
    // data_version moves only for commits made by other connections. With idle at 5 seconds, a
    // change noticed at second 10 gets a passive checkpoint at once and a truncation at the first
    // wake from second 15 on.
    int64_t v = readVersion();
    int mode = -1;
    if (v != seen) {
      seen = v;
      changed = clock::now();
      pending = true;
      mode = SQLITE_CHECKPOINT_PASSIVE;
    } else if (pending && clock::now() - changed >= timing_.idle) {
      mode = SQLITE_CHECKPOINT_TRUNCATE;
    }
    if (mode < 0) continue;
    int rc = sqlite3_wal_checkpoint_v2(c_, nullptr, mode, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      // A truncation that finds the database busy leaves pending set, so the next wake tries
      // again.
      if (mode == SQLITE_CHECKPOINT_TRUNCATE) pending = false;
      complained = false;
      std::lock_guard lk(mu_);
      ++done_;
    } else if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED && !complained) {
      complained = true;
      base::logf("eventlog: checkpoint: {}", base::sqlite_error(c_, rc));
    }
  }
  sqlite3_finalize(version);
  sqlite3_close_v2(c_);
  c_ = nullptr;
}

}  // namespace kiv::eventlog
