// Admission of connections that have not finished their request header.
//
// Their number is capped, so that sockets opened by anyone cannot take every
// descriptor. Who is served must not depend on who opened the most: at the
// cap the connection that has waited longest without sending a byte goes
// (else the one that has been reading its header longest), never the
// newcomer, so a client that sends its request at once is always read.
// Near the cap, connections silent for a while are closed as well.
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
  // only schedule the close (the connection learns of it from leave()).
  using Close = std::function<void()>;
  using Key = const void*;

  // Near the cap (three quarters of it), a connection that has sent nothing
  // for this long is closed.
  static constexpr std::chrono::seconds kSilentGrace{2};

  explicit Admission(size_t cap) : cap_(cap) {}

  void set_cap(size_t cap);
  size_t cap();

  // Counts a connection in: silent when it has sent nothing yet. Closes
  // others (never this one) when the cap is reached, or silent ones past
  // their grace when it is near. True when this began an episode of such
  // closes: the caller then calls tick() about once a second until it ends.
  bool enter(Key k, bool silent, Close close, Clock::time_point now);
  // The connection's first byte has arrived: it goes behind every silent
  // one in the order of closing. False when it had been closed to make room.
  bool heard(Key k);
  // Counts a connection out; false when it had been closed to make room
  // (what it read since then is not to be served).
  bool leave(Key k);
  size_t size();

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
  };
  using List = std::list<Entry>;
  struct Where {
    List* list;
    List::iterator it;
  };

  // Takes the front entry of l out; its close goes to `out`.
  void evict_front(List& l, std::vector<Close>& out, Clock::time_point now);
  std::string episode_line();

  std::mutex mu_;  // guards everything below
  size_t cap_;
  List silent_;   // by arrival, oldest first
  List talking_;  // by first byte, oldest first
  std::unordered_map<Key, Where> where_;
  bool episode_ = false;
  // Closes in the current episode, and their number at the previous tick.
  uint64_t closed_ = 0;
  uint64_t closed_at_tick_ = 0;
  Clock::time_point first_close_, last_close_;
};

}  // namespace kiv::api
