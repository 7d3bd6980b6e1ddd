#include "api/admission.h"

#include <fmt/format.h>

namespace kiv::api {

void Admission::set_cap(size_t cap) {
  std::lock_guard lk(mu_);
  cap_ = cap;
}

size_t Admission::cap() {
  std::lock_guard lk(mu_);
  return cap_;
}

void Admission::evict_front(List& l, std::vector<Close>& out, Clock::time_point now) {
  Entry& e = l.front();
  out.push_back(std::move(e.close));
  where_.erase(e.key);
  l.pop_front();
  ++closed_;
  last_close_ = now;
}

bool Admission::enter(Key k, bool silent, Close close, Clock::time_point now) {
  std::vector<Close> evicted;
  bool began = false;
  {
    std::lock_guard lk(mu_);
    if (where_.contains(k)) return false;
    size_t cap = std::max<size_t>(cap_, 1);
    size_t near = cap - cap / 4;
    uint64_t before = closed_;
    // Near the cap, the silent ones past their grace go first; they are in
    // order of arrival, so the sweep stops at the first young one.
    while (where_.size() >= near && !silent_.empty() && now - silent_.front().since >= kSilentGrace)
      evict_front(silent_, evicted, now);
    while (where_.size() >= cap) evict_front(silent_.empty() ? talking_ : silent_, evicted, now);
    if (closed_ != before && !episode_) {
      episode_ = began = true;
      first_close_ = now;
    }
    List& l = silent ? silent_ : talking_;
    l.push_back(Entry{k, std::move(close), now});
    where_[k] = Where{&l, std::prev(l.end())};
  }
  for (auto& c : evicted)
    if (c) c();
  return began;
}

bool Admission::heard(Key k) {
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end()) return false;
  if (w->second.list == &talking_) return true;
  talking_.splice(talking_.end(), silent_, w->second.it);
  w->second.list = &talking_;
  return true;
}

bool Admission::leave(Key k) {
  Close dropped;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto w = where_.find(k);
  if (w == where_.end()) return false;
  dropped = std::move(w->second.it->close);
  w->second.list->erase(w->second.it);
  where_.erase(w);
  return true;
}

size_t Admission::size() {
  std::lock_guard lk(mu_);
  return where_.size();
}

std::string Admission::episode_line() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(last_close_ - first_close_).count();
  std::string line = fmt::format(
      "api: closed {} connections that had not sent their request, to admit newer ones "
      "(at most {} may be reading a request; over {} s)",
      closed_, cap_, secs);
  episode_ = false;
  closed_ = 0;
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
