// Admission of connections, and the descriptors they take.
//
// Anyone on the machine can open sockets, so every connection that has not
// shown the daemon token is counted here from its accept on, whatever it is
// doing: silent, reading a request header, idle after a reply to a request
// without the token, or a WebSocket waiting for its hello. Their number is
// capped, leaving the rest of the descriptors to the token holder, the
// databases, files and children. Who is served must not depend on who opened
// the most: at the cap one of them is closed, never the newcomer, and a
// client that sends its request at once is read before a flood of later
// connections can push it out. So the first to go is the earliest-accepted
// whose first request has been read as far as its bytes had come; one that
// has sent nothing yet goes only when no such one is left and it has had
// kFirstRequestGrace to send it (a loaded machine may hold a client between
// its connect and its request); one whose bytes are being read waits for
// them. Until then the accept waits. Near the cap, connections silent since
// their accept for kSilentGrace are closed as well.
//
// A connection that has shown the token leaves for good. Between its
// requests it rests here without a time-out, and is closed only when no
// tokenless connection is left and the connections of every kind have
// reached their limit (the descriptor limit less a reserve for the daemon's
// own files, pipes and terminals), or the daemon has run out of
// descriptors. A WebSocket after its hello and a request in progress are
// never closed.
//
// A closed connection counts until its descriptor is closed, which for a
// WebSocket happens later on its own I/O thread: while any of them is still
// open, or the open connections are over their limit with nothing left to
// close, the next accept waits (may_accept), so the daemon never runs past
// the cap by accepting faster than it closes.
//
// Times come from the calls that take one (enter, may_accept, make_room);
// the others go by the latest of those.
//
// Threads: any; one lock, never held while a connection is closed or a
// waiter is woken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv::api {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  // Closes one connection to make room; called without the lock. It must
  // only schedule the close (the connection learns of it from leave()), and
  // run `closed` once the connection's descriptor is closed (at once when it
  // is already).
  using Close = std::function<void(std::function<void()> closed)>;
  using Key = const void*;

  // Near the cap (three quarters of it), a connection that has sent nothing
  // since its accept for this long is closed.
  static constexpr std::chrono::seconds kSilentGrace{2};
  // A connection that has sent nothing is not closed for another before
  // this has passed since its accept.
  static constexpr std::chrono::milliseconds kFirstRequestGrace{100};
  // Descriptors kept for everything but connections.
  static constexpr uint64_t kReserved = 256;
  // The cap for a soft descriptor limit: at most 1,024, and kReserved
  // descriptors are left for everything else.
  static size_t cap_for(uint64_t soft_limit);
  // The most connections of every kind for a soft descriptor limit: all but
  // kReserved.
  static size_t open_limit_for(uint64_t soft_limit);

  explicit Admission(size_t cap, size_t open_limit = SIZE_MAX) : cap_(cap), open_limit_(open_limit) {}

  void set_cap(size_t cap);
  void set_open_limit(size_t open_limit);
  size_t cap();

  // One accepted descriptor: counted among the open connections until it is
  // released (its socket closed) or destroyed. Movable with the socket.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class Admission;
    explicit Slot(Admission* a) : a_(a) {}
    Admission* a_ = nullptr;
  };
  // Counts a descriptor just accepted.
  Slot open_slot();

  // Whether the next connection may be accepted now: every connection
  // closed to make room has closed its descriptor, the tokenless ones are
  // within the cap and the open ones within their limit. Otherwise `wake`
  // runs once (without the lock) when that is so, or is to be asked again
  // at `recheck`, when a silent connection's grace ends then; a later call
  // replaces `wake`.
  struct Gate {
    bool go = false;
    std::optional<Clock::time_point> recheck;
  };
  Gate may_accept(std::function<void()> wake, Clock::time_point now);

  // Counts a connection in at its accept, behind every other, and closes
  // what must give way to it (never this one).
  void enter(Key k, Close close, Clock::time_point now);
  // The first bytes of its request have come: it is not closed while they
  // are read. False when it is no longer counted.
  bool reading(Key k);
  // Its first request has been read as far as its bytes had come: it is no
  // longer swept as silent, and goes before those that have sent nothing.
  // False when it is no longer counted.
  bool heard(Key k);
  // Whether the connection is still counted (not closed to make room).
  bool counted(Key k);
  // An upgraded connection: its place passes to `to`, which closes it from
  // now on. False when it had been closed to make room (`to` is not counted).
  bool hand_over(Key from, Key to, Close close);
  // Counts a connection out: it has shown the token, or it is over. False
  // when it had been closed to make room (what it read since then is not to
  // be served).
  bool leave(Key k);
  // Connections without the token that are still counted.
  size_t size();

  // A token holder's connection idle between requests; closed only when no
  // tokenless connection is left to close, idle longest first.
  void rest(Key k, Close close);
  // Its next request has begun; false when it was closed meanwhile.
  bool wake(Key k);

  // The daemon is out of descriptors: closes a tokenless connection, else
  // the token holder's connection idle longest; the next accept waits for
  // its descriptor. False when there is none to close.
  bool make_room(Clock::time_point now);

  // Called (without the lock) when closes begin an episode: the caller then
  // calls tick() about once a second until it ends. Set before use.
  std::function<void()> on_episode;
  // Ends an episode that has closed nobody since the previous tick: the one
  // log line that tells how many were closed. nullopt while it goes on (or
  // when there is none).
  std::optional<std::string> tick();
  // At shutdown: closes nothing and wakes nobody from now on; the line of
  // an episode still going on, if any.
  std::optional<std::string> flush();

 private:
  struct Entry {
    Key key;
    Close close;
    Clock::time_point since;
    bool reading = false;  // in fresh_: its first bytes are being read
  };
  // By accept (or, resting, by the start of the rest): earliest first.
  using Queue = std::map<uint64_t, Entry>;
  struct Where {
    Queue* q;
    Queue::iterator it;
  };
  // What a change leads to, done once the lock is let go.
  struct After {
    std::vector<Close> closes;
    std::function<void()> wake;
    bool began = false;
  };

  size_t tokenless() const { return fresh_.size() + heard_.size(); }
  // The next connection that may be closed for another, if any: a tokenless
  // one, else (with `resting`, when no tokenless one is left) the token
  // holder's connection idle longest. When a silent one's grace is all that
  // stops it, the grace's end goes to recheck_.
  std::optional<Where> victim(bool resting);
  void evict(Where w, After& after, bool for_fds);
  void unlink(Where w);
  Where insert(Queue& q, Entry e);
  // Its first request has been read: from fresh_ to heard_, keeping its
  // place in the order of accept.
  void mark_heard(Where& w);
  // Closes what the counts call for, and wakes the accept once it may go on.
  void settle(After& after);
  bool may_accept_locked() const;
  void run(After& after);
  // Runs f under the lock, then settles.
  void change(const std::function<void()>& f);
  void closed_one();
  std::string episode_line();

  std::mutex mu_;  // guards everything below
  size_t cap_;
  size_t open_limit_;
  Queue fresh_;    // tokenless, nothing of the first request read yet
  Queue heard_;    // tokenless, the first request read as far as it came
  Queue resting_;  // idle token holders
  std::unordered_map<Key, Where> where_;
  uint64_t next_seq_ = 0;
  Clock::time_point now_{};       // the latest time given
  std::optional<Clock::time_point> recheck_;
  size_t open_ = 0;     // slots not released
  size_t closing_ = 0;  // closed to make room, descriptor not closed yet
  std::function<void()> waiter_;
  bool stopped_ = false;
  bool episode_ = false;
  // Closes in the current episode (of them, those for want of
  // descriptors), and their number at the previous tick.
  uint64_t closed_ = 0;
  uint64_t closed_for_fds_ = 0;
  uint64_t closed_at_tick_ = 0;
  Clock::time_point first_close_, last_close_;
};

}  // namespace kiv::api
