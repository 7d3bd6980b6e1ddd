// One WebSocket connection of GET /v1/ws: the hello within 10 s, then the
// client's messages one at a time in the order sent, and everything the
// server says to it through one queue of 256 messages and one writer.
//
// Every outbound message goes through `send` (or, for an event pump, its
// room-aware variant): it posts to the connection's strand, pushes, and
// starts a write only when none is running; the write handler starts the
// next. Nothing else writes. Each write is allowed 10 s.
//
// State on the strand: the queue, the writer, the room waiters, the close
// state. `pumps_mu_` guards the pump map only and is never held while
// calling into a session.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/core.h"
#include "api/ws_funnel.h"

namespace kiv::api {

class Pump;
class Followed;

inline constexpr size_t kQueueCap = 256;
// An event pump stops filling the queue here and waits for room, which
// keeps the rest for broadcasts and replies that cannot wait.
inline constexpr size_t kPumpHighWater = 192;
// A waiting pump is woken once the writer has drained the queue to here, so
// it refills in batches rather than one message per write.
inline constexpr size_t kPumpLowWater = 128;
// The same in bytes: 192 terminal events of 43 KB would hold 8 MB for a
// client that does not read.
inline constexpr size_t kPumpHighBytes = 1 << 20;
inline constexpr size_t kPumpLowBytes = 512 << 10;
inline constexpr int64_t kReadLimit = 1048576;
// Until its hello is accepted a peer has shown no token: a first message
// longer than this closes the connection (1009) before any of it is parsed.
inline constexpr int64_t kHelloReadLimit = 8192;
// The writer hands queued messages to the socket in runs of up to this many
// bytes (at least one message): a page of small events goes out in one
// system call rather than one per event.
inline constexpr size_t kWriteBatch = 64 << 10;
// Messages up to this size are decoded on the I/O strand, where an input
// message may be performed at once (larger ones go to the pool whole).
inline constexpr size_t kInlineInputMax = 16 << 10;

// A message as its finished frame and, for a pump's messages, the flag that
// its pump was cancelled: the writer skips those, so a re-attach never shows
// the client what the old pump had queued. A frame may be shared by many
// connections (the live events of a session that many clients follow).
struct Outbound {
  std::shared_ptr<const std::string> frame;
  std::shared_ptr<const std::atomic<bool>> gone;
};
// A message's frame, ready for any number of queues.
std::shared_ptr<const std::string> frame_of(std::string_view text);

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // slot: the descriptor's place among the open connections, let go when
  // the socket is closed.
  WsConn(Core& core, boost::beast::tcp_stream&& stream, Admission::Slot slot);
  ~WsConn();

  // Accepts the upgrade and runs the connection. early: bytes that arrived
  // after the upgrade request and were read with it. counted: the
  // connection holds a place in the admission until its hello.
  void start(boost::beast::http::request<boost::beast::http::string_body> req, std::string early = {},
             bool counted = false);
  // How the admission closes this connection (before its hello) to admit
  // another.
  Admission::Close closer();

  // The client id of the hello (empty before it).
  const std::string& id() const { return id_; }
  // Messages waiting in the send queue, and messages whose write has begun
  // (for tests and diagnostics).
  size_t queued() const { return queued_.load(); }
  size_t sent() const { return sent_.load(); }
  Core& core() { return core_; }
  // The connection's strand.
  auto executor() { return ws_.get_executor(); }

  // Queues one message without waiting; a full queue drops the connection.
  // Any thread.
  void send(std::shared_ptr<const std::string> text);
  void send(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }
  // Closes with a close handshake (sending the close frame and waiting for
  // the peer's share one 5 s limit); `done` runs once the connection is over,
  // or at once when it already is. Any thread.
  void close(uint16_t code, std::string reason, std::function<void()> done = {});
  // Closes at once without a close frame. Any thread.
  void drop();

  // (Re)starts this client's pump for a session from after `last_seq`.
  void attach(std::shared_ptr<Followed> session, int64_t last_seq);
  // Stops and forgets the pump for a session, if any.
  void detach(const std::string& session_id);

 private:
  friend class Pump;

  void on_accept(boost::beast::error_code ec);
  void on_hello(boost::beast::error_code ec, size_t n);
  void refuse_hello();
  void read_next();
  void on_read(boost::beast::error_code ec, size_t n);
  void handled(bool malformed);
  // An input message performed on the strand; none when that would wait.
  std::optional<base::Status> try_input(InMsg& m);
  void end();
  // Takes the connection out of the admission; false when it had been
  // closed to admit another.
  bool leave_admission();

  // Strand only.
  void push(Outbound out);
  void pop_front();
  void write_next();
  void on_write(boost::beast::error_code ec);
  void arm_watchdog();
  void drop_now();
  // Closes the socket, if still open, and lets its descriptor's place go.
  void close_socket();
  void close_now(uint16_t code, std::string reason);
  void watch_close();
  // A pump's push: false when the queue has reached the high-water mark.
  bool push_from_pump(Outbound out);
  void wait_for_room(std::shared_ptr<Pump> p);
  void wake_room_waiters();

  Core& core_;
  // Declared before the stream, so that it is let go after the socket.
  Admission::Slot slot_;
  boost::beast::websocket::stream<WriteFunnel> ws_;
  boost::beast::flat_buffer buf_;
  boost::asio::steady_timer hello_timer_;
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer close_timer_;
  std::string id_;

  // Strand only.
  std::deque<Outbound> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), readable from any thread
  size_t queued_bytes_ = 0;        // bytes of the frames in queue_
  std::atomic<size_t> sent_{0};
  bool writing_ = false;
  bool reading_ = false;
  bool handling_ = false;  // a message is being performed on the pool
  bool hello_read_ = false;
  bool counted_ = false;  // in the admission, until the hello
  bool joined_ = false;
  bool closing_ = false;
  bool close_done_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point write_began_;
  std::chrono::steady_clock::time_point close_deadline_;
  bool watchdog_armed_ = false;
  std::vector<std::function<void()>> on_closed_;
  std::vector<std::weak_ptr<Pump>> room_waiters_;

  // The connection's context: set when it ends, which stops the writer and
  // every pump.
  std::atomic<bool> cancelled_{false};

  std::mutex pumps_mu_;
  std::map<std::string, std::shared_ptr<Pump>> pumps_;
};

}  // namespace kiv::api
