#include "api/ws_pump.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "eventlog/types.h"

namespace kiv::api {

namespace net = boost::asio;

namespace {

// Payload bytes of a replay after which freed memory is returned.
constexpr int64_t kTrimAfter = 2 << 20;
// A replay's next page is read ahead only after pages smaller than this.
constexpr int64_t kReadAheadBelow = kPageBytes / 4;

bool full_page(size_t events, int64_t bytes) {
  return static_cast<int64_t>(events) == kPageSize || bytes >= kPageBytes;
}

bool lease_event(std::string_view type) { return type == eventlog::kLeaseGranted || type == eventlog::kLeaseReleased; }

// Gives freed memory back now and once more a little later: trim_memory
// runs at most once a second, so when many replays end together (a crowd
// of stalled clients dropped at once) all but the first would otherwise
// free their pages after the only trim.
void trim_soon(Core& core) {
  static std::atomic<bool> armed{false};
  base::trim_memory();
  if (armed.exchange(true)) return;
  auto t = std::make_shared<net::steady_timer>(core.ioc(), std::chrono::milliseconds(1100));
  core.wg.add();
  t->async_wait([t, &core](boost::system::error_code) {
    core.live_pool().post([&core] {
      armed = false;
      base::trim_memory();
      core.wg.done();
    });
  });
}

// The feeds in use, by server and session id.
struct Feeds {
  std::mutex mu;  // leaf
  std::map<std::pair<const Core*, std::string>, std::weak_ptr<Feed>> by_id;
};
Feeds& feeds() {
  static Feeds f;
  return f;
}

}  // namespace

std::string event_message(const eventlog::Event& e) {
  base::ObjectWriter w;
  w.raw("payload", e.Payload.empty() ? std::string_view("null") : std::string_view(e.Payload));
  w.field("profile", e.Profile);
  w.field("seq", e.Seq);
  w.field("session_id", e.SessionID);
  w.field("t", "event");
  w.field("ts", e.TS);
  w.field("type", e.Type);
  return ws_message(w.finish());
}

std::string caught_up_message(std::string_view session_id, int64_t seq) {
  base::json m;
  m["t"] = "caught_up";
  m["session_id"] = std::string(session_id);
  m["seq"] = seq;
  return ws_message(base::dump(m));
}

std::string lease_message(std::string_view session_id, std::string_view holder, int64_t fence) {
  base::json m;
  m["t"] = "lease";
  m["session_id"] = std::string(session_id);
  m["holder"] = std::string(holder);
  m["fence"] = fence;
  return ws_message(base::dump(m));
}

std::shared_ptr<Feed> Feed::of(Core& core, std::shared_ptr<Followed> session) {
  std::string sid = session->id();
  auto& f = feeds();
  std::lock_guard lk(f.mu);
  auto& slot = f.by_id[{&core, sid}];
  if (auto p = slot.lock()) return p;
  std::shared_ptr<Feed> p(new Feed(core, std::move(session)));
  slot = p;
  return p;
}

Feed::Feed(Core& core, std::shared_ptr<Followed> session)
    : core_(core), session_(std::move(session)), sid_(session_->id()) {}

Feed::~Feed() {
  auto& f = feeds();
  std::lock_guard lk(f.mu);
  auto it = f.by_id.find({&core_, sid_});
  // A new feed may have taken the slot since this one was last held.
  if (it != f.by_id.end() && it->second.expired()) f.by_id.erase(it);
}

Feed::Took Feed::take(int64_t after, std::vector<Frame>& out, std::function<void(bool)> ready) {
  std::lock_guard lk(mu_);
  // The first pump to ask is caught up: the tail begins where it stands.
  if (!started_) {
    started_ = true;
    base_ = last_ = after;
  }
  if (after < base_) return Took::Behind;
  if (after < last_) {
    auto it = std::upper_bound(frames_.begin(), frames_.end(), after,
                               [](int64_t a, const Frame& f) { return a < f.seq; });
    out.insert(out.end(), it, frames_.end());
    return Took::Frames;
  }
  if (!ready) return Took::Wait;
  // A pass already under way may have read before the events this waiter
  // was woken for were committed: it needs the next one.
  waiters_.push_back(Waiter{begun_ + 1, std::move(ready)});
  if (!running_) {
    running_ = true;
    core_.wg.add();
    core_.live_pool().post([self = shared_from_this()]() mutable {
      self->run();
      Core& core = self->core_;
      self.reset();
      core.wg.done();
    });
  }
  return Took::Wait;
}

void Feed::run() {
  for (;;) {
    uint64_t pass;
    int64_t from;
    {
      std::lock_guard lk(mu_);
      pass = ++begun_;
      from = last_;
    }
    bool ok = true;
    for (bool more = true; more;) {
      auto page = session_->events(from, kPageSize, kPageBytes);
      if (!page) {
        base::logf("session {}: follow: {}", sid_, page.error().message());
        ok = false;
        break;
      }
      // Built outside the lock: takers only wait for the pointers to move.
      std::vector<Frame> built;
      built.reserve(page->size());
      int64_t bytes = 0;
      for (const auto& e : *page) {
        bytes += static_cast<int64_t>(e.Payload.size());
        Frame f{e.Seq, frame_of(event_message(e)), nullptr};
        if (lease_event(e.Type)) {
          auto l = session_->lease();
          f.lease = frame_of(lease_message(sid_, l.holder, l.fence));
        }
        built.push_back(std::move(f));
      }
      more = full_page(page->size(), bytes);
      if (!built.empty()) from = built.back().seq;
      std::lock_guard lk(mu_);
      for (auto& f : built) {
        if (f.seq <= last_) continue;
        bytes_ += f.event->size() + (f.lease ? f.lease->size() : 0);
        last_ = f.seq;
        frames_.push_back(std::move(f));
      }
      while (!frames_.empty() && (frames_.size() > kMaxFrames || bytes_ > kMaxBytes)) {
        const Frame& f = frames_.front();
        bytes_ -= f.event->size() + (f.lease ? f.lease->size() : 0);
        base_ = f.seq;
        frames_.pop_front();
      }
    }
    std::vector<std::function<void(bool)>> ready;
    bool again;
    {
      std::lock_guard lk(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (!ok || it->pass <= pass) {
          ready.push_back(std::move(it->ready));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      again = !waiters_.empty();
      running_ = again;
    }
    for (auto& r : ready) r(ok);
    if (!again) return;
  }
}

Pump::Pump(std::shared_ptr<WsConn> conn, std::shared_ptr<Followed> session, int64_t after)
    : conn_(std::move(conn)),
      session_(std::move(session)),
      sid_(session_->id()),
      gone_(std::make_shared<std::atomic<bool>>(false)),
      last_(after) {}

void Pump::start() {
  conn_->core().wg.add();
  state_ = State::Reading;
  conn_->core().live_pool().post([self = shared_from_this()] { self->read(); });
}

void Pump::cancel() {
  gone_->store(true);
  net::post(conn_->ws_.get_executor(), [self = shared_from_this()] {
    // A pump that is reading finishes when its page comes back.
    if (self->state_ == State::WaitRoom || self->state_ == State::WaitWake) self->finish();
  });
}

Outbound Pump::lease_message_now() {
  auto l = session_->lease();
  return Outbound{frame_of(lease_message(sid_, l.holder, l.fence)), gone_};
}

void Pump::read() {
  auto strand = conn_->ws_.get_executor();
  if (gone_->load() || conn_->cancelled_) {
    net::post(strand, [self = shared_from_this()] { self->finish(); });
    return;
  }
  if (!subscribed_) {
    // Subscribed before the first read, so nothing appended between the
    // last read and the wait can be missed.
    std::weak_ptr<Pump> weak = shared_from_this();
    sub_ = session_->subscribe([weak, strand] {
      net::post(strand, [weak] {
        if (auto p = weak.lock()) p->on_wake();
      });
    });
    subscribed_ = true;
  }
  bool ok = took(session_->events(last_, kPageSize, kPageBytes));
  net::post(strand, [self = shared_from_this(), ok] { self->after_read(ok); });
}

bool Pump::took(base::Result<std::vector<eventlog::Event>> page) {
  if (!page) {
    base::logf("session {}: replay: {}", sid_, page.error().message());
    conn_->close(1011, "replay failed");
    return false;
  }
  int64_t bytes = 0;
  for (auto& e : *page) {
    bytes += static_cast<int64_t>(e.Payload.size());
    last_ = e.Seq;
    pending_.push_back(Outbound{frame_of(event_message(e)), gone_});
    std::string().swap(e.Payload);
    // The lease sent is the one the session has now, not the event's.
    if (following_ && lease_event(e.Type)) pending_.push_back(lease_message_now());
  }
  // A page cut by its byte budget may have more behind it, like a full one.
  page_full_ = full_page(page->size(), bytes);
  page_bytes_ = bytes;
  if (!caught_up_) replayed_ += bytes;
  page->clear();
  if (!page_full_ && !caught_up_) {
    caught_up_ = true;
    // A long replay leaves many pages freed: give them back to the system.
    if (replayed_ >= kTrimAfter) trim_soon(conn_->core());
    pending_.push_back(Outbound{frame_of(caught_up_message(sid_, last_)), gone_});
    pending_.push_back(lease_message_now());
  }
  return true;
}

void Pump::read_soon() {
  if (following_ && caught_up_ && !conn_->cancelled_) return from_feed(true);
  conn_->core().live_pool().post([self = shared_from_this()] { self->read(); });
}

// Following live: the session's feed has the messages, built once for every
// client. may_wait: after a wake-up, which promises events that the feed
// may not have read yet; the feed then calls back once it has.
void Pump::from_feed(bool may_wait) {
  if (!feed_) feed_ = Feed::of(conn_->core(), session_);
  std::vector<Feed::Frame> got;
  std::function<void(bool)> ready;
  if (may_wait)
    ready = [self = shared_from_this()](bool ok) {
      net::post(self->conn_->ws_.get_executor(), [self, ok] {
        if (!ok) {
          self->conn_->close(1011, "replay failed");
          return self->finish();
        }
        if (self->gone_->load() || self->conn_->cancelled_) return self->finish();
        self->from_feed(false);
      });
    };
  switch (feed_->take(last_, got, std::move(ready))) {
    case Feed::Took::Frames:
      for (auto& f : got) {
        pending_.push_back(Outbound{std::move(f.event), gone_});
        if (f.lease) pending_.push_back(Outbound{std::move(f.lease), gone_});
        last_ = f.seq;
      }
      // What the wake-up promised may still be on its way into the feed:
      // look again once these are queued.
      page_full_ = may_wait;
      return after_read(true);
    case Feed::Took::Behind:
      conn_->core().live_pool().post([self = shared_from_this()] { self->read(); });
      return;
    case Feed::Took::Wait:
      if (may_wait) return;  // called back
      // Everything committed before the wake-up is delivered.
      page_full_ = false;
      return after_read(true);
  }
}

void Pump::took_on_pool(base::Result<std::vector<eventlog::Event>> page) {
  conn_->core().live_pool().post([self = shared_from_this(), page = std::move(page)]() mutable {
    bool ok = self->took(std::move(page));
    net::post(self->conn_->ws_.get_executor(), [self, ok] { self->after_read(ok); });
  });
}

void Pump::after_read(bool ok) {
  if (!ok) return finish();
  state_ = State::Delivering;
  prefetch();
  deliver();
}

void Pump::prefetch() {
  if (prefetching_ || ahead_ || following_ || caught_up_ || !page_full_ || page_bytes_ >= kReadAheadBelow ||
      gone_->load() || conn_->cancelled_)
    return;
  prefetching_ = true;
  conn_->core().live_pool().post([self = shared_from_this(), after = last_] {
    auto page = self->session_->events(after, kPageSize, kPageBytes);
    net::post(self->conn_->ws_.get_executor(),
              [self, page = std::move(page)]() mutable { self->ahead_ready(std::move(page)); });
  });
}

void Pump::ahead_ready(base::Result<std::vector<eventlog::Event>> page) {
  prefetching_ = false;
  if (state_ == State::Done) return release();
  ahead_ = std::move(page);
  if (awaiting_ahead_) {
    awaiting_ahead_ = false;
    take_ahead();
  }
}

void Pump::take_ahead() {
  auto page = std::move(*ahead_);
  ahead_.reset();
  // Its messages are built on the pool, not on the I/O thread.
  took_on_pool(std::move(page));
}

void Pump::deliver() {
  // A connection that is closing takes no more messages.
  if (gone_->load() || conn_->cancelled_) return finish();
  while (!pending_.empty()) {
    if (!conn_->push_from_pump(pending_.front())) {
      state_ = State::WaitRoom;
      conn_->wait_for_room(shared_from_this());
      return;
    }
    pending_.pop_front();
  }
  if (page_full_ || (sub_.take && sub_.take())) {
    if (!page_full_) following_ = true;
    state_ = State::Reading;
    // A page read ahead is the one after the page just delivered.
    if (ahead_) return take_ahead();
    if (prefetching_) {
      awaiting_ahead_ = true;
      return;
    }
    return read_soon();
  }
  state_ = State::WaitWake;
}

void Pump::on_wake() {
  if (state_ != State::WaitWake) return;  // taken once the current pass ends
  if (gone_->load()) return finish();
  if (!sub_.take || !sub_.take()) return;
  following_ = true;
  state_ = State::Reading;
  read_soon();
}

void Pump::resume() {
  if (state_ != State::WaitRoom) return;
  state_ = State::Delivering;
  deliver();
}

void Pump::finish() {
  if (state_ == State::Done) return;
  state_ = State::Done;
  pending_.clear();
  ahead_.reset();
  // A read ahead still on the pool ends the pump when it comes back.
  if (!prefetching_) release();
}

void Pump::release() {
  conn_->core().live_pool().post([self = shared_from_this()] {
    if (self->subscribed_ && self->sub_.cancel) self->sub_.cancel();
    // A dropped client's queue and pages have just been freed.
    if (self->replayed_ >= kTrimAfter) trim_soon(self->conn_->core());
    else base::trim_memory();
    self->feed_.reset();
    self->conn_->core().wg.done();
  });
}

}  // namespace kiv::api
