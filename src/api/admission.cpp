#include "api/admission.h"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::api {

namespace {

constexpr uint64_t kMaxCap = 1024;
constexpr uint64_t kReserved = 256;

}  // namespace

size_t Admission::cap_for(uint64_t soft_limit) {
  if (soft_limit <= kReserved) return 1;
  return static_cast<size_t>(std::min(kMaxCap, soft_limit - kReserved));
}

void Admission::set_cap(size_t cap) {
  std::lock_guard lk(mu_);
  cap_ = cap;
}

size_t Admission::cap() {
  std::lock_guard lk(mu_);
  return cap_;
}

void Admission::unlink(List::iterator it, List& l) {
  if (it->silent) silent_.erase(it->in_silent);
  where_.erase(it->key);
  l.erase(it);
}

void Admission::evict(List::iterator it, List& l, std::vector<Close>& out, Clock::time_point now) {
  out.push_back(std::move(it->close));
  unlink(it, l);
  ++closed_;
  last_close_ = now;
}

bool Admission::note_closes(uint64_t before, Clock::time_point now) {
  if (closed_ == before || episode_) return false;
  episode_ = true;
  first_close_ = now;
  return true;
}

Admission::Closed Admission::enter(Key k, Close close, Clock::time_point now) {
  std::vector<Close> evicted;
  Closed done;
  {
    std::lock_guard lk(mu_);
    if (where_.contains(k)) return done;
    size_t cap = std::max<size_t>(cap_, 1);
    size_t near = cap - cap / 4;
    uint64_t before = closed_;
    // Near the cap, the silent ones past their grace go first; they are in
    // order of accept, so the sweep stops at the first young one.
    while (tokenless_.size() >= near && !silent_.empty()) {
      Where w = where_.at(silent_.front());
      if (now - w.it->since < kSilentGrace) break;
      evict(w.it, tokenless_, evicted, now);
    }
    while (tokenless_.size() >= cap) evict(tokenless_.begin(), tokenless_, evicted, now);
    done.any = closed_ != before;
    done.began = note_closes(before, now);
    silent_.push_back(k);
    tokenless_.push_back(Entry{k, std::move(close), now, true, std::prev(silent_.end())});
    where_[k] = Where{&tokenless_, std::prev(tokenless_.end())};
  }
  for (auto& c : evicted)
    if (c) c({});
  return done;
}

bool Admission::heard(Key k) {
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end() || w->second.list != &tokenless_) return false;
  Entry& e = *w->second.it;
  if (e.silent) {
    silent_.erase(e.in_silent);
    e.silent = false;
  }
  return true;
}

bool Admission::counted(Key k) {
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  return w != where_.end() && w->second.list == &tokenless_;
}

bool Admission::hand_over(Key from, Key to, Close close) {
  Close old;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto w = where_.find(from);
  if (w == where_.end() || w->second.list != &tokenless_ || where_.contains(to)) return false;
  Where at = w->second;
  where_.erase(w);
  at.it->key = to;
  old = std::exchange(at.it->close, std::move(close));
  if (at.it->silent) *at.it->in_silent = to;
  where_[to] = at;
  return true;
}

bool Admission::leave(Key k) {
  Close dropped;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end()) return false;
  Where at = w->second;
  dropped = std::move(at.it->close);
  unlink(at.it, *at.list);
  return true;
}

size_t Admission::size() {
  std::lock_guard lk(mu_);
  return tokenless_.size();
}

void Admission::rest(Key k, Close close) {
  Close dropped;
  std::lock_guard lk(mu_);
  if (auto w = where_.find(k); w != where_.end()) {
    dropped = std::move(w->second.it->close);
    unlink(w->second.it, *w->second.list);
  }
  resting_.push_back(Entry{k, std::move(close), {}, false, {}});
  where_[k] = Where{&resting_, std::prev(resting_.end())};
}

bool Admission::wake(Key k) {
  Close dropped;
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end() || w->second.list != &resting_) return false;
  dropped = std::move(w->second.it->close);
  unlink(w->second.it, resting_);
  return true;
}

Admission::Closed Admission::make_room(Clock::time_point now, std::function<void()> closed) {
  Close close;
  Closed done;
  {
    std::lock_guard lk(mu_);
    List& l = tokenless_.empty() ? resting_ : tokenless_;
    if (l.empty()) return done;
    uint64_t before = closed_;
    std::vector<Close> out;
    evict(l.begin(), l, out, now);
    ++closed_for_fds_;
    close = std::move(out.front());
    done.any = true;
    done.began = note_closes(before, now);
  }
  if (close) {
    close(std::move(closed));
  } else if (closed) {
    closed();
  }
  return done;
}

std::string Admission::episode_line() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(last_close_ - first_close_).count();
  std::string fds = closed_for_fds_ == 0 ? "" : fmt::format("{} of them when descriptors ran out; ", closed_for_fds_);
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
  if (closed_ != closed_at_tick_) {
    closed_at_tick_ = closed_;
    return std::nullopt;
  }
  return episode_line();
}

std::optional<std::string> Admission::flush() {
  std::lock_guard lk(mu_);
  if (!episode_) return std::nullopt;
  return episode_line();
}

}  // namespace kiv::api
