// One HTTP connection: reads a request header under the 10 s limit, runs the
// gate, the route table and the token check, reads the body under the
// route's limit with a fresh parser, runs the handler on the worker pool and
// writes the reply on the connection's strand. A WebSocket route hands the
// connection over to a WsConn.
#pragma once

#include <utility>

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/core.h"
#include "api/http.h"

namespace kiv::api {

class BodyStream;

inline constexpr std::chrono::seconds kHeaderTimeout{10};

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Core& core, boost::asio::ip::tcp::socket&& socket, Admission::Slot slot);
  ~HttpConn();
  void start();
  // Shutdown: an idle connection is closed at once, a busy one after its reply.
  void close_when_idle();

 private:
  void read_header();
  // A new connection's first bytes, under kHeaderTimeout: until they come
  // it is among the silent ones that are swept near the cap.
  void on_first_bytes(boost::beast::error_code ec, size_t n);
  // Between requests: waits, without a time limit, for the first byte of
  // the next one; its header then has kHeaderTimeout from there. A
  // connection that has not shown the token stays counted in the admission
  // meanwhile; a token holder's rests there.
  void await_request();
  // deadline: the header's time starts now (else it runs on from the first
  // bytes' read).
  void start_header(bool deadline);
  // Hands what has arrived to the parser and reads more until the header is
  // complete; the request line and the header lines count against one limit.
  void parse_header();
  void on_header(boost::beast::error_code ec);
  // How the admission closes this connection to admit another.
  Admission::Close closer();
  // Closes the connection on its strand (it was counted out to admit
  // another); then runs `closed`.
  void evict(std::function<void()> closed);
  // Takes the connection out of the admission, where it is counted or rests.
  void forget();
  void read_body();
  // The matched route's limit on a body, in bytes (a negative one takes none).
  uint64_t body_limit() const;
  // Whether the request's Content-Length says more than the route takes.
  bool announced_past_limit() const;
  void on_body(boost::beast::error_code ec);
  void respond(Response r);
  // Runs the route's handler on the worker pool; its reply comes back
  // through reply().
  void run_handler();
  // A handler's reply: first ends a streamed body (see below).
  void reply(Response r);
  void on_written(boost::beast::error_code ec, bool close, std::function<void()> after);
  void close();
  // Ends the connection after a reply: the write side first, then what the
  // client still sends is read and dropped for a moment, so that closing
  // with unread bytes does not reset the connection before the client has
  // read the reply (a 413 or 401 given before the body was read).
  void close_after_reply();
  void drain(size_t left);

  // A streamed request body (routes with stream_body): the handler runs as
  // soon as the header is in, and the connection reads the body a few chunks
  // ahead of it. Reads are one at a time and stop when the handler replies;
  // a body the handler did not read to its end closes the connection, so
  // its rest is never taken for the next request.
  void start_stream();
  void read_chunk();
  void on_chunk(boost::beast::error_code ec);
  // A body read or the 100-continue has completed after the handler
  // replied: sends the held reply. True when it did.
  bool after_body_op();
  void end_stream();

  // A reply from a BodySource: the header, then its pieces, each made on
  // the worker pool and written here.
  struct StreamSend;
  void respond_stream(Response r);
  void send_piece(std::shared_ptr<StreamSend> ss);

  Core& core_;
  // The descriptor's place among the open connections; declared before the
  // stream, so that it is let go after the socket is closed.
  Admission::Slot slot_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request req_;
  Response cors_;  // the cross-origin headers for this request's reply
  std::shared_ptr<const Route> route_;
  bool keep_alive_ = true;
  bool idle_ = false;
  bool closing_ = false;
  // In the admission: counted (the token not shown yet), or resting (a
  // token holder's connection between requests).
  bool counted_ = false;
  bool resting_ = false;
  bool shown_ = false;  // a request of this connection carried the token
  size_t header_seen_ = 0;  // bytes of the request's header the parser has taken
  std::shared_ptr<void> res_;  // the reply being written
  unsigned version_ = 11;      // of the request being answered
  uint64_t held_bytes_ = 0;    // by the request being answered, at its largest

  // Streamed body state; touched only on the strand.
  std::shared_ptr<BodyStream> body_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> sparser_;
  std::string chunk_;
  size_t chunk_filled_ = 0;
  uint64_t body_seen_ = 0;       // bytes of the body read so far
  bool body_busy_ = false;       // a body read or the 100-continue is in flight
  bool body_replied_ = false;    // the handler has replied
  std::optional<Response> held_; // its reply, until body_busy_ clears
  std::array<char, 16384> drain_buf_;
};

}  // namespace kiv::api
