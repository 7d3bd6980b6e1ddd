/*
 * Stores events as rows of one SQLite table and reads them back. An append encodes its payloads
 * first, then takes its turn, the connection's lease and a transaction, in that order, and lets
 * them go in reverse. Since and TrySince read on the second connection; the other reads and Delete
 * lease the writing one, so a long read there holds appends up. A lease without a handle means the
 * log was closed.
 */
#include "eventlog/log.h"

#include <unistd.h>

#include "base/clock.h"

namespace kiv::eventlog {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS events("
    "session_id TEXT NOT NULL, "
    "seq INTEGER NOT NULL, "
    "profile TEXT NOT NULL, "
    "type TEXT NOT NULL, "
    "payload BLOB NOT NULL, "
    "ts INTEGER NOT NULL, "
    "PRIMARY KEY(session_id, seq)); "
    // Query (the usage history) reads a few types over a span of time; without
    // this it scans every stored terminal output row while holding the one
    // connection that appends wait for.
    "CREATE INDEX IF NOT EXISTS events_type_ts ON events(type, ts)";

// MAX without GROUP BY gives one row even when nothing matches, so a new session gets 0 + 1 = 1
// and one whose highest seq is 7 gets 8. The session id is bound twice, as parameters 1 and 6, and
// both must be the same.
constexpr std::string_view kInsert =
    "INSERT INTO events(session_id, seq, profile, type, payload, ts) "
    "SELECT ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ?, ? FROM events WHERE session_id = ? "
    "RETURNING seq";

// row() reads these columns by position, so a change of order here needs the same change there.
constexpr std::string_view kColumns = "SELECT session_id, seq, profile, type, payload, ts FROM events ";

// A closed log must never hand a statement to SQLite: the handle is gone, and
// a task that outlived the shutdown may still be appending.
std::unexpected<base::Error> closed() {
  return std::unexpected(base::make_error(base::ErrDbClosed).as(ErrClosed));
}

Event row(const base::Stmt& s) {
  Event e;
  e.SessionID = s.col_text(0);
  e.Seq = s.col_int(1);
  e.Profile = s.col_text(2);
  e.Type = s.col_text(3);
  e.Payload = s.col_text(4);
  e.TS = s.col_int(5);
  return e;
}

}  // namespace

std::string event_json(const Event& e) {
  base::ObjectWriter w;
  w.field("session_id", e.SessionID)
      .field("seq", e.Seq)
      .field("profile", e.Profile)
      .field("type", e.Type)
      // A row written by something else may hold an empty blob; an empty
      // value would make the whole document invalid.
      .raw("payload", e.Payload.empty() ? std::string_view("null") : std::string_view(e.Payload))
      .field("ts", e.TS);
  return w.finish();
}

// A new database gets pages of 16 KiB: a 43 KB output row then spans three
// overflow pages instead of eleven.
constexpr int kPageSize = 16384;

base::Result<std::unique_ptr<Log>> Log::Open(const std::string& path) {
  auto db = base::Db::open(path, kPageSize);
  if (!db) return std::unexpected(db.error());
  // Declared outside the block so that the lease has ended before close() or the second open runs.
  base::Status made;
  {
    auto l = (*db)->lease();
    made = l.exec(kCreate);
  }
  if (!made) {
    (void)(*db)->close();
    return std::unexpected(made.error().wrap("open " + path));
  }
  // Opened once the file is in WAL mode and has its table.
  auto reader = base::Db::open_reader(path);
  if (!reader) {
    (void)(*db)->close();
    return std::unexpected(reader.error());
  }
  return std::unique_ptr<Log>(new Log(std::move(*db), std::move(*reader)));
}

Log::~Log() = default;

base::Status Log::Close() {
  // The reader goes first, so that of the two the writing connection, which can still checkpoint,
  // closes last. Both are closed whatever the first returns; the writer's error wins.
  auto r = reader_->close();
  auto w = db_->close();
  return w ? r : w;
}

base::Result<std::vector<Event>> Log::AppendWith(const Step& step, std::string_view session_id,
                                                 std::string_view profile,
                                                 const std::vector<Item>& items) {
  // Encoding needs no connection, so it happens before the lease is taken;
  // its error is still reported only after the step, as if it had happened
  // inside the transaction.
  std::vector<std::string> payloads;
  payloads.reserve(items.size());
  std::optional<base::Error> encode_err;
  size_t bytes = 0;
  for (const auto& it : items) {
    auto p = encode_payload(it.Payload);
    if (!p) {
      // Stops at the first bad item, leaving payloads shorter than items; the return on encode_err
      // below keeps the insert loop from indexing past its end.
      encode_err = p.error();
      break;
    }
    bytes += p->size();
    payloads.push_back(std::move(*p));
  }

  // Declaration order matters: l is destroyed before t, so the next append finds this one's lease
  // already released. A total of 8192 bytes still counts as small, 8193 does not.
  auto t = turn(bytes <= kSmallAppend);
  auto l = db_->lease();
  if (!l.handle()) return closed();
  auto tx = base::Tx::begin(l);
  if (!tx) return std::unexpected(tx.error());
  if (step) {
    if (auto r = step(*tx); !r) {
      tx->rollback();
      return std::unexpected(r.error());
    }
  }
  if (encode_err) return std::unexpected(*encode_err);

  auto st = l.prepare(kInsert);
  if (!st) return std::unexpected(st.error());
  std::vector<Event> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Event e;
    e.SessionID = std::string(session_id);
    e.Profile = std::string(profile);
    e.Type = items[i].Type;
    e.Payload = std::move(payloads[i]);
    e.TS = base::now_ms();
    (*st)->reset()
        .bind(1, session_id)
        .bind(2, profile)
        .bind(3, e.Type)
        .bind(5, e.TS)
        .bind(6, session_id);
    // Read in place: the payload stays in `e` until the statement is done.
    if (int rc = sqlite3_bind_blob64((*st)->raw(), 4, e.Payload.data(), e.Payload.size(), SQLITE_STATIC);
        rc != SQLITE_OK)
      return std::unexpected(base::sqlite_error(l.handle(), rc));
    auto r = (*st)->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return base::fail_plain("sqlite: insert returned no sequence number");
    // The number is read while the statement stands on its RETURNING row. SQLite holds only a
    // pointer to e.Payload, so e may be moved into out only after run() has finished the
    // statement.
    e.Seq = (*st)->col_int(0);
    if (auto done = (*st)->run(); !done) return std::unexpected(done.error());
    out.push_back(std::move(e));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return out;
}

// Waits until no append is busy and the size rule allows this one, then sets busy_ under the same
// lock, so two waiters cannot both leave. With kSmallPass at 32, a large append that came when
// small_served_ was 100 is due once it reaches 132; from then on small ones wait until it has
// gone.
Log::Turn Log::turn(bool small) {
  std::unique_lock lk(turn_mu_);
  // A large append that has let kSmallPass small ones pass is due.
  auto due = [&] { return !large_.empty() && small_served_ - *large_.begin() >= kSmallPass; };
  if (small) {
    ++small_waiting_;
    turn_cv_.wait(lk, [&] { return !busy_ && !due(); });
    --small_waiting_;
    ++small_served_;
  } else {
    // small_served_ only grows and equal marks are inserted behind earlier ones, so begin() is the
    // longest waiting large append. While small ones wait, just that one may go, and only when
    // due; otherwise any large one may.
    auto me = large_.insert(small_served_);
    turn_cv_.wait(lk, [&] { return !busy_ && (small_waiting_ == 0 || (me == large_.begin() && due())); });
    large_.erase(me);
  }
  busy_ = true;
  return Turn(this);
}

void Log::end_turn() {
  {
    std::lock_guard lk(turn_mu_);
    busy_ = false;
  }
  // Waiters have different conditions, so all are woken: a single wake-up could reach one that
  // must keep waiting, and the free turn would go unused.
  turn_cv_.notify_all();
}

Log::Waiting Log::waiting() {
  std::lock_guard lk(turn_mu_);
  return Waiting{small_waiting_, static_cast<int64_t>(large_.size())};
}

// Takes the lease without a turn. Numbering comes from the highest stored seq, so an id appended
// to after its deletion starts at 1 again.
base::Status Log::Delete(std::string_view session_id) {
  auto l = db_->lease();
  if (!l.handle()) return closed();
  auto st = l.prepare("DELETE FROM events WHERE session_id = ?");
  if (!st) return std::unexpected(st.error());
  return (*st)->bind(1, session_id).run();
}

template <class Bind>
base::Result<std::vector<Event>> Log::query(std::string_view sql, Bind&& bind) {
  auto l = db_->lease();
  if (!l.handle()) return closed();
  auto st = l.prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(**st);
  std::vector<Event> out;
  auto rows = (*st)->each([&] { out.push_back(row(**st)); });
  if (!rows) return std::unexpected(rows.error());
  return out;
}

base::Result<std::vector<Event>> Log::Since(std::string_view session_id, int64_t after,
                                            int64_t limit, int64_t max_bytes) {
  auto l = reader_->lease();
  return since(l, session_id, after, limit, max_bytes);
}

std::optional<base::Result<std::vector<Event>>> Log::TrySince(std::string_view session_id, int64_t after,
                                                              int64_t limit, int64_t max_bytes) {
  // The outer nullopt says only that no lease was to be had; an empty result or an error is in the
  // inner one.
  auto l = reader_->try_lease();
  if (!l) return std::nullopt;
  return since(*l, session_id, after, limit, max_bytes);
}

base::Result<std::vector<Event>> Log::since(base::Lease& l, std::string_view session_id, int64_t after,
                                            int64_t limit, int64_t max_bytes) {
  static const std::string sql =
      std::string(kColumns) + "WHERE session_id = ? AND seq > ? ORDER BY seq LIMIT ?";
  if (!l.handle()) return closed();
  auto st = l.prepare(sql);
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, session_id).bind(2, after).bind(3, limit);
  std::vector<Event> out;
  int64_t bytes = 0;
  for (;;) {
    // Tested before each step, so the event that crosses the bound is kept: with max_bytes 100 and
    // payloads of 60 bytes, two events come back. SQLite takes a negative limit as no limit.
    if (max_bytes > 0 && bytes >= max_bytes) break;
    auto r = (*st)->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    out.push_back(row(**st));
    bytes += static_cast<int64_t>(out.back().Payload.size());
  }
  return out;
}

base::Result<std::vector<Event>> Log::Meta() {
  // The literals repeat kPtyOutput, kAgentMessage, kUsageSnapshot and kUsagePrefix from types.h; a
  // change there must be made here too.
  static const std::string sql =
      std::string(kColumns) +
      "WHERE type NOT IN ('pty.output', 'agent.message', 'usage.snapshot') "
      "AND session_id NOT LIKE 'usage:%' ORDER BY session_id, seq";
  return query(sql, [](base::Stmt&) {});
}

base::Result<std::map<std::string, int64_t>> Log::LastSeqs() {
  auto l = db_->lease();
  if (!l.handle()) return closed();
  auto st = l.prepare("SELECT session_id, MAX(seq) FROM events GROUP BY session_id");
  if (!st) return std::unexpected(st.error());
  std::map<std::string, int64_t> out;
  auto rows = (*st)->each([&] { out[(*st)->col_text(0)] = (*st)->col_int(1); });
  if (!rows) return std::unexpected(rows.error());
  return out;
}

base::Result<std::optional<Event>> Log::Last(std::string_view session_id) {
  static const std::string sql =
      std::string(kColumns) + "WHERE session_id = ? ORDER BY seq DESC LIMIT 1";
  auto r = query(sql, [&](base::Stmt& s) { s.bind(1, session_id); });
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<Event>();
  return std::optional<Event>(std::move(r->front()));
}

base::Result<std::vector<Event>> Log::Query(const std::vector<std::string>& types, int64_t from,
                                            int64_t to) {
  // The text below contains its first type placeholder unconditionally, so an empty list has to
  // leave before it.
  if (types.empty()) return std::vector<Event>();
  std::string sql = std::string(kColumns) + "WHERE ts >= ? AND ts <= ? AND type IN (?";
  for (size_t i = 1; i < types.size(); ++i) sql += ", ?";
  sql += ") ORDER BY ts, session_id, seq";
  return query(sql, [&](base::Stmt& s) {
    s.bind(1, from).bind(2, to);
    // Parameters 1 and 2 are the time bounds, so types[0] goes to 3; three types fill parameters 3
    // to 5.
    for (size_t i = 0; i < types.size(); ++i) s.bind(static_cast<int>(i) + 3, types[i]);
  });
}

}  // namespace kiv::eventlog
