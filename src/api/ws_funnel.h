// The layer under a WebSocket connection: every byte bound for the socket
// passes through one queue, in the order it was handed over, and goes out
// in as few system calls as the queue allows.
//
// The connection's writer hands it many finished frames at once (a page of
// replayed events becomes one write instead of one per event), while
// Beast's own frames (the upgrade reply, pongs, the close) still reach it
// through async_write_some. Each hand-over is appended whole, so frames
// never interleave, and completes only once its bytes are on the socket, so
// a client that does not read still holds its writer back.
//
// Frames are shared, not copied: a session's live output is framed once for
// every client that follows it, and each client's write points the socket
// at those same bytes (gathered into one system call). Only small frames
// are copied, into runs, so that a page of small events does not become
// hundreds of pieces of one write.
//
// Strand only: it runs on the connection's executor, like the stream above.
//
// The completions waiting for a write are owned by that write's handler,
// never by this object: they hold the connection that holds this object,
// and a loop of owners would outlive an I/O context stopped with a write
// still pending.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kiv::api {

// One unmasked, unfragmented text frame as a server sends it.
void append_text_frame(std::string& out, std::string_view text);

class WriteFunnel {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using Done = std::move_only_function<void(boost::beast::error_code)>;

  explicit WriteFunnel(next_layer_type&& s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  next_layer_type& next_layer() noexcept { return s_; }

  // Takes the Server line out of the header of the next HTTP reply written
  // through async_write_some: Beast adds one naming itself to every reply of
  // the WebSocket handshake and has no way to leave it out.
  void drop_server_header() { head_pending_ = true; }

  using Frame = std::shared_ptr<const std::string>;
  // Queues whole frames; done runs on the strand once they are written, or
  // with the error that ended the connection. The frames are held, never
  // changed, until then.
  void write(std::vector<Frame> frames, Done done);

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return s_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    namespace net = boost::asio;
    return net::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          std::string bytes(net::buffer_size(b), '\0');
          net::buffer_copy(net::buffer(bytes), b);
          const std::size_t n = bytes.size();
          auto ex = net::get_associated_executor(h, get_executor());
          Done done = [ex, h = std::move(h), n](boost::beast::error_code ec) mutable {
            net::dispatch(ex, boost::beast::bind_front_handler(std::move(h), ec, ec ? 0 : n));
          };
          if (head_pending_ && !failed_) {
            if (!take_head(bytes)) {
              // Held until the rest of the header comes.
              net::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
              return;
            }
          }
          if (n == 0 || failed_) {
            // Completions never run inside the call that started them.
            net::post(get_executor(), [done = std::move(done), ec = failed_]() mutable { done(ec); });
            return;
          }
          queue_owned(std::move(bytes));
          hand_over(std::move(done));
        },
        handler, buffers);
  }

 private:
  // The hand-overs whose bytes go out in one write.
  struct Batch {
    std::vector<Done> done;
  };
  // Bytes for the socket: a shared frame, or a run of bytes of its own.
  struct Piece {
    Frame shared;
    std::string own;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }
  };
  // While head_pending_: adds bytes to the reply's header; once it is
  // complete, replaces bytes with all of it, its Server line taken out.
  // False while it is not complete yet.
  bool take_head(std::string& bytes);
  void queue_owned(std::string bytes);
  void hand_over(Done done);
  void flush(std::shared_ptr<Batch> batch);

  next_layer_type s_;
  std::vector<Piece> out_;       // queued, not yet handed to the socket
  std::vector<Piece> inflight_;  // being written
  std::vector<boost::asio::const_buffer> iov_;  // inflight_, as the socket takes it
  // While a write is in flight: where the hand-overs made meanwhile wait
  // (owned by that write's handler).
  std::weak_ptr<Batch> next_;
  bool flushing_ = false;
  boost::beast::error_code failed_;
  bool head_pending_ = false;
  std::string head_;
};

// Beast's close handshake ends with a teardown of the layer below; every
// frame handed over before it has been written by then.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteFunnel& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

void teardown(boost::beast::role_type role, WriteFunnel& s, boost::beast::error_code& ec);

}  // namespace kiv::api
