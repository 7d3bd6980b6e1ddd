// A thin RAII layer over SQLite. One connection per database, used through a
// lease: the lease holds the connection's mutex for a whole statement or
// transaction, so no other thread's write lands inside someone else's
// transaction. Never call into another module while holding a lease.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/error.h"

namespace kiv::base {

class Db;

// A prepared statement. Reset and cleared when the next use begins.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& reset();
  // Binds by 1-based index.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind_blob(int i, std::string_view bytes);
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind_null(int i);

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end, for statements without rows.
  Status run();
  // Steps through every row, calling on_row() while the row is current.
  template <class F>
  Status each(F&& on_row) {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      on_row();
    }
  }

  int64_t col_int(int i) const;
  double col_double(int i) const;
  std::string col_text(int i) const;  // text or blob bytes
  bool col_null(int i) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  Status bind_rc(int rc);
  std::string bind_error_;
};

// Holds the connection for its lifetime.
class Lease {
 public:
  Lease(Db& db, std::unique_lock<std::mutex> lk) : db_(&db), lk_(std::move(lk)) {}
  // Resets the statements this lease used, so one abandoned before its last
  // row does not keep its read snapshot open after the lease ends.
  ~Lease();
  Lease(Lease&&) = default;
  // A cached prepared statement, reset; the same text gives the same object.
  Result<Stmt*> prepare(std::string_view sql);
  // One-off statement(s) without rows.
  Status exec(std::string_view sql);
  sqlite3* handle() const;
  int64_t changes() const;
  // The rowid of this connection's last successful INSERT.
  int64_t last_insert_rowid() const;

 private:
  Db* db_;
  std::unique_lock<std::mutex> lk_;
  std::vector<Stmt*> used_;
};

// A transaction on a lease; rolls back unless committed.
class Tx {
 public:
  static Result<Tx> begin(Lease& l, bool immediate = true);
  Tx(Tx&& o) noexcept : l_(o.l_), open_(o.open_) { o.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status commit();
  void rollback();
  Lease& lease() { return *l_; }

 private:
  explicit Tx(Lease& l) : l_(&l), open_(true) {}
  Lease* l_;
  bool open_;
};

class Db {
 public:
  // Opens (creating with mode 0600) without URI handling; busy time-out of
  // 5000 ms first, then WAL and synchronous NORMAL. Errors read
  // "open <path>: ...". A page size other than 0 is given to a new, empty
  // file before it is put in WAL mode; an existing file keeps its own.
  static Result<std::unique_ptr<Db>> open(const std::string& path, int page_size = 0);
  // A read-only connection to a database that another connection of the
  // process has opened (and put in WAL mode): its reads run beside that
  // connection's writes instead of waiting for them. Busy time-out as above.
  static Result<std::unique_ptr<Db>> open_reader(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Lease lease() { return Lease(*this, std::unique_lock(mu_)); }
  // The lease when nobody holds the connection; none otherwise.
  std::optional<Lease> try_lease() {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Lease(*this, std::move(lk));
  }
  // Closes the connection, runs `between` (which may move the file away)
  // and opens the path again as open() does; other users wait on the lease
  // meanwhile. For derived data whose file turned out to be damaged.
  Status reopen(const std::function<Status()>& between);
  // Closes the connection; later leases' statements fail with ErrDbClosed.
  Status close();
  bool closed();
  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  Db() = default;
  // The connection and its pragmas; mu_ held or the object not shared yet.
  Status connect();
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::string path_;
  bool read_only_ = false;
  int page_size_ = 0;
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> cache_;
};

inline constexpr Sentinel ErrDbClosed{"database is closed"};
// Tags an error whose cause is a damaged file (not a database at all, or
// corrupt pages); the message is unchanged.
inline constexpr Sentinel ErrDbCorrupt{"database is damaged"};

// The error of the connection's last failed call: "sqlite: <message>".
Error sqlite_error(sqlite3* db, int rc);

}  // namespace kiv::base
