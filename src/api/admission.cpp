/*
 * Keeps connections in three queues (fresh, heard, resting) ordered by one running sequence
 * number, with where_ mapping each key to its queue node. Methods that may lead to closes change
 * this state under mu_, and settle or evict collects the resulting callbacks in an After. run
 * calls them once the lock is released, because a close may report back through closed_one, which
 * takes the lock again. That report lowers closing_ and may let the waiting accept go on.
 */
#include "api/admission.h"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::api {

namespace {

constexpr uint64_t kMaxCap = 1024;

}  // namespace

// A limit of 1024 gives 768 and 4096 gives 1024. At 256 or below the result is 1, which also keeps
// the unsigned subtraction from wrapping.
size_t Admission::cap_for(uint64_t soft_limit) {
  if (soft_limit <= kReserved) return 1;
  return static_cast<size_t>(std::min(kMaxCap, soft_limit - kReserved));
}

size_t Admission::open_limit_for(uint64_t soft_limit) {
  if (soft_limit <= kReserved) return 1;
  return static_cast<size_t>(std::min<uint64_t>(soft_limit - kReserved, SIZE_MAX));
}

Admission::Slot& Admission::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    a_ = std::exchange(o.a_, nullptr);
  }
  return *this;
}

// The exchange empties the slot first, so a second release or the destructor counts nothing. Must
// not be called with mu_ held, since change locks it.
void Admission::Slot::release() {
  if (Admission* a = std::exchange(a_, nullptr)) a->change([a] { --a->open_; });
}

// Does not settle; a count over the limit is acted on by the next call that does, such as enter.
Admission::Slot Admission::open_slot() {
  std::lock_guard lk(mu_);
  ++open_;
  return Slot(this);
}

// f runs with mu_ held, so it must not call a method that locks.
void Admission::change(const std::function<void()>& f) {
  After after;
  {
    std::lock_guard lk(mu_);
    f();
    settle(after);
  }
  run(after);
}

void Admission::set_cap(size_t cap) {
  change([&] { cap_ = std::max<size_t>(cap, 1); });
}

void Admission::set_open_limit(size_t open_limit) {
  change([&] { open_limit_ = std::max<size_t>(open_limit, 1); });
}

size_t Admission::cap() {
  std::lock_guard lk(mu_);
  return cap_;
}

// Map iterators survive inserts and erases of other entries, which is why where_ can store them.
Admission::Where Admission::insert(Queue& q, Entry e) {
  Key k = e.key;
  Where w{&q, q.emplace(next_seq_++, std::move(e)).first};
  where_[k] = w;
  return w;
}

// Moving the node keeps its sequence number: connection 3, heard after connection 5, still sorts
// ahead of it. w is updated because its old iterator no longer belongs to fresh_.
void Admission::mark_heard(Where& w) {
  if (w.q != &fresh_) return;
  auto node = fresh_.extract(w.it);
  w = Where{&heard_, heard_.insert(std::move(node)).position};
}

// w is taken by value because callers pass the element of where_ that the first line erases. The
// key lives in the queue node, so the node goes last.
void Admission::unlink(Where w) {
  where_.erase(w.it->second.key);
  w.q->erase(w.it);
}

std::optional<Admission::Where> Admission::victim(bool resting) {
  // Whoever has had the first request read goes first: a newcomer's
  // request may still be on its way, whatever connects meanwhile.
  if (!heard_.empty()) return Where{&heard_, heard_.begin()};
  if (!fresh_.empty()) {
    // The earliest that has sent nothing, once its grace is over; until
    // then (or while its bytes are read) the others wait behind it.
    const Entry& e = fresh_.begin()->second;
    if (e.reading) return std::nullopt;
    // Accepted at 0 ms and asked at 40 ms, it is spared and recheck_ becomes 100 ms.
    Clock::time_point due = e.since + kFirstRequestGrace;
    if (due <= now_) return Where{&fresh_, fresh_.begin()};
    recheck_ = recheck_ ? std::min(*recheck_, due) : due;
    return std::nullopt;
  }
  if (resting && !resting_.empty()) return Where{&resting_, resting_.begin()};
  return std::nullopt;
}

// open_ is left alone here; it falls when the connection's Slot is released, while closing_ falls
// in closed_one.
void Admission::evict(Where w, After& after, bool for_fds) {
  after.closes.push_back(std::move(w.it->second.close));
  unlink(w);
  ++closing_;
  if (!episode_) {
    episode_ = true;
    first_close_ = now_;
    after.began = true;
  }
  ++closed_;
  if (for_fds) ++closed_for_fds_;
  last_close_ = now_;
}

// Exactly at the cap the accept still goes: with a cap of 4 and 4 counted, the fifth enters and
// settle then closes an older one.
bool Admission::may_accept_locked() const {
  return closing_ == 0 && tokenless() <= cap_ && open_ <= open_limit_;
}

void Admission::settle(After& after) {
  recheck_.reset();
  if (stopped_) return;
  while (tokenless() > cap_) {
    auto v = victim(false);
    if (!v) break;
    evict(*v, after, false);
  }
  // Connections that are being closed no longer call for room.
  while (open_ > closing_ && open_ - closing_ > open_limit_) {
    auto v = victim(true);
    if (!v) break;
    evict(*v, after, true);
  }
  if (waiter_ && may_accept_locked()) after.wake = std::exchange(waiter_, nullptr);
}

void Admission::run(After& after) {
  for (auto& c : after.closes) {
    if (c) {
      c([this] { closed_one(); });
    } else {
      // Without a callback nobody would report the close, and closing_ would hold back the accept
      // for good.
      closed_one();
    }
  }
  after.closes.clear();
  if (after.wake) after.wake();
  if (after.began && on_episode) on_episode();
}

void Admission::closed_one() {
  change([this] { --closing_; });
}

// wake may run before this returns: when settle closes a connection whose Close reports at once,
// closed_one finds the waiter already stored.
Admission::Gate Admission::may_accept(std::function<void()> wake, Clock::time_point now) {
  std::function<void()> dropped;  // destroyed outside the lock
  After after;
  Gate gate;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return gate;
    now_ = std::max(now_, now);
    settle(after);
    gate.go = may_accept_locked();
    if (!gate.go) {
      dropped = std::exchange(waiter_, std::move(wake));
      gate.recheck = recheck_;
    }
  }
  run(after);
  return gate;
}

void Admission::enter(Key k, Close close, Clock::time_point now) {
  After after;
  {
    std::lock_guard lk(mu_);
    if (where_.contains(k)) return;
    now_ = std::max(now_, now);
    // A cap of 1024 starts the sweep at 768; caps below 4 start it at the cap itself.
    size_t near = cap_ - cap_ / 4;
    // Near the cap, the silent ones past their grace go first; they are in
    // order of accept, so the sweep stops at the first young one.
    while (!stopped_ && tokenless() >= near && !fresh_.empty() && !fresh_.begin()->second.reading &&
           now_ - fresh_.begin()->second.since >= kSilentGrace)
      evict(Where{&fresh_, fresh_.begin()}, after, false);
    // The newcomer's grace starts at now_, so victim cannot choose it in the settle below.
    insert(fresh_, Entry{k, std::move(close), now_});
    settle(after);
  }
  run(after);
}

bool Admission::reading(Key k) {
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end() || w->second.q == &resting_) return false;
  // Never cleared: the flag is looked at only in fresh_, which heard or hand_over moves the entry
  // out of.
  w->second.it->second.reading = true;
  return true;
}

bool Admission::heard(Key k) {
  After after;
  {
    std::lock_guard lk(mu_);
    auto w = where_.find(k);
    if (w == where_.end() || w->second.q == &resting_) return false;
    if (w->second.q == &fresh_) {
      mark_heard(w->second);
      // This connection can now be closed for another, which an accept held up by the grace may
      // have been waiting for.
      settle(after);
    }
  }
  run(after);
  return true;
}

bool Admission::counted(Key k) {
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  return w != where_.end() && w->second.q != &resting_;
}

bool Admission::hand_over(Key from, Key to, Close close) {
  Close old;  // destroyed outside the lock
  After after;
  {
    std::lock_guard lk(mu_);
    auto w = where_.find(from);
    if (w == where_.end() || w->second.q == &resting_ || where_.contains(to)) return false;
    Where at = w->second;
    where_.erase(w);
    // unlink finds the where_ entry by this key, so it must change together with the map.
    at.it->second.key = to;
    old = std::exchange(at.it->second.close, std::move(close));
    // Its upgrade request has been read.
    mark_heard(at);
    where_[to] = at;
    settle(after);
  }
  run(after);
  return true;
}

bool Admission::leave(Key k) {
  Close dropped;  // destroyed outside the lock
  After after;
  {
    std::lock_guard lk(mu_);
    auto w = where_.find(k);
    if (w == where_.end()) return false;
    dropped = std::move(w->second.it->second.close);
    unlink(w->second);
    settle(after);
  }
  run(after);
  return true;
}

size_t Admission::size() {
  std::lock_guard lk(mu_);
  return tokenless();
}

void Admission::rest(Key k, Close close) {
  Close dropped;
  After after;
  {
    std::lock_guard lk(mu_);
    if (auto w = where_.find(k); w != where_.end()) {
      dropped = std::move(w->second.it->second.close);
      unlink(w->second);
    }
    // A new sequence number puts it behind those idle longer, even if it was counted before.
    insert(resting_, Entry{k, std::move(close), now_});
    settle(after);
  }
  run(after);
}

// No settle is needed: taking out a resting entry changes neither tokenless() nor open_. dropped
// is declared before the lock so that it is destroyed after the unlock.
bool Admission::wake(Key k) {
  Close dropped;
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end() || w->second.q != &resting_) return false;
  dropped = std::move(w->second.it->second.close);
  unlink(w->second);
  return true;
}

bool Admission::make_room(Clock::time_point now) {
  After after;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    now_ = std::max(now_, now);
    // Closes one whatever the counts are. A silent connection still in its grace, or one being
    // read, yields none, even if others are resting.
    auto v = victim(true);
    if (!v) return false;
    evict(*v, after, true);
  }
  run(after);
  return true;
}

std::string Admission::episode_line() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(last_close_ - first_close_).count();
  std::string fds =
      closed_for_fds_ == 0 ? "" : fmt::format("{} of them to keep descriptors free; ", closed_for_fds_);
  std::string line = fmt::format(
      "api: closed {} connections to admit newer ones ({}at most {} may be open without having shown "
      "the token; over {} s)",
      closed_, fds, cap_, secs);
  episode_ = false;
  closed_ = 0;
  closed_for_fds_ = 0;
  closed_at_tick_ = 0;
  return line;
}

std::optional<std::string> Admission::tick() {
  std::lock_guard lk(mu_);
  if (!episode_) return std::nullopt;
  // With 5 closes, the first tick notes 5 and stays quiet; the next, still finding 5, returns the
  // line.
  if (closed_ != closed_at_tick_) {
    closed_at_tick_ = closed_;
    return std::nullopt;
  }
  return episode_line();
}

std::optional<std::string> Admission::flush() {
  std::function<void()> dropped;
  std::lock_guard lk(mu_);
  stopped_ = true;
  // The waiter is dropped without being called, and settle does nothing once stopped_ is set.
  dropped = std::exchange(waiter_, nullptr);
  if (!episode_) return std::nullopt;
  return episode_line();
}

}  // namespace kiv::api
