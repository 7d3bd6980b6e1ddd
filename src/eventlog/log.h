// The event log: the append-only record of everything that happens in a
// session, in the table `events` of the event database.
//
// Disk format (events.db, shared with the profiles and the board):
//
//   CREATE TABLE IF NOT EXISTS events(
//     session_id TEXT NOT NULL,   -- session id, or "usage:" + profile id
//     seq        INTEGER NOT NULL,-- 1, 2, 3 ... per session id, no gaps
//     profile    TEXT NOT NULL,
//     type       TEXT NOT NULL,   -- dotted lower-case words (types.h)
//     payload    BLOB NOT NULL,   -- compact JSON text
//     ts         INTEGER NOT NULL,-- Unix milliseconds of the append
//     PRIMARY KEY(session_id, seq))
//   CREATE INDEX IF NOT EXISTS events_type_ts ON events(type, ts)
//
// The index serves Query (a few types over a span of time); an older file
// gets it at its next open. Nothing else is created or migrated.
//
// Ordering invariants: one append call is one transaction; its items get
// consecutive sequence numbers in item order, computed from the session's
// current maximum inside the transaction.
// Every write goes through a single connection, so no other statement of the
// process runs between reading the maximum and inserting, and the primary key
// refuses a duplicate in any case.
// Appends take turns on that connection, and when it comes free a waiting
// small append (a keystroke's echo, a lease change) goes before the large
// ones (a flooding session's output): an append in progress is never
// interrupted, so a small one waits for at most the one that holds it. A
// large append that has let kSmallPass small ones pass goes next, so a
// stream of small appends cannot hold it back for ever. Other users of the
// connection (profiles, the board) do not take turns. A turn is taken
// before the connection's lease, never while holding it.
// `Since` alone reads through a second,
// read-only connection: followers read the newest events while a session's
// large append is being written (write-ahead logging gives each read the
// state of the last commit before it began). Crash guarantees: a call is stored whole or not at
// all (write-ahead log, synchronous NORMAL: the last commits before a power
// loss may be lost, never half of one).
//
// Database failures are returned as they come, never wrapped. After `Close`
// every operation fails with ErrClosed and never touches the closed handle;
// session tasks that outlive the log's owner rely on that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"

namespace kiv::eventlog {

inline constexpr base::Sentinel ErrClosed{"event log is closed"};
inline constexpr base::Sentinel ErrEncode{"cannot encode payload"};

// Payload bytes that are already JSON: embedded as they are, made compact.
struct RawJSON {
  std::string bytes;
};

// A payload: a map (keys written in ascending byte order), a record (keys in
// the order they were added), or ready JSON bytes. Inside a map or a record,
// `bytes(...)` values are written as standard base64 text and `raw(...)`
// values are embedded as JSON (see types.h).
using Payload = std::variant<base::json, base::ordered_json, RawJSON>;

// One event to append.
struct Item {
  std::string Type;
  eventlog::Payload Payload;
};

// One stored event.
struct Event {
  std::string SessionID;
  int64_t Seq = 0;
  std::string Profile;
  std::string Type;
  std::string Payload;  // JSON bytes
  int64_t TS = 0;       // Unix milliseconds
};

// {"session_id","seq","profile","type","payload" (the JSON value itself),"ts"}
std::string event_json(const Event& e);

// The payload's JSON bytes as they would be stored. ErrEncode for a value JSON
// cannot hold (a NaN or infinite number, raw bytes that are not one JSON value).
base::Result<std::string> encode_payload(const Payload& p);

// Runs first inside an append's transaction; an error rolls the call back.
using Step = std::function<base::Status(base::Tx&)>;

class Log {
 public:
  // Opens (creating) the database with write-ahead logging, a busy time-out
  // of 5000 ms, the writing connection and the reading one, and creates the
  // table when missing.
  static base::Result<std::unique_ptr<Log>> Open(const std::string& path);

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Closes the database. Later calls fail with ErrClosed; the object itself
  // must stay alive while anything may still call it.
  base::Status Close();
  // The shared handle (profiles, board).
  base::Db& DB() { return *db_; }

  // One transaction: the step, then each item with the session's next
  // sequence number. Returns the stored events in item order.
  base::Result<std::vector<Event>> AppendWith(const Step& step, std::string_view session_id,
                                              std::string_view profile,
                                              const std::vector<Item>& items);
  base::Result<std::vector<Event>> Append(std::string_view session_id, std::string_view profile,
                                          const std::vector<Item>& items) {
    return AppendWith(nullptr, session_id, profile, items);
  }
  // Appends whose payloads total at most this many bytes are small.
  static constexpr size_t kSmallAppend = 8192;
  static constexpr int64_t kSmallPass = 32;
  // Appends waiting for their turn (tests, diagnostics).
  struct Waiting {
    int64_t small = 0, large = 0;
  };
  Waiting waiting();
  // Deleting an id without events succeeds.
  base::Status Delete(std::string_view session_id);
  // Events with seq > after, ascending, at most limit; with max_bytes > 0,
  // also no further once the payloads read reach max_bytes (at least one
  // event is returned when there is one).
  base::Result<std::vector<Event>> Since(std::string_view session_id, int64_t after,
                                         int64_t limit, int64_t max_bytes = 0);
  // Since without waiting for the connection: none while someone else holds it.
  std::optional<base::Result<std::vector<Event>>> TrySince(std::string_view session_id, int64_t after,
                                                           int64_t limit, int64_t max_bytes = 0);
  // The replay input: every event but the bulk types and the usage ids,
  // ordered by session id and seq.
  base::Result<std::vector<Event>> Meta();
  // Highest seq of every id, the usage ids included.
  base::Result<std::map<std::string, int64_t>> LastSeqs();
  // The newest event of the id; nullopt when it has none.
  base::Result<std::optional<Event>> Last(std::string_view session_id);
  // Events with from <= ts <= to whose type is one of types, ordered by ts,
  // session id and seq. No types: no events.
  base::Result<std::vector<Event>> Query(const std::vector<std::string>& types, int64_t from,
                                         int64_t to);

 private:
  Log(std::unique_ptr<base::Db> db, std::unique_ptr<base::Db> reader)
      : db_(std::move(db)), reader_(std::move(reader)) {}
  // The common reader: the statement selects the six columns in order.
  template <class Bind>
  base::Result<std::vector<Event>> query(std::string_view sql, Bind&& bind);

  base::Result<std::vector<Event>> since(base::Lease& l, std::string_view session_id, int64_t after,
                                         int64_t limit, int64_t max_bytes);

  std::unique_ptr<base::Db> db_;
  std::unique_ptr<base::Db> reader_;  // Since only

  // An append's turn on the writing connection (see the top); the turn
  // ends with the returned object, after the lease taken within it.
  struct Turn {
    explicit Turn(Log* l) : log(l) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { log->end_turn(); }
    Log* log;
  };
  Turn turn(bool small);
  void end_turn();
  std::mutex turn_mu_;  // leaf
  std::condition_variable turn_cv_;
  bool busy_ = false;            // turn_mu_: an append has its turn
  int64_t small_waiting_ = 0;    // turn_mu_
  int64_t small_served_ = 0;     // turn_mu_: small turns given so far
  std::multiset<int64_t> large_; // turn_mu_: small_served_ when each waiting large one came
};

}  // namespace kiv::eventlog
