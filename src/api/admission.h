// Admission of connections that have not shown the token.
//
// Anyone on the machine can open sockets, so every connection that has not
// shown the daemon token is counted here from its accept on, whatever it is
// doing: silent, reading a request header, idle after a reply to a request
// without the token, or a WebSocket waiting for its hello. Their number is
// capped, leaving the rest of the descriptors to the token holder, the
// databases, files and children. Who is served must not depend on who opened
// the most: at the cap the earliest-accepted of them is closed, never the
// newcomer, so a client that sends its request at once is read before a
// flood of later connections reaches it. Near the cap, connections silent
// since their accept for a while are closed as well.
//
// A connection that has shown the token leaves for good. Between its
// requests it rests here without a time-out, and is closed only when the
// daemon runs out of descriptors and no tokenless connection is left.
//
// Threads: any; one lock, never held while a connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kiv::api {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  // Closes one connection to make room; called without the lock. It must
  // only schedule the close (the connection learns of it from leave()), and
  // run `closed`, when given, once the connection's descriptor is free.
  using Close = std::function<void(std::function<void()> closed)>;
  using Key = const void*;

  // Near the cap (three quarters of it), a connection that has sent nothing
  // since its accept for this long is closed.
  static constexpr std::chrono::seconds kSilentGrace{2};
  // The cap for a soft descriptor limit: at most 1,024, and 256 descriptors
  // are left for everything else.
  static size_t cap_for(uint64_t soft_limit);

  explicit Admission(size_t cap) : cap_(cap) {}

  void set_cap(size_t cap);
  size_t cap();

  // What enter() and make_room() did.
  struct Closed {
    bool any = false;    // closed at least one connection
    bool began = false;  // began an episode of closes: the caller then calls
                         // tick() about once a second until it ends
  };

  // Counts a connection in at its accept, silent and behind every other.
  // Closes the earliest-accepted (never this one) when the cap is reached,
  // and silent ones past their grace when it is near.
  Closed enter(Key k, Close close, Clock::time_point now);
  // The connection's first byte has arrived: it is no longer swept as
  // silent. False when it had been closed to make room.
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
  size_t size();

  // A token holder's connection idle between requests; closed only by
  // make_room() when no tokenless connection is left.
  void rest(Key k, Close close);
  // Its next request has begun; false when it was closed meanwhile.
  bool wake(Key k);

  // The daemon is out of descriptors: closes the earliest-accepted tokenless
  // connection, else the token holder's connection idle longest; `closed`
  // runs once its descriptor is free. Nothing (and `closed` does not run)
  // when there is none.
  Closed make_room(Clock::time_point now, std::function<void()> closed);

  // Ends an episode that has closed nobody since the previous tick: the one
  // log line that tells how many were closed. nullopt while it goes on (or
  // when there is none).
  std::optional<std::string> tick();
  // At shutdown: the line of an episode still going on, if any.
  std::optional<std::string> flush();

 private:
  struct Entry {
    Key key;
    Close close;
    Clock::time_point since;
    bool silent;
    std::list<Key>::iterator in_silent;  // valid while silent
  };
  using List = std::list<Entry>;
  struct Where {
    List* list;
    List::iterator it;
  };

  // Takes the entry out; its close goes to `out`.
  void evict(List::iterator it, List& l, std::vector<Close>& out, Clock::time_point now);
  void unlink(List::iterator it, List& l);
  // Records closes made since `before`: whether an episode began.
  bool note_closes(uint64_t before, Clock::time_point now);
  std::string episode_line();

  std::mutex mu_;  // guards everything below
  size_t cap_;
  List tokenless_;            // by accept, earliest first
  std::list<Key> silent_;     // those of tokenless_ that sent nothing yet, by accept
  List resting_;              // idle token holders, idle longest first
  std::unordered_map<Key, Where> where_;
  bool episode_ = false;
  // Closes in the current episode (of them, those for want of
  // descriptors), and their number at the previous tick.
  uint64_t closed_ = 0;
  uint64_t closed_for_fds_ = 0;
  uint64_t closed_at_tick_ = 0;
  Clock::time_point first_close_, last_close_;
};

}  // namespace kiv::api
