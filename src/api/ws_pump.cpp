#include "api/ws_pump.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "eventlog/types.h"

namespace kiv::api {

namespace net = boost::asio;

namespace {

// Payload bytes of a replay after which freed memory is returned.
constexpr int64_t kTrimAfter = 8 << 20;
// A replay's next page is read ahead only after pages smaller than this.
constexpr int64_t kReadAheadBelow = kPageBytes / 4;

bool full_page(size_t events, int64_t bytes) {
  return static_cast<int64_t>(events) == kPageSize || bytes >= kPageBytes;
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
  return Outbound{std::make_shared<const std::string>(lease_message(sid_, l.holder, l.fence)), gone_};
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
    bool leaseEvent = e.Type == eventlog::kLeaseGranted || e.Type == eventlog::kLeaseReleased;
    pending_.push_back(Pending{std::move(e), {}});
    // The lease sent is the one the session has now, not the event's.
    if (following_ && leaseEvent) pending_.push_back(Pending{std::nullopt, lease_message_now()});
  }
  // A page cut by its byte budget may have more behind it, like a full one.
  page_full_ = full_page(page->size(), bytes);
  page_bytes_ = bytes;
  if (!caught_up_) replayed_ += bytes;
  page->clear();
  if (!page_full_ && !caught_up_) {
    caught_up_ = true;
    // A long replay leaves many pages freed: give them back to the system.
    if (replayed_ >= kTrimAfter) base::trim_memory();
    pending_.push_back(
        Pending{std::nullopt, Outbound{std::make_shared<const std::string>(caught_up_message(sid_, last_)), gone_}});
    pending_.push_back(Pending{std::nullopt, lease_message_now()});
  }
  return true;
}

void Pump::read_soon() {
  // Following live, a wake-up's few events are read here on the strand when
  // the log's connection is free, which saves the trip through the pool and
  // back. A lease event's message needs the session's lock: the pool waits
  // for that.
  if (following_ && caught_up_ && !conn_->cancelled_) {
    if (auto page = session_->try_events(last_, kPageSize, kPageBytes)) {
      bool lease = page->has_value() && std::any_of((*page)->begin(), (*page)->end(), [](const eventlog::Event& e) {
                     return e.Type == eventlog::kLeaseGranted || e.Type == eventlog::kLeaseReleased;
                   });
      if (!lease) return after_read(took(std::move(*page)));
      conn_->core().live_pool().post([self = shared_from_this(), page = std::move(*page)]() mutable {
        bool ok = self->took(std::move(page));
        net::post(self->conn_->ws_.get_executor(), [self, ok] { self->after_read(ok); });
      });
      return;
    }
  }
  conn_->core().live_pool().post([self = shared_from_this()] { self->read(); });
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
  int64_t bytes = 0;
  if (page)
    for (const auto& e : *page) bytes += static_cast<int64_t>(e.Payload.size());
  // A failed read or a full page of a replay makes no call into the session;
  // the last page's caught_up comes with the lease, which needs its lock.
  if (!page || full_page(page->size(), bytes)) return after_read(took(std::move(page)));
  conn_->core().live_pool().post([self = shared_from_this(), page = std::move(page)]() mutable {
    bool ok = self->took(std::move(page));
    net::post(self->conn_->ws_.get_executor(), [self, ok] { self->after_read(ok); });
  });
}

void Pump::deliver() {
  // A connection that is closing takes no more messages.
  if (gone_->load() || conn_->cancelled_) return finish();
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    if (p.event) {
      p.out = Outbound{std::make_shared<const std::string>(event_message(*p.event)), gone_};
      p.event.reset();
    }
    if (!conn_->push_from_pump(p.out)) {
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
    conn_->core().live_pool().post([self = shared_from_this()] { self->read(); });
    return;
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
    base::trim_memory();
    self->conn_->core().wg.done();
  });
}

}  // namespace kiv::api
