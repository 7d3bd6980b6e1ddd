/*
 * Opens SQLite databases, caches their prepared statements by SQL text and turns SQLite result
 * codes into Errors. Db owns the connection and the cache; a Lease holds Db's mutex and hands out
 * Stmt pointers that the cache owns; Tx sends BEGIN, COMMIT and ROLLBACK through the same cache. A
 * Stmt is bound, then stepped, then read by column, and a failed bind surfaces at the step. A null
 * db_ marks a closed database, and cached statements are finalized before their connection is
 * closed.
 */
#include "base/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace kiv::base {

namespace {

// Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
// & 0xff is 11, SQLITE_CORRUPT. Comparing rc directly would miss such variants.
Error tag(Error e, int rc) {
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return e.tagged(ErrDbCorrupt);
  return e;
}

}  // namespace

// Call it before any other call on the connection, which could replace the message sqlite3_errmsg
// returns. Without a connection the text comes from rc alone.
Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return tag(Error(std::string("sqlite: ") + (msg ? msg : sqlite3_errstr(rc))), rc);
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

// sqlite3_reset leaves bound values in place, so they are cleared separately; otherwise a
// parameter the next user forgets to bind would carry the last user's value. The result of
// sqlite3_reset is ignored because it only repeats the failure of the last step.
Stmt& Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_error_.clear();
  return *this;
}

// Keeps the first failure only, as text, so that binds can be chained without checks; step then
// refuses to run the statement. The returned Status is always success.
Status Stmt::bind_rc(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite_error(db_, rc).message();
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so text may go away before the
// step.
Stmt& Stmt::bind(int i, std::string_view text) {
  (void)bind_rc(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_blob(int i, std::string_view bytes) {
  (void)bind_rc(sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bind(int i, int64_t v) {
  (void)bind_rc(sqlite3_bind_int64(s_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  (void)bind_rc(sqlite3_bind_double(s_, i, v));
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  (void)bind_rc(sqlite3_bind_null(s_, i));
  return *this;
}

Result<bool> Stmt::step() {
  if (!bind_error_.empty()) return fail_plain(bind_error_);
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(db_, rc);
  // The error is taken first, then the statement is reset so that a failed one does not stay
  // active on the connection until its next use.
  sqlite3_reset(s_);
  return std::unexpected(e);
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

int64_t Stmt::col_int(int i) const { return sqlite3_column_int64(s_, i); }
double Stmt::col_double(int i) const { return sqlite3_column_double(s_, i); }
bool Stmt::col_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

std::string Stmt::col_text(int i) const {
  // The blob pointer is fetched before the length, since the first call may convert the value and
  // so change its size. Using the length rather than a terminator keeps embedded NULs. NULL and an
  // empty value both give an empty string; col_null tells them apart.
  const void* p = sqlite3_column_blob(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

sqlite3* Lease::handle() const { return db_->db_; }

int64_t Lease::changes() const { return db_->db_ ? sqlite3_changes64(db_->db_) : 0; }

int64_t Lease::last_insert_rowid() const { return db_->db_ ? sqlite3_last_insert_rowid(db_->db_) : 0; }

// A moved-from lease no longer owns the lock and does nothing. Otherwise this body runs before lk_
// is destroyed, so the resets happen under the mutex, and the pointers are still live because
// reopen and close empty the cache only under that mutex.
Lease::~Lease() {
  if (!lk_.owns_lock() || !db_->db_) return;
  for (Stmt* s : used_) sqlite3_reset(s->raw());
}

Result<Stmt*> Lease::prepare(std::string_view sql) {
  if (!db_->db_) return fail(ErrDbClosed);
  auto it = db_->cache_.find(sql);
  if (it != db_->cache_.end()) {
    // Preparing the same text again restarts the same object, even within one lease, so two loops
    // over identical SQL cannot be nested. Bindings and rows from the earlier use are gone.
    it->second->reset();
    if (std::find(used_.begin(), used_.end(), it->second.get()) == used_.end())
      used_.push_back(it->second.get());
    return it->second.get();
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_->db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_->db_, rc));
  auto st = std::make_unique<Stmt>(db_->db_, s);
  Stmt* raw = st.get();
  db_->cache_.emplace(std::string(sql), std::move(st));
  used_.push_back(raw);
  return raw;
}

Status Lease::exec(std::string_view sql) {
  if (!db_->db_) return fail(ErrDbClosed);
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_->db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("sqlite: ") + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return fail(tag(Error(msg), rc));
  }
  return {};
}

namespace {

// Transaction control through cached statements: parsed once per
// connection instead of on every append.
Status control(Lease& l, std::string_view sql) {
  auto st = l.prepare(sql);
  if (!st) return std::unexpected(st.error());
  return (*st)->run();
}

}  // namespace

// The immediate form takes the write lock here, so a conflict with another writer shows up at the
// start and not at the first write. The Tx keeps a pointer to the lease, which must outlive it and
// stay where it is.
Result<Tx> Tx::begin(Lease& l, bool immediate) {
  auto r = control(l, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Tx(l);
}

Tx::~Tx() { rollback(); }

Status Tx::commit() {
  if (!open_) return fail_plain("sqlite: transaction is not open");
  auto r = control(*l_, "COMMIT");
  if (!r) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
    // rolled back before the lease passes on. The caller gets the COMMIT's error.
    rollback();
    return r;
  }
  open_ = false;
  return {};
}

void Tx::rollback() {
  if (!open_) return;
  open_ = false;
  // SQLite ends a transaction by itself after some errors, such as a full disk; autocommit is then
  // back on and a ROLLBACK would only fail.
  if (l_->handle() && !sqlite3_get_autocommit(l_->handle())) (void)control(*l_, "ROLLBACK");
}

Result<std::unique_ptr<Db>> Db::open(const std::string& path, int page_size) {
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return fail_plain("sqlite: path contains NUL");
  // SQLite would create the file with a mode that depends on the umask; make
  // it ourselves first so the database is only ever readable by its owner.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error("open " + path, errno));
  ::close(fd);

  std::unique_ptr<Db> db(new Db());
  db->path_ = path;
  db->page_size_ = page_size;
  if (auto st = db->connect(); !st) return fail(st.error().wrap("open " + path));
  return db;
}

Result<std::unique_ptr<Db>> Db::open_reader(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail_plain("sqlite: path contains NUL");
  std::unique_ptr<Db> db(new Db());
  db->path_ = path;
  db->read_only_ = true;
  if (auto st = db->connect(); !st) return fail(st.error().wrap("open " + path));
  return db;
}

Status Db::connect() {
  // Debian's SQLite reads "file:..." names as URIs even without the URI flag;
  // a relative path gets "./" so a name can never turn into options.
  std::string name = path_.starts_with('/') ? path_ : "./" + path_;
  int rc = sqlite3_open_v2(name.c_str(), &db_,
                           // The lease serialises every use: SQLite's own mutex would only add cost.
                           (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // A failed open usually still yields a handle, which holds the message and must be closed; hence
  // the error is read first.
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db_, rc);
    sqlite3_close(db_);
    db_ = nullptr;
    return fail(e);
  }
  // The busy time-out first, so it already covers the pragmas below when
  // another process holds the file.
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_extended_result_codes(db_, 1);
  // The journal mode belongs to the file, which the writer has set.
  if (read_only_) return {};
  // The page size takes hold only while the file is empty (WAL mode writes
  // the first page); on a file with content SQLite ignores it.
  std::string page_size = page_size_ > 0 ? fmt::format("PRAGMA page_size={}", page_size_) : "";
  for (const char* pragma : {page_size.c_str(), "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (!*pragma) continue;
    char* err = nullptr;
    rc = sqlite3_exec(db_, pragma, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      Error e = tag(Error(std::string("sqlite: ") + (err ? err : sqlite3_errstr(rc))), rc);
      sqlite3_free(err);
      return fail(e);
    }
  }
  return {};
}

// The caller must not hold a lease on this Db: the mutex is not recursive, and the same goes for
// what `between` does. If `between` or the opening fails, db_ stays null and later prepares return
// ErrDbClosed. Stmt pointers from before are dead either way.
Status Db::reopen(const std::function<Status()>& between) {
  std::lock_guard lk(mu_);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (between)
    if (auto st = between(); !st) return st;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error("open " + path_, errno));
  ::close(fd);
  if (auto st = connect(); !st) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return fail(st.error().wrap("open " + path_));
  }
  return {};
}

Status Db::close() {
  std::lock_guard lk(mu_);
  if (!db_) return {};
  // sqlite3_close refuses while statements are unfinalized, so the cache goes first. If it still
  // refuses, the error is returned but the handle goes to sqlite3_close_v2, and the Db counts as
  // closed all the same.
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return std::unexpected(e);
  }
  db_ = nullptr;
  return {};
}

bool Db::closed() {
  std::lock_guard lk(mu_);
  return db_ == nullptr;
}

Db::~Db() {
  // Members are destroyed only after this body, so the statements are finalized here, ahead of the
  // close. No lock is taken: no lease may be left by now.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

}  // namespace kiv::base
