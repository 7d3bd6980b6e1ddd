// The parts of an HTTP connection that move bodies in pieces: a streamed
// request body (the upload of an attachment, of any size, into a handler
// that pulls it) and a reply made in pieces (from a file, or escaped as it
// goes).
#include <unistd.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/body_stream.h"
#include "api/http_conn.h"
#include "base/utf8.h"

namespace kiv::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr size_t kBodyChunk = 64 * 1024;
// The consumer's own wait for the next chunk, behind the connection's.
constexpr auto kConsumerSlack = std::chrono::seconds(5);

}  // namespace

void HttpConn::start_stream() {
  body_ = std::make_shared<BodyStream>(
      std::chrono::duration_cast<std::chrono::milliseconds>(core_.body_timeout + kConsumerSlack));
  body_replied_ = false;
  body_busy_ = false;
  body_seen_ = 0;
  held_.reset();
  std::weak_ptr<HttpConn> weak = shared_from_this();
  BodyStream* stream = body_.get();
  body_->set_on_room([weak, stream] {
    auto self = weak.lock();
    if (!self) return;
    net::post(self->stream_.get_executor(), [self, stream] {
      if (self->body_.get() == stream) self->read_chunk();
    });
  });
  req_.body_stream = body_;
  bool done = parser_->is_done();
  req_.body_too_large = announced_past_limit();
  // The header is in and the body untouched: the parser can change its
  // body type to one that reads into our chunks (keeping its body limit,
  // which no body reaches).
  sparser_.emplace(std::move(*parser_));
  if (req_.body_too_large) {
    // Neither invited nor read: the handler refuses it, and the connection
    // ends with the reply, since the body would be taken for a request.
    keep_alive_ = false;
    body_->fail(base::Error("request body: longer than the route takes"));
    return run_handler();
  }
  run_handler();
  if (done) {
    body_->finish();
    return;
  }
  if (base::ascii_iequal(req_.header("expect"), "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    body_busy_ = true;
    http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
      self->body_busy_ = false;
      if (self->after_body_op()) return;
      if (ec) return self->body_->fail(base::Error("request body: " + ec.message()));
      self->read_chunk();
    });
    return;
  }
  read_chunk();
}

void HttpConn::read_chunk() {
  if (!body_ || body_replied_ || body_busy_ || !sparser_ || sparser_->is_done()) return;
  // Filled over several reads and handed on whole: a socket read gives a
  // few kilobytes at a time.
  if (chunk_.empty()) {
    chunk_.resize(kBodyChunk);
    chunk_filled_ = 0;
  }
  auto& b = sparser_->get().body();
  b.data = chunk_.data() + chunk_filled_;
  b.size = chunk_.size() - chunk_filled_;
  b.more = true;
  body_busy_ = true;
  stream_.expires_after(core_.body_timeout);
  http::async_read_some(stream_, buf_, *sparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->on_chunk(ec);
  });
}

void HttpConn::on_chunk(beast::error_code ec) {
  body_busy_ = false;
  stream_.expires_never();
  if (after_body_op()) return;
  if (ec == http::error::need_buffer) ec = {};
  size_t filled = chunk_.size() - sparser_->get().body().size;
  body_seen_ += filled - chunk_filled_;
  chunk_filled_ = filled;
  if (ec) {
    keep_alive_ = false;
    std::string why = ec == beast::error::timeout
                          ? "request body: nothing arrived for " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(core_.body_timeout).count()) +
                                " s"
                          : "request body: " + ec.message();
    body_->fail(base::Error(why));
    return;
  }
  bool done = sparser_->is_done();
  // Past the handler's limit each piece goes on as it comes: the byte that
  // crosses it is refused at once, not once a whole chunk more has come
  // (which a client waiting for the answer never sends).
  bool over = body_seen_ > body_limit();
  bool room = true;
  if (chunk_filled_ == chunk_.size() || (chunk_filled_ > 0 && (done || over))) {
    chunk_.resize(chunk_filled_);
    room = body_->push(std::move(chunk_));
    chunk_ = std::string();
    chunk_filled_ = 0;
  }
  if (done) return body_->finish();
  if (room) read_chunk();  // else the handler's next read resumes it
}

bool HttpConn::after_body_op() {
  if (!body_replied_) return false;
  if (held_) {
    Response r = std::move(*held_);
    held_.reset();
    end_stream();
    respond(std::move(r));
  }
  return true;
}

void HttpConn::end_stream() {
  body_.reset();
  sparser_.reset();
  chunk_ = std::string();
  chunk_filled_ = 0;
}

void HttpConn::reply(Response r) {
  if (!body_) return respond(std::move(r));
  body_replied_ = true;
  // The rest of a body the handler left unread would be taken for the
  // next request.
  if (!body_->at_end()) keep_alive_ = false;
  body_->abandon();
  if (body_busy_) {
    // Only one read or write at a time: the reply waits for the read in
    // flight, which is cut short.
    held_ = std::move(r);
    beast::error_code ec;
    stream_.socket().cancel(ec);
    return;
  }
  end_stream();
  respond(std::move(r));
}

struct HttpConn::StreamSend {
  std::shared_ptr<BodySource> source;
  std::string buf;
  bool close_after = false;
  std::function<void()> after;
};

void HttpConn::respond_stream(Response r) {
  auto res = std::make_shared<http::response<http::empty_body>>();
  res->version(version_ == 10 ? 10 : 11);
  res->result(static_cast<unsigned>(r.status));
  for (const auto& [k, v] : cors_.headers) res->set(k, v);
  for (const auto& [k, v] : r.headers) res->set(k, v);
  bool close_after = !keep_alive_ || closing_ || core_.shutting_down();
  res->keep_alive(!close_after);
  res->content_length(r.source->length());
  auto ss = std::make_shared<StreamSend>();
  ss->source = std::move(r.source);
  ss->close_after = close_after;
  ss->after = std::move(r.after);
  bool head = req_.method == "HEAD";
  auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
  res_ = res;
  stream_.expires_after(core_.body_timeout);
  http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr, ss, head](beast::error_code ec, size_t) {
    self->stream_.expires_never();
    if (ec || head) return self->on_written(ec, ss->close_after, std::move(ss->after));
    self->send_piece(ss);
  });
}

void HttpConn::send_piece(std::shared_ptr<StreamSend> ss) {
  // Pieces are made (a file read, text escaped) on the worker pool, never
  // on an I/O thread.
  core_.pool().post([self = shared_from_this(), ss] {
    bool ok = ss->source->next(ss->buf);
    net::post(self->stream_.get_executor(), [self, ss, ok] {
      if (!ok) return self->on_written(beast::error_code(net::error::broken_pipe), true, std::move(ss->after));
      if (ss->buf.empty()) return self->on_written({}, ss->close_after, std::move(ss->after));
      self->stream_.expires_after(self->core_.body_timeout);
      net::async_write(self->stream_, net::buffer(ss->buf), [self, ss](beast::error_code ec, size_t) {
        self->stream_.expires_never();
        if (ec) return self->on_written(ec, true, std::move(ss->after));
        self->send_piece(ss);
      });
    });
  });
}

}  // namespace kiv::api
