// The event pump: one per attached session and client. It replays the
// session's stored events after the client's last sequence number in pages
// of 500, sends exactly one caught_up and the current lease, and then
// follows the session live, with a fresh lease after every lease event.
//
// It never holds a thread while it waits: pages are read on the worker
// pool, the messages are queued on the connection's strand, and the pump
// rests between the session's wake-ups and while the queue is above its
// high-water mark.
#pragma once

#include <utility>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ws_conn.h"
#include "base/error.h"
#include "eventlog/log.h"

namespace kiv::api {

inline constexpr int64_t kPageSize = 500;
// A page also ends once its payloads reach this many bytes: 500 events of
// 32 KiB held for a client that does not read would be 16 MB.
inline constexpr int64_t kPageBytes = 1 << 20;

// What a pump follows: one session's stored events, its wake-ups and its
// lease, and the client's input to it. The session module's Session is
// adapted to it; the calls may block and are made on the worker pool only,
// except the try_ calls, which never wait and may run on the I/O strand.
class Followed {
 public:
  virtual ~Followed() = default;
  virtual std::string id() = 0;
  // Events with seq > after, ascending, at most limit, and none further
  // once their payloads reach max_bytes.
  virtual base::Result<std::vector<eventlog::Event>> events(int64_t after, int64_t limit, int64_t max_bytes) = 0;
  struct Subscription {
    std::function<bool()> take;    // takes a pending wake-up; false when none
    std::function<void()> cancel;  // unsubscribes
  };
  // `notify` runs, without blocking, whenever a wake-up becomes pending.
  virtual Subscription subscribe(std::function<void()> notify) = 0;
  struct LeaseNow {
    std::string holder;
    int64_t fence = 0;
  };
  virtual LeaseNow lease() = 0;
  // events without waiting for the log: none while it is busy.
  virtual std::optional<base::Result<std::vector<eventlog::Event>>> try_events(int64_t, int64_t, int64_t) {
    return std::nullopt;
  }
  // The client's input without waiting: none when it would wait (the bytes
  // are then left as they were).
  virtual std::optional<base::Status> try_input(std::string_view, int64_t, std::string&) { return std::nullopt; }
};

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<WsConn> conn, std::shared_ptr<Followed> session, int64_t after);
  const std::string& session_id() const { return sid_; }
  void start();
  // Stops the pump; its queued messages are skipped by the writer. Any thread.
  void cancel();

 private:
  friend class WsConn;
  enum class State { Reading, Delivering, WaitRoom, WaitWake, Done };

  void read();                         // worker pool
  void read_soon();                    // strand: inline when that needs no waiting
  // Turns a page into pending messages; false when the read failed and the
  // pump must finish. Calls into the session only for a lease event.
  bool took(base::Result<std::vector<eventlog::Event>> page);
  void after_read(bool ok);            // strand: deliver, or finish after a failed read
  void prefetch();                     // strand: reads the next page of a replay meanwhile
  void ahead_ready(base::Result<std::vector<eventlog::Event>> page);  // strand
  void take_ahead();                   // strand
  void release();                      // strand: the last step of finish
  void deliver();                      // strand
  void on_wake();                      // strand
  void resume();                       // strand: room again
  void finish();                       // strand
  Outbound lease_message_now();        // worker pool

  std::shared_ptr<WsConn> conn_;
  std::shared_ptr<Followed> session_;
  const std::string sid_;
  std::shared_ptr<std::atomic<bool>> gone_;
  Followed::Subscription sub_;

  // Handed between the pool and the strand by posting, never shared.
  int64_t last_;
  bool caught_up_ = false;     // the first caught_up has been queued
  bool following_ = false;     // a wake-up came after the first caught_up
  bool page_full_ = false;
  int64_t replayed_ = 0;       // payload bytes sent before the first caught_up
  int64_t page_bytes_ = 0;     // payload bytes of the last page taken
  // Strand only. While a replay of small events is delivered, its next page
  // is read on the pool: reading and sending overlap instead of taking
  // turns. Large events fill a page's byte budget and are not read ahead,
  // so a client that does not read holds one page of them, not two.
  bool prefetching_ = false;
  bool awaiting_ahead_ = false;
  std::optional<base::Result<std::vector<eventlog::Event>>> ahead_;
  // An event becomes its message only when it is about to be queued, and
  // its payload is dropped then: a page of 500 events is not held twice.
  struct Pending {
    std::optional<eventlog::Event> event;
    Outbound out;
  };
  std::deque<Pending> pending_;
  State state_ = State::Reading;
  bool subscribed_ = false;
};

// The protocol's messages of a pump.
std::string event_message(const eventlog::Event& e);
std::string caught_up_message(std::string_view session_id, int64_t seq);
std::string lease_message(std::string_view session_id, std::string_view holder, int64_t fence);

}  // namespace kiv::api
