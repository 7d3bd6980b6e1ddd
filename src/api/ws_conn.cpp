#include "api/ws_conn.h"

#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "api/errors.h"
#include "api/gate.h"
#include "api/version.h"
#include "api/ws_pump.h"
#include "base/json.h"
#include "base/log.h"

namespace kiv::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kRefusalWriteTimeout = std::chrono::seconds(1);

std::string error_message(const base::Error& err, const std::string& session_id) {
  std::string_view c = err_code(err).code;
  // An HTTP route would answer these 409 and 500; on the socket the client
  // can only act on the message, so both read as a refused request.
  if (c == code::Conflict || c == code::Internal) c = code::BadRequest;
  base::json m;
  m["t"] = "error";
  m["code"] = std::string(c);
  m["message"] = err.message();
  m["session_id"] = session_id;
  return ws_message(base::dump(m));
}

}  // namespace

std::shared_ptr<const std::string> frame_of(std::string_view text) {
  std::string f;
  f.reserve(text.size() + 10);
  append_text_frame(f, text);
  return std::make_shared<const std::string>(std::move(f));
}

WsConn::WsConn(Core& core, beast::tcp_stream&& stream, Admission::Slot slot)
    : core_(core),
      slot_(std::move(slot)),
      ws_(std::move(stream)),
      hello_timer_(ws_.get_executor()),
      write_timer_(ws_.get_executor()),
      close_timer_(ws_.get_executor()) {}

WsConn::~WsConn() { leave_admission(); }

Admission::Close WsConn::closer() {
  std::weak_ptr<WsConn> weak = weak_from_this();
  return [weak](std::function<void()> closed) {
    auto self = weak.lock();
    if (!self) {
      if (closed) closed();  // gone already, and its socket with it
      return;
    }
    net::post(self->executor(), [self, closed = std::move(closed)] {
      // What it was doing (the upgrade reply, the hello's read) fails now
      // and ends it.
      self->drop_now();
      if (closed) closed();
    });
  };
}

bool WsConn::leave_admission() {
  if (!counted_) return true;
  counted_ = false;
  return core_.leave_admission(this);
}

void WsConn::start(beast::http::request<beast::http::string_body> req, std::string early, bool counted) {
  counted_ = counted;
  core_.wg.add();
  if (!core_.add_ws(shared_from_this())) {
    ended_ = true;
    cancelled_ = true;
    leave_admission();
    close_socket();
    core_.wg.done();
    return;
  }
  beast::get_lowest_layer(ws_).expires_never();
  // Our own timers bound the hello, the writes and the close handshake.
  // (Beast 1.74's own handshake time-out can trip an assertion when a close
  // handshake times out while a read is waiting.)
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = websocket::stream_base::none();
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws_.set_option(opt);
  ws_.read_message_max(kHelloReadLimit);
  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.next_layer().drop_server_header();
  // The upgrade reply and the hello must both be done within the hello time.
  hello_timer_.expires_after(core_.hello_timeout);
  hello_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // The hello may have been taken just before the time ran out.
    if (!ec && !self->hello_read_) self->drop_now();
  });
  if (early.empty()) {
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    return;
  }
  // Beast takes bytes read ahead only together with the request's own text,
  // which it then reads again; it copies them before returning.
  std::ostringstream head;
  head << req.base();
  std::string raw = head.str() + early;
  ws_.async_accept(net::buffer(raw), [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
}

void WsConn::on_accept(beast::error_code ec) {
  if (ec) return end();
  reading_ = true;
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->on_hello(ec, n);
  });
}

void WsConn::on_hello(beast::error_code ec, size_t) {
  reading_ = false;
  hello_read_ = true;
  hello_timer_.cancel();
  if (ec || cancelled_) return end();
  std::string text = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  auto msg = parse_in_msg(text);
  if (!msg) return close_now(1007, "failed to unmarshal JSON");
  if (msg->t != "hello" || !token_ok(core_.token(), msg->token) || msg->client_id.empty())
    return refuse_hello();
  // Its place went to a newer connection meanwhile.
  if (!leave_admission()) return end();

  id_ = msg->client_id;
  joined_ = true;
  ws_.read_message_max(kReadLimit);
  // Joined and announced before the welcome is queued, so a client that has
  // its welcome is already counted. Broadcasts reach this connection only
  // through its strand, where this handler is running: the welcome, queued
  // below before returning, still comes first.
  if (!core_.join(shared_from_this())) return close_now(1001, "daemon shutting down");
  if (core_.on_join) core_.on_join();
  base::json welcome;
  welcome["t"] = "welcome";
  welcome["version"] = std::string(Version);
  welcome["host"] = core_.host;
  push(Outbound{frame_of(ws_message(base::dump(welcome))), nullptr});
  read_next();
}

void WsConn::refuse_hello() {
  base::json m;
  m["t"] = "error";
  m["code"] = std::string(code::Unauthorized);
  m["message"] = "first frame must be hello with a valid token and client_id";
  auto text = std::make_shared<const std::string>(ws_message(base::dump(m)));
  write_timer_.expires_after(kRefusalWriteTimeout);
  write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->writing_) self->drop_now();
  });
  writing_ = true;
  ws_.async_write(net::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
    self->writing_ = false;
    self->write_timer_.cancel();
    if (ec || self->cancelled_) return self->end();
    self->close_now(1008, "unauthorized");
  });
}

void WsConn::read_next() {
  if (closing_) {
    if (close_done_) end();
    return;
  }
  if (cancelled_) return end();
  reading_ = true;
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->on_read(ec, n);
  });
}

void WsConn::on_read(beast::error_code ec, size_t) {
  reading_ = false;
  if (ec) {
    // A close handshake of ours still in progress ends the connection itself.
    if (closing_ && !close_done_) return;
    return end();
  }
  std::string text = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  // A keystroke for a session this client follows is written here when that
  // needs no waiting (try_input): two thread hand-offs fewer per keystroke.
  // The next message is read only after this one, so the order holds.
  std::optional<base::Result<InMsg>> parsed;
  if (text.size() <= kInlineInputMax) {
    parsed = parse_in_msg(text);
    if (!*parsed) return handled(true);
    if ((*parsed)->t == "input" && !cancelled_) {
      if (auto st = try_input(**parsed)) {
        if (!*st) send(error_message(st->error(), (*parsed)->session_id));
        return handled(false);
      }
    }
  }
  handling_ = true;
  // Messages are performed one at a time, in the order sent, off the I/O
  // thread: the session operations take locks and touch the database.
  core_.live_pool().post([self = shared_from_this(), text = std::move(text), parsed = std::move(parsed)] {
    auto msg = parsed ? *parsed : parse_in_msg(text);
    bool malformed = !msg;
    if (msg && !self->cancelled_) {
      base::Status st = self->core_.ws_handler
                            ? self->core_.ws_handler(self, *msg)
                            : base::fail_plain("no handler");
      if (!st) self->send(error_message(st.error(), msg->session_id));
    }
    net::post(self->ws_.get_executor(), [self, malformed] { self->handled(malformed); });
  });
}

std::optional<base::Status> WsConn::try_input(InMsg& m) {
  std::shared_ptr<Followed> followed;
  {
    std::lock_guard lk(pumps_mu_);
    auto it = pumps_.find(m.session_id);
    if (it == pumps_.end()) return std::nullopt;
    followed = it->second->session_;
  }
  return followed->try_input(id_, m.fence, m.data);
}

void WsConn::handled(bool malformed) {
  handling_ = false;
  if (malformed && !cancelled_ && !closing_) return close_now(1007, "failed to unmarshal JSON");
  read_next();
}

void WsConn::send(std::shared_ptr<const std::string> text) {
  // Framed on the caller's thread, not on the I/O thread.
  net::post(ws_.get_executor(), [self = shared_from_this(), frame = frame_of(*text)] {
    if (self->cancelled_ || self->ended_) return;
    if (self->queue_.size() >= kQueueCap) {
      base::logf("ws {}: send queue full, dropping the connection", self->id_);
      return self->drop_now();
    }
    self->push(Outbound{frame, nullptr});
  });
}

void WsConn::push(Outbound out) {
  if (cancelled_ || ended_) return;
  queued_bytes_ += out.frame ? out.frame->size() : 0;
  queue_.push_back(std::move(out));
  queued_ = queue_.size();
  if (!writing_) write_next();
}

bool WsConn::push_from_pump(Outbound out) {
  if (cancelled_ || ended_) return true;  // the pump is being stopped too
  if (queue_.size() >= kPumpHighWater || queued_bytes_ >= kPumpHighBytes) return false;
  push(std::move(out));
  return true;
}

void WsConn::wait_for_room(std::shared_ptr<Pump> p) { room_waiters_.push_back(p); }

void WsConn::wake_room_waiters() {
  if (room_waiters_.empty() || queue_.size() > kPumpLowWater || queued_bytes_ > kPumpLowBytes) return;
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (auto& w : waiters)
    if (auto p = w.lock()) net::post(ws_.get_executor(), [p] { p->resume(); });
}

void WsConn::pop_front() {
  const auto& f = queue_.front().frame;
  queued_bytes_ -= f ? f->size() : 0;
  queue_.pop_front();
}

void WsConn::write_next() {
  while (!queue_.empty() && queue_.front().gone && queue_.front().gone->load()) pop_front();
  queued_ = queue_.size();
  if (queue_.empty() || cancelled_ || closing_) {
    writing_ = false;
    wake_room_waiters();
    return;
  }
  // The peer's close has been answered: no data frame may follow it.
  if (!ws_.is_open()) {
    writing_ = false;
    return drop_now();
  }
  writing_ = true;
  std::vector<WriteFunnel::Frame> frames;
  size_t bytes = 0;
  while (!queue_.empty() && (frames.empty() || bytes < kWriteBatch)) {
    const Outbound& o = queue_.front();
    if (!o.gone || !o.gone->load()) {
      bytes += o.frame->size();
      frames.push_back(o.frame);
    }
    pop_front();
  }
  size_t n = frames.size();
  queued_ = queue_.size();
  sent_ += n;
  wake_room_waiters();
  write_began_ = std::chrono::steady_clock::now();
  arm_watchdog();
  ws_.next_layer().write(std::move(frames), [self = shared_from_this()](beast::error_code ec) { self->on_write(ec); });
}

// One timer watches the writer instead of one per message (arming a timer
// for every write costs system calls on the replay path): it fires when
// the current write could have reached its limit, and again from there
// while writes go on.
void WsConn::arm_watchdog() {
  if (watchdog_armed_) return;
  watchdog_armed_ = true;
  write_timer_.expires_at(write_began_ + core_.write_timeout);
  write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->watchdog_armed_ = false;
    if (ec || self->ended_ || !self->writing_) return;
    if (std::chrono::steady_clock::now() - self->write_began_ >= self->core_.write_timeout) {
      base::logf("ws {}: a write took too long, dropping the connection", self->id_);
      return self->drop_now();
    }
    self->arm_watchdog();
  });
}

void WsConn::on_write(beast::error_code ec) {
  if (ec) {
    writing_ = false;
    return drop_now();
  }
  write_next();
}

void WsConn::drop() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->drop_now(); });
}

void WsConn::close_socket() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  if (sock.is_open()) {
    sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  slot_.release();
}

void WsConn::drop_now() {
  cancelled_ = true;
  close_socket();
  // Whatever was outstanding fails now and ends the connection; when nothing
  // was, end it here.
  if (joined_ && !reading_ && !handling_ && !closing_) end();
}

void WsConn::close(uint16_t code, std::string reason, std::function<void()> done) {
  net::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason),
                                 done = std::move(done)]() mutable {
    if (self->ended_) {
      if (done) done();
      return;
    }
    if (done) self->on_closed_.push_back(std::move(done));
    // A connection that has not passed hello has nothing to be told.
    if (!self->joined_) return self->drop_now();
    self->close_now(code, std::move(reason));
  });
}

void WsConn::close_now(uint16_t code, std::string reason) {
  if (closing_ || ended_) return;
  closing_ = true;
  cancelled_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  queued_ = 0;
  if (!ws_.is_open()) {
    // The peer's close frame has come in and been answered already; the
    // read that took it ends the connection.
    close_done_ = true;
    if (!reading_ && !handling_) end();
    return;
  }
  close_deadline_ = std::chrono::steady_clock::now() + core_.close_timeout;
  watch_close();
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                  [self = shared_from_this()](beast::error_code) {
                    self->close_timer_.cancel();
                    self->close_done_ = true;
                    if (!self->reading_ && !self->handling_) self->end();
                    // Otherwise the pending read or the message in hand ends it.
                  });
}

// Beast's close ends with a teardown that waits for the peer to close its
// end of the connection, which a browser, waiting for the server to do it,
// never does. So once the peer's close frame is in, the connection is
// closed from here; otherwise at the close time.
void WsConn::watch_close() {
  auto now = std::chrono::steady_clock::now();
  close_timer_.expires_after(std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(20), close_deadline_ - now));
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended_) return;
    if (self->ws_.reason().code != websocket::close_code::none ||
        std::chrono::steady_clock::now() >= self->close_deadline_)
      return self->drop_now();
    self->watch_close();
  });
}

void WsConn::attach(std::shared_ptr<Followed> session, int64_t last_seq) {
  auto p = std::make_shared<Pump>(shared_from_this(), std::move(session), last_seq);
  std::shared_ptr<Pump> old;
  {
    std::lock_guard lk(pumps_mu_);
    if (cancelled_) return;
    auto& slot = pumps_[p->session_id()];
    old = std::exchange(slot, p);
  }
  if (old) old->cancel();
  p->start();
}

void WsConn::detach(const std::string& session_id) {
  std::shared_ptr<Pump> old;
  {
    std::lock_guard lk(pumps_mu_);
    auto it = pumps_.find(session_id);
    if (it == pumps_.end()) return;
    old = std::move(it->second);
    pumps_.erase(it);
  }
  old->cancel();
}

void WsConn::end() {
  if (ended_) return;
  ended_ = true;
  cancelled_ = true;
  leave_admission();
  hello_timer_.cancel();
  write_timer_.cancel();
  close_timer_.cancel();
  queue_.clear();
  queued_bytes_ = 0;
  queued_ = 0;
  room_waiters_.clear();
  if (joined_) core_.leave(this);

  std::vector<std::string> sessions;
  std::map<std::string, std::shared_ptr<Pump>> pumps;
  {
    std::lock_guard lk(pumps_mu_);
    pumps.swap(pumps_);
  }
  for (auto& [sid, p] : pumps) {
    sessions.push_back(sid);
    p->cancel();
  }

  close_socket();
  auto done = std::move(on_closed_);
  on_closed_.clear();
  core_.remove_ws(this);

  // Lease releases touch the database: off the I/O thread, and counted, so
  // that close_all waits for them.
  core_.live_pool().post([self = shared_from_this(), sessions = std::move(sessions),
                     done = std::move(done)] {
    if (self->joined_ && self->core_.on_leave) self->core_.on_leave(self->id_, sessions);
    for (auto& d : done) d();
    self->core_.wg.done();
  });
}

}  // namespace kiv::api
