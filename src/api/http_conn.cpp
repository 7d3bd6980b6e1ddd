#include "api/http_conn.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include "api/body_stream.h"
#include "api/errors.h"
#include "api/gate.h"
#include "api/ws_conn.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/utf8.h"

namespace kiv::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The request line and the header lines together, the blank line that ends
// them included. The parser's own limit applies to each part on its own.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// What one read of a header takes at most.
constexpr size_t kHeaderRead = 16 * 1024;
// What the first read of a new connection takes at most; the header parser
// goes on from there.
constexpr size_t kFirstRead = 4096;
// Boost 1.74 refuses every Content-Length body when the limit is unset, so
// the header is read under a limit no body reaches; the route's own limit
// is applied once the route is known.
constexpr uint64_t kNoLimit = uint64_t{1} << 62;
// A WebSocket key is 16 bytes in base64; longer ones the WebSocket layer refuses.
constexpr size_t kMaxWsKey = 24;

// Why a request to the WebSocket route cannot be upgraded, or nothing. These
// are the WebSocket layer's own checks: its refusal would be plain text
// naming the library.
std::optional<Response> refuse_upgrade(const http::request<http::string_body>& req) {
  auto refuse = [](std::string_view detail) {
    return write_err(400, code::BadRequest, fmt::format("not a WebSocket upgrade: {}", detail));
  };
  auto names = [&](http::field f, const char* token) {
    auto it = req.find(f);
    return it != req.end() && http::token_list{it->value()}.exists(token);
  };
  if (req.version() != 11) return refuse("an upgrade needs HTTP/1.1");
  if (req.method() != http::verb::get) return refuse("the method must be GET");
  if (!names(http::field::connection, "upgrade")) return refuse("the Connection header does not name upgrade");
  if (!names(http::field::upgrade, "websocket")) return refuse("the Upgrade header does not name websocket");
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return refuse("no Sec-WebSocket-Key header");
  if (key->value().size() > kMaxWsKey) return refuse("Sec-WebSocket-Key is longer than 24 characters");
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") {
    // The one version there is, for a client that can speak several.
    Response r = refuse("Sec-WebSocket-Version must be 13");
    r.set_header("Sec-WebSocket-Version", "13");
    return r;
  }
  return std::nullopt;
}

}  // namespace

HttpConn::HttpConn(Core& core, net::ip::tcp::socket&& socket, Admission::Slot slot)
    : core_(core), slot_(std::move(slot)), stream_(std::move(socket)) {}

HttpConn::~HttpConn() {
  // A handler still reading the body (it cannot be: it holds this
  // connection) must not wait for bytes that will never come.
  if (body_) body_->fail(base::Error("request body: connection closed"));
  forget();
  core_.remove_http(this);
}

Admission::Close HttpConn::closer() {
  std::weak_ptr<HttpConn> weak = weak_from_this();
  return [weak](std::function<void()> closed) {
    if (auto self = weak.lock()) return self->evict(std::move(closed));
    if (closed) closed();  // gone already, and its socket with it
  };
}

void HttpConn::evict(std::function<void()> closed) {
  net::post(stream_.get_executor(), [self = shared_from_this(), closed = std::move(closed)] {
    self->close();
    if (closed) closed();
  });
}

void HttpConn::forget() {
  if (counted_ || resting_) core_.leave_admission(this);
  counted_ = resting_ = false;
}

void HttpConn::start() {
  // Counted from the accept on, in the order of accepts.
  counted_ = true;
  core_.admit(this, closer());
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->closing_ || self->core_.shutting_down()) return self->close();
    self->idle_ = true;
    self->stream_.expires_after(kHeaderTimeout);
    self->stream_.async_read_some(self->buf_.prepare(kFirstRead),
                                  [self](beast::error_code ec, size_t n) { self->on_first_bytes(ec, n); });
  });
}

void HttpConn::on_first_bytes(beast::error_code ec, size_t n) {
  buf_.commit(n);
  // Time-out, a peer gone, or closed to admit another.
  if (ec || n == 0) return close();
  if (closing_ || core_.shutting_down()) return close();
  if (!core_.reading(this)) return close();
  start_header(false);
  // A header that came whole is parsed before this runs (its token, if
  // any, has taken the connection out of the count): only then may it go
  // before those that have sent nothing yet.
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->core_.heard(self.get()); });
}

void HttpConn::close_when_idle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    if (self->idle_) self->close();
    // An upload in progress ends now rather than holding up the shutdown.
    if (self->body_ && !self->body_replied_) {
      self->body_->fail(base::Error("request body: server shutting down"));
      beast::error_code ec;
      self->stream_.socket().cancel(ec);
    }
  });
}

void HttpConn::read_header() {
  // Once the server shuts down, no further request is taken on any
  // connection, also not on one accepted in the last moment.
  if (closing_ || core_.shutting_down()) return close();
  idle_ = buf_.size() == 0;
  if (idle_) return await_request();
  start_header(true);
}

void HttpConn::await_request() {
  stream_.expires_never();
  if (shown_) {
    resting_ = true;
    core_.rest(this, closer());
  }
  stream_.socket().async_wait(net::socket_base::wait_read,
                              [self = shared_from_this()](beast::error_code ec) {
                                if (self->resting_) {
                                  self->resting_ = false;
                                  if (!self->core_.wake(self.get())) return self->close();
                                }
                                if (ec || self->closing_ || self->core_.shutting_down()) return self->close();
                                self->start_header(true);
                              });
}

void HttpConn::start_header(bool deadline) {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kNoLimit);
  header_seen_ = 0;
  if (deadline) stream_.expires_after(kHeaderTimeout);
  parse_header();
}

void HttpConn::parse_header() {
  beast::error_code ec = http::error::need_more;
  if (buf_.size() > 0) {
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    header_seen_ += used;
  }
  if (ec != http::error::need_more) {
    if (!ec && header_seen_ > kHeaderLimit) ec = http::error::header_limit;
    return on_header(ec);
  }
  // Short of its end, everything buffered belongs to the header.
  size_t pending = header_seen_ + buf_.size();
  if (pending >= kHeaderLimit) return on_header(http::error::header_limit);
  stream_.async_read_some(buf_.prepare(std::min<size_t>(kHeaderRead, kHeaderLimit + 1 - pending)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->buf_.commit(n);
                            if (ec) return self->on_header(ec);
                            self->parse_header();
                          });
}

void HttpConn::on_header(beast::error_code ec) {
  idle_ = false;
  if (counted_ && !core_.admitted(this)) return close();  // its place went to a newer connection
  if (ec == http::error::header_limit) {
    keep_alive_ = false;
    return respond(text_response(431, "431 Request Header Fields Too Large"));
  }
  // A request the parser refused gets a reply before the close; a peer that
  // went away or ran out of time gets none.
  if (ec && ec.category() == beast::error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
      ec != http::error::body_limit) {
    keep_alive_ = false;
    return respond(text_response(400, "400 Bad Request"));
  }
  if (ec) return close();
  stream_.expires_never();

  auto& msg = parser_->get();
  req_ = Request{};
  cors_ = Response{};
  route_ = nullptr;
  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  size_t q = req_.target.find('?');
  req_.path = req_.target.substr(0, q);
  if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    req_.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  keep_alive_ = msg.keep_alive();
  version_ = msg.version();
  // The token, on any route, shows the connection to be the token holder's:
  // it leaves the admission for good.
  bool token = token_ok(core_.token(), presented_token(req_.header("authorization")));
  if (token && counted_) {
    counted_ = false;
    if (!core_.leave_admission(this)) return close();
    shown_ = true;
  }
  // A reply given before the body was read ends the connection, since the
  // unread body would be taken for the next request.
  auto early = [&](Response r) {
    if (!parser_->is_done()) keep_alive_ = false;
    respond(std::move(r));
  };

  if (auto stop = gate(req_, cors_)) return early(std::move(*stop));

  auto m = core_.router().match(req_.method, req_.path);
  if (m.kind == Router::Match::NotFound) return early(text_response(404, "404 page not found\n"));
  if (m.kind == Router::Match::MethodNotAllowed) {
    Response r = text_response(405, "Method Not Allowed\n");
    r.set_header("Allow", m.allow);
    return early(std::move(r));
  }
  route_ = m.route;
  req_.params = std::move(m.params);

  if (route_->opts.websocket) {
    if (auto refused = refuse_upgrade(msg)) return early(std::move(*refused));
    core_.remove_http(this);
    auto sock = core_.to_ws_thread(stream_.socket());
    if (!sock) {
      base::logf("api: {}", sock.error().message());
      return close();
    }
    auto ws = std::make_shared<WsConn>(core_, beast::tcp_stream(std::move(*sock)), std::move(slot_));
    // Until its hello the WebSocket holds this connection's place in the
    // admission. Closed to admit another meanwhile: it ends here, with its
    // socket.
    bool counted = std::exchange(counted_, false);
    if (counted && !core_.hand_over(this, ws.get(), ws->closer())) return;
    // Bytes that came with the upgrade (a hello in the same write) belong
    // to the WebSocket stream.
    std::string early_bytes = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    // Started on its own thread, where everything else of it runs.
    net::post(ws->executor(),
              [ws, req = parser_->release(), early_bytes = std::move(early_bytes), counted]() mutable {
                ws->start(std::move(req), std::move(early_bytes), counted);
              });
    return;
  }
  if (route_->opts.authed && !token) return early(unauthorized());
  read_body();
}

uint64_t HttpConn::body_limit() const {
  return static_cast<uint64_t>(std::max<int64_t>(route_->opts.body_limit, 0));
}

bool HttpConn::announced_past_limit() const {
  auto len = parser_->content_length();
  return len && *len > body_limit();
}

void HttpConn::read_body() {
  if (route_->opts.stream_body) return start_stream();
  if (parser_->is_done()) return on_body({});
  if (announced_past_limit()) return on_body(http::error::body_limit);
  parser_->body_limit(body_limit());

  auto read = [self = shared_from_this()] {
    http::async_read(self->stream_, self->buf_, *self->parser_,
                     [self](beast::error_code ec, size_t) { self->on_body(ec); });
  };
  if (base::ascii_iequal(req_.header("expect"), "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *cont, [self = shared_from_this(), cont, read](beast::error_code ec, size_t) {
      if (ec) return self->close();
      read();
    });
    return;
  }
  read();
}

void HttpConn::on_body(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    keep_alive_ = false;
    return respond(write_err(413, code::TooLarge, "http: request body too large"));
  }
  if (ec) return close();
  req_.body = std::move(parser_->get().body());
  run_handler();
}

void HttpConn::run_handler() {
  auto& pool = route_->opts.notes ? core_.notes_pool() : route_->opts.git ? core_.git_pool() : core_.pool();
  pool.post([self = shared_from_this()] {
    Response r;
    try {
      r = self->route_->handler(self->req_);
    } catch (const std::exception& e) {
      // Library exceptions stop at the module's edge; this is the last one.
      base::logf("internal error: {} {}: {}", self->req_.method, self->req_.path, e.what());
      r = write_err(500, code::Internal, e.what());
    } catch (...) {
      base::logf("internal error: {} {}: unknown exception", self->req_.method, self->req_.path);
      r = write_err(500, code::Internal, "internal error");
    }
    // What the request held at its largest: its body, and the reply (a
    // source holds what it sends from). The body is let go now, not at the
    // connection's next request.
    uint64_t held = self->req_.body.size() + r.body.size() + (r.source ? r.source->length() : 0);
    std::string().swap(self->req_.body);
    net::post(self->stream_.get_executor(), [self, held, r = std::move(r)]() mutable {
      self->held_bytes_ = held;
      self->reply(std::move(r));
    });
  });
}

void HttpConn::respond(Response r) {
  if (r.file) r.source = std::move(r.file);
  if (r.source) return respond_stream(std::move(r));
  auto res = std::make_shared<http::response<http::string_body>>();
  // A request refused by the parser may not have got as far as its
  // version; a streamed one's parser has handed its message on.
  unsigned version = route_ && route_->opts.stream_body ? version_ : parser_ ? parser_->get().version() : 11;
  res->version(version == 10 ? 10 : 11);
  res->result(static_cast<unsigned>(r.status));
  for (const auto& [k, v] : cors_.headers) res->set(k, v);
  for (const auto& [k, v] : r.headers) res->set(k, v);
  bool close_after = !keep_alive_ || closing_ || core_.shutting_down();
  res->keep_alive(!close_after);
  // A 204 or 304 carries neither a body nor a Content-Length.
  bool bodiless = r.status == 204 || r.status == 304;
  if (bodiless) r.body.clear();
  size_t length = r.body.size();
  res->body() = std::move(r.body);
  res->prepare_payload();
  if (bodiless) res->content_length(boost::none);
  if (req_.method == "HEAD") {
    res->body().clear();
    if (!bodiless) res->content_length(length);
  }
  res_ = res;
  http::async_write(stream_, *res,
                    [self = shared_from_this(), close_after, after = std::move(r.after)](
                        beast::error_code ec, size_t) mutable {
                      self->on_written(ec, close_after, std::move(after));
                    });
}

void HttpConn::on_written(beast::error_code ec, bool close_after, std::function<void()> after) {
  res_.reset();
  if (after) core_.pool().post(std::move(after));
  // A large request leaves memory behind that the allocator would keep.
  if (uint64_t held = std::exchange(held_bytes_, 0); held > base::kTrimAfterBytes)
    core_.pool().post([held] { base::trim_after(held); });
  if (ec) return close();
  if (close_after) return close_after_reply();
  read_header();
}

void HttpConn::close_after_reply() {
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) return close();
  stream_.expires_after(std::chrono::seconds(1));
  drain(256 * 1024);
}

void HttpConn::drain(size_t left) {
  stream_.async_read_some(net::buffer(drain_buf_),
                          [self = shared_from_this(), left](beast::error_code ec, size_t n) {
                            if (ec || n >= left) return self->close();
                            self->drain(left - n);
                          });
}

void HttpConn::close() {
  forget();
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  slot_.release();
}

}  // namespace kiv::api
