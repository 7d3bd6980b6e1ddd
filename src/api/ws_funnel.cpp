#include "api/ws_funnel.h"

#include <boost/asio/write.hpp>

namespace kiv::api {

namespace net = boost::asio;

namespace {

// A write buffer grown past this by one large message is given back.
constexpr std::size_t kKeepCapacity = 256 << 10;

}  // namespace

void append_text_frame(std::string& out, std::string_view text) {
  unsigned char head[10];
  std::size_t n = text.size(), len = 2;
  head[0] = 0x81;  // the last frame of a text message
  if (n < 126) {
    head[1] = static_cast<unsigned char>(n);
  } else if (n <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(n >> 8);
    head[3] = static_cast<unsigned char>(n);
    len = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    len = 10;
  }
  out.append(reinterpret_cast<const char*>(head), len);
  out.append(text);
}

void WriteFunnel::write(std::string bytes, Done done) {
  if (failed_) {
    net::post(get_executor(), [done = std::move(done), ec = failed_]() mutable { done(ec); });
    return;
  }
  if (out_.empty()) out_.swap(bytes);
  else out_ += bytes;
  // Written so far, in flight and queued: where this hand-over ends.
  waiters_.push_back(Waiter{written_end_ + inflight_.size() + out_.size(), std::move(done)});
  if (!flushing_) flush();
}

void WriteFunnel::flush() {
  flushing_ = true;
  inflight_.swap(out_);
  out_.clear();
  net::async_write(s_, net::buffer(inflight_), [this](boost::beast::error_code ec, std::size_t) {
    flushing_ = false;
    written_end_ += inflight_.size();
    if (inflight_.capacity() > kKeepCapacity) std::string().swap(inflight_);
    else inflight_.clear();
    std::deque<Waiter> ready;
    if (ec) {
      // Nothing queued can be written any more.
      failed_ = ec;
      ready.swap(waiters_);
      out_.clear();
    } else {
      while (!waiters_.empty() && waiters_.front().end <= written_end_) {
        ready.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
      // What was queued meanwhile goes out before anyone is told, so that
      // whatever they queue next follows it.
      if (!out_.empty()) flush();
    }
    for (auto& w : ready) w.done(ec);
  });
}

void teardown(boost::beast::role_type role, WriteFunnel& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer().socket(), ec);
}

}  // namespace kiv::api
