// The event pump: one per attached session and client. It replays the
// session's stored events after the client's last sequence number in pages
// of 500, sends exactly one caught_up and the current lease, and then
// follows the session live, with a fresh lease after every lease event.
//
// It never holds a thread while it waits: pages are read and their messages
// built on the worker pool, the messages are queued on the connection's
// strand, and the pump rests between the session's wake-ups and while the
// queue is above its high-water mark.
//
// Following live, the pumps of one session share its Feed: the newest
// events are read once and each message is built and framed once for every
// client, whatever the number of clients. A pump that has fallen behind the
// feed's tail reads pages of its own until it is back.
#pragma once

#include <utility>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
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
  // The client's input without waiting: none when it would wait (the bytes
  // are then left as they were).
  virtual std::optional<base::Status> try_input(std::string_view, int64_t, std::string&) { return std::nullopt; }
};

// The tail of one session's log as finished frames, shared by the pumps of
// one server that follow the session. Reads and building run on the worker
// pool, one pass at a time; taking frames only copies pointers.
class Feed : public std::enable_shared_from_this<Feed> {
 public:
  // The feed of the session for this server: the one in use, or a new one.
  static std::shared_ptr<Feed> of(Core& core, std::shared_ptr<Followed> session);
  ~Feed();

  struct Frame {
    int64_t seq = 0;
    std::shared_ptr<const std::string> event;
    // After a lease event: the lease the session had when the event was read.
    std::shared_ptr<const std::string> lease;
  };
  enum class Took { Frames, Behind, Wait };
  // Frames: the frames after `after` were appended to out. Behind: the feed
  // no longer holds the events right after `after`. Wait: nothing newer is
  // held; with `ready`, a pass reads everything committed by now and then
  // calls ready(ok) on the pool (ok false: the read failed).
  Took take(int64_t after, std::vector<Frame>& out, std::function<void(bool)> ready);

  // Bounds of the tail: it keeps at most this many frames and bytes.
  static constexpr size_t kMaxFrames = 2000;
  static constexpr size_t kMaxBytes = 4 << 20;

 private:
  Feed(Core& core, std::shared_ptr<Followed> session);
  void run();  // pool: passes while anyone waits

  Core& core_;
  const std::shared_ptr<Followed> session_;
  const std::string sid_;

  std::mutex mu_;  // guards everything below
  bool started_ = false;
  int64_t base_ = 0;  // every event after base_ and up to last_ is held
  int64_t last_ = 0;
  std::deque<Frame> frames_;
  size_t bytes_ = 0;
  bool running_ = false;
  uint64_t begun_ = 0;  // passes begun; a waiter needs one begun after it came
  struct Waiter {
    uint64_t pass;
    std::function<void(bool)> ready;
  };
  std::vector<Waiter> waiters_;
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
  void read_soon();                    // strand: from the feed when following
  void from_feed(bool may_wait);       // strand
  // Turns a page into pending messages; false when the read failed and the
  // pump must finish. Worker pool: builds the messages, and calls into the
  // session for a lease event.
  bool took(base::Result<std::vector<eventlog::Event>> page);
  void took_on_pool(base::Result<std::vector<eventlog::Event>> page);  // strand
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
  // Each event of a page becomes its message as the page is taken, and its
  // payload is dropped then: a page of 500 events is not held twice.
  std::deque<Outbound> pending_;
  std::shared_ptr<Feed> feed_;
  State state_ = State::Reading;
  bool subscribed_ = false;
};

// The protocol's messages of a pump.
std::string event_message(const eventlog::Event& e);
std::string caught_up_message(std::string_view session_id, int64_t seq);
std::string lease_message(std::string_view session_id, std::string_view holder, int64_t fence);

}  // namespace kiv::api
