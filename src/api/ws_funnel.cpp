#include "api/ws_funnel.h"

#include <boost/asio/write.hpp>

#include "base/utf8.h"

namespace kiv::api {

namespace net = boost::asio;

namespace {

// Frames from this size on are written from where they are; smaller ones
// are copied into runs of up to kRunMax bytes, which keeps a write of many
// small events to a few pieces.
constexpr std::size_t kShareFrom = 1024;
constexpr std::size_t kRunMax = 64 << 10;
// The piece lists of a write that grew past this are given back once
// written, so that an idle connection keeps little.
constexpr std::size_t kKeepPieces = 64;
// A handshake reply's header is a few hundred bytes; past this the bytes are
// not taken for one.
constexpr std::size_t kMaxHead = 16 << 10;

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

void WriteFunnel::write(std::vector<Frame> frames, Done done) {
  if (!failed_) {
    for (auto& f : frames) {
      if (f->size() >= kShareFrom) {
        out_.push_back(Piece{std::move(f), {}});
        continue;
      }
      if (out_.empty() || out_.back().shared || out_.back().own.size() >= kRunMax) out_.push_back(Piece{});
      out_.back().own += *f;
    }
  }
  hand_over(std::move(done));
}

bool WriteFunnel::take_head(std::string& bytes) {
  head_ += bytes;
  size_t end = head_.find("\r\n\r\n");
  if (end == std::string::npos && head_.size() < kMaxHead) return false;
  head_pending_ = false;
  if (end == std::string::npos) {
    // Not a header this funnel knows: sent as it is.
    bytes = std::move(head_);
    head_.clear();
    return true;
  }
  std::string out;
  out.reserve(head_.size());
  // The status line, then each field but Server, then the rest as it is.
  size_t at = 0;
  bool first = true;
  while (at < end + 2) {
    size_t eol = head_.find("\r\n", at) + 2;
    std::string_view line(head_.data() + at, eol - at);
    bool server = !first && line.size() >= 7 && base::ascii_iequal(line.substr(0, 7), "server:");
    if (!server) out += line;
    first = false;
    at = eol;
  }
  out.append(head_, at);
  bytes = std::move(out);
  head_.clear();
  return true;
}

void WriteFunnel::queue_owned(std::string bytes) { out_.push_back(Piece{nullptr, std::move(bytes)}); }

void WriteFunnel::hand_over(Done done) {
  if (failed_) {
    out_.clear();
    net::post(get_executor(), [done = std::move(done), ec = failed_]() mutable { done(ec); });
    return;
  }
  if (flushing_) {
    // Nothing waits once the write in flight was dropped with its context.
    if (auto next = next_.lock()) next->done.push_back(std::move(done));
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->done.push_back(std::move(done));
  flush(std::move(batch));
}

void WriteFunnel::flush(std::shared_ptr<Batch> batch) {
  flushing_ = true;
  inflight_.swap(out_);
  out_.clear();
  iov_.clear();
  for (const auto& p : inflight_) {
    auto b = p.bytes();
    iov_.push_back(net::const_buffer(b.data(), b.size()));
  }
  auto next = std::make_shared<Batch>();
  next_ = next;
  net::async_write(s_, iov_,
                   [this, batch = std::move(batch), next = std::move(next)](boost::beast::error_code ec,
                                                                            std::size_t) mutable {
                     flushing_ = false;
                     // The shared frames are let go here: an idle follower
                     // of a busy session keeps none of them.
                     inflight_.clear();
                     iov_.clear();
                     if (inflight_.capacity() > kKeepPieces) {
                       std::vector<Piece>().swap(inflight_);
                       std::vector<net::const_buffer>().swap(iov_);
                     }
                     if (ec) {
                       // Nothing queued can be written any more.
                       failed_ = ec;
                       out_.clear();
                       for (auto& d : batch->done) d(ec);
                       for (auto& d : next->done) d(ec);
                       return;
                     }
                     // What was queued meanwhile goes out before anyone is
                     // told, so that whatever they queue next follows it.
                     if (!out_.empty() || !next->done.empty()) flush(std::move(next));
                     for (auto& d : batch->done) d(ec);
                   });
}

void teardown(boost::beast::role_type role, WriteFunnel& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer().socket(), ec);
}

}  // namespace kiv::api
