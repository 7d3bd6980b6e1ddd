/*
 * Wraps Beast's asynchronous calls as blocking ones: each call starts one operation whose handler
 * stores its error and sets a flag, then run_until() drives the io_context until that flag is set
 * or time runs out. Plain HTTP requests get a fresh io_context and socket per call, so nothing
 * carries over between them. A WebSocket client keeps its io_context, stream and read buffer for
 * its whole life. No background thread runs, so its control frames are handled only while one of
 * its calls is running.
 */
#include "client.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kiv::apitest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 127
  // may be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Runs the io_context until `done` or the deadline; on the deadline the
// socket is closed so the pending operation completes with an error.
template <class Sock>
bool run_until(net::io_context& ioc, bool& done, Sock& sock, std::chrono::milliseconds timeout) {
  // A context that ran out of work stays stopped, and without this run_for() would return at once
  // on the second operation.
  ioc.restart();
  ioc.run_for(timeout);
  if (done) return true;
  boost::system::error_code ec;
  // Closing cancels the pending operation, and the second run lets its handler finish. The
  // handlers refer to locals of the caller, so none may be left queued when this returns. The
  // result is false even though the handler sets done during that run.
  sock.close(ec);
  ioc.restart();
  ioc.run();
  return false;
}

}  // namespace

// With repeated headers the first match wins.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

// Tells an absent header from one with an empty value, since header() gives "" for both.
bool HttpReply::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return true;
  return false;
}

base::json HttpReply::json() const {
  auto v = base::parse_json(body);
  return v ? *v : base::json();
}

// Fails only when no reply could be read; an HTTP error status is a normal result. The write and
// each read get the full timeout anew, so a call can last longer than timeout.
base::Result<HttpReply> request(uint16_t port, const HttpReq& req, std::chrono::milliseconds timeout) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return base::fail_plain("connect: " + ec.message());

  // The header is assembled as plain text, so a request can go out with no Host line and with the
  // caller's headers exactly as given.
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (!req.host.empty()) head += "Host: " + req.host + "\r\n";
  for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  std::string wire;
  if (req.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    wire = head + "\r\n";
    size_t off = 0;
    while (off < req.body.size()) {
      // Chunk sizes are written in hex: a body of 10000 bytes goes out as 4096, 4096 and 1808
      // bytes, announced as 1000, 1000 and 710.
      size_t n = std::min<size_t>(4096, req.body.size() - off);
      char len[32];
      snprintf(len, sizeof len, "%zx\r\n", n);
      wire += len;
      wire.append(req.body, off, n);
      wire += "\r\n";
      off += n;
    }
    // The zero-size chunk ends the body; an empty body consists of this alone.
    wire += "0\r\n\r\n";
  } else {
    // An empty POST, PUT or PATCH still announces a length of 0, while an empty GET or DELETE
    // sends no such header.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    wire = head + "\r\n" + req.body;
  }

  bool done = false;
  boost::system::error_code wec;
  net::async_write(sock, net::buffer(wire), [&](boost::system::error_code e, size_t) {
    wec = e;
    done = true;
  });
  // The server may answer (413, 401) before taking the whole body; a
  // failed write is fine as long as the reply can be read.
  run_until(ioc, done, sock, timeout);

  // Lives outside the loop because one read may take in bytes of the following reply, which the
  // next parser needs.
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  // Interim replies (a 100 Continue) come before the real one.
  do {
    // A parser handles a single message, so each pass needs a new one. A 100 followed by a 200
    // takes two passes; 101 ends the loop, since no further HTTP reply follows it.
    parser.emplace();
    // Raises Beast's default body limit to 2^40 bytes, so large replies are not refused here.
    parser->body_limit(uint64_t{1} << 40);
    // A HEAD reply may state a Content-Length but has no body; without this the parser would wait
    // for one.
    if (req.method == "HEAD") parser->skip(true);
    done = false;
    boost::system::error_code rec;
    http::async_read(sock, buf, *parser, [&](boost::system::error_code e, size_t) {
      rec = e;
      done = true;
    });
    if (!run_until(ioc, done, sock, timeout)) return base::fail_plain("read: timed out");
    if (rec) return base::fail_plain("read: " + rec.message());
  } while (parser->get().result_int() >= 100 && parser->get().result_int() < 200 &&
           parser->get().result_int() != 101);
  HttpReply r;
  auto& msg = parser->get();
  r.status = static_cast<int>(msg.result_int());
  // Repeated fields become separate entries. Names and values are copied because the parser dies
  // with this call.
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

base::Result<HttpReply> get(uint16_t port, std::string target, std::string token) {
  HttpReq r;
  r.target = std::move(target);
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  return request(port, r);
}

base::Result<HttpReply> send(uint16_t port, std::string method, std::string target, std::string body,
                             std::string token) {
  HttpReq r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  return request(port, r);
}

// Declaration order counts: ws is built on ioc and must be destroyed before it.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  int pongs = 0;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the TCP connection without a closing handshake; close() does the orderly end.
WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

base::Result<std::unique_ptr<WsClient>> WsClient::connect(uint16_t port, Options opts) {
  auto impl = std::make_unique<Impl>();
  auto& sock = impl->ws.next_layer();
  boost::system::error_code ec;
  // Each step runs only if the one before succeeded. The receive buffer is set between open and
  // connect because TCP settles its window scaling while connecting.
  sock.open(tcp::v4(), ec);
  if (!ec && opts.rcvbuf > 0) sock.set_option(net::socket_base::receive_buffer_size(opts.rcvbuf), ec);
  if (!ec) sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return base::fail_plain("connect: " + ec.message());
  // The stream keeps this decorator beyond the call, so opts is captured by value.
  impl->ws.set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
    if (!opts.origin.empty()) req.set(http::field::origin, opts.origin);
  }));
  // Zero lifts the limit on message size.
  impl->ws.read_message_max(0);
  // The raw pointer stays valid: moving the unique_ptr into the client leaves Impl at its address,
  // and the stream holding this callback is part of Impl.
  impl->ws.control_callback([p = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++p->pongs;
  });
  bool done = false;
  boost::system::error_code hec;
  impl->ws.async_handshake(opts.host, "/v1/ws", [&](boost::system::error_code e) {
    hec = e;
    done = true;
  });
  if (!run_until(impl->ioc, done, sock, 10s)) return base::fail_plain("handshake: timed out");
  if (hec) return base::fail_plain("handshake: " + hec.message());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// The buffer only refers to text, which is enough because run_until() returns after the handler
// has run. A timeout closes the socket, so the connection is of no use afterwards.
base::Status WsClient::write(const std::string& text) {
  bool done = false;
  boost::system::error_code wec;
  impl_->ws.text(true);
  impl_->ws.async_write(net::buffer(text), [&](boost::system::error_code e, size_t) {
    wec = e;
    done = true;
  });
  if (!run_until(impl_->ioc, done, impl_->ws.next_layer(), 10s))
    return base::fail_plain("write: timed out");
  if (wec) return base::fail_plain("write: " + wec.message());
  return {};
}

// Success means the ping was sent, not that it was answered.
base::Status WsClient::ping() {
  bool done = false;
  boost::system::error_code pec;
  impl_->ws.async_ping({}, [&](boost::system::error_code e) {
    pec = e;
    done = true;
  });
  if (!run_until(impl_->ioc, done, impl_->ws.next_layer(), 10s)) return base::fail_plain("ping: timed out");
  if (pec) return base::fail_plain("ping: " + pec.message());
  return {};
}

int WsClient::pongs() const { return impl_->pongs; }

base::Result<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (ended_) return base::fail_plain("read: connection ended");
  bool done = false;
  boost::system::error_code rec;
  impl_->ws.async_read(impl_->buf, [&](boost::system::error_code e, size_t) {
    rec = e;
    done = true;
  });
  if (!run_until(impl_->ioc, done, impl_->ws.next_layer(), timeout)) {
    // run_until() has closed the socket, so a timed-out read ends the connection for good and
    // later reads fail at once.
    ended_ = true;
    return base::fail_plain("read: timed out");
  }
  if (rec) {
    ended_ = true;
    // Only a close frame gives this error; a connection that just drops leaves the code at 0.
    if (rec == websocket::error::closed) {
      close_code_ = impl_->ws.reason().code;
      close_reason_ = std::string(impl_->ws.reason().reason.c_str());
    }
    return base::fail_plain("read: " + rec.message());
  }
  std::string s = beast::buffers_to_string(impl_->buf.data());
  // Without this the next message would be appended to this one.
  impl_->buf.consume(impl_->buf.size());
  return s;
}

// A message that is not JSON is already consumed when the error returns, so the next read moves
// on.
base::Result<base::json> WsClient::read_json(std::chrono::milliseconds timeout) {
  auto s = read(timeout);
  if (!s) return base::fail(s.error());
  auto v = base::parse_json(*s);
  if (!v) return base::fail_plain("not JSON: " + *s);
  return *v;
}

base::Result<base::json> WsClient::read_until(std::string_view t, std::vector<base::json>* skipped,
                                              std::chrono::milliseconds timeout) {
  // One deadline covers all the reads: with 10s, a skipped message after 4s leaves 6s for the
  // next. If time runs out inside a read, the connection is closed as well.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail_plain("read_until: timed out");
    auto m = read_json(left);
    if (!m) return m;
    // A message without "t" counts as having an empty one.
    if ((*m).value("t", "") == t) return m;
    if (skipped) skipped->push_back(std::move(*m));
  }
}

// Returns the next message whatever its "t" is, so the caller has to check it.
base::Result<base::json> WsClient::hello(const std::string& token, const std::string& client_id) {
  base::json h;
  h["t"] = "hello";
  h["token"] = token;
  h["client_id"] = client_id;
  if (auto st = write(base::dump(h)); !st) return base::fail(st.error());
  return read_json();
}

// Errors are ignored and the wait is at most 5s before the socket is closed; either way later
// reads fail.
void WsClient::close() {
  bool done = false;
  impl_->ws.async_close(websocket::close_code::normal, [&](boost::system::error_code) { done = true; });
  run_until(impl_->ioc, done, impl_->ws.next_layer(), 5s);
  ended_ = true;
}

}  // namespace kiv::apitest
