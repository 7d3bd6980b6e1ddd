// A plain loopback TCP connection for tests that must control every byte
// (malformed requests, several messages in one write, idle connections).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::testing {

// A connected loopback socket the caller owns, or -1.
inline int dial_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RawSocket {
 public:
  explicit RawSocket(uint16_t port) : fd_(dial_loopback(port)) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `until` appears in what was read, the peer closes, or the
  // deadline passes; everything read so far.
  std::string read(std::string_view until, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (until.empty() || got_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the peer has closed the connection (waits up to limit for it).
  bool closed_by_peer(std::chrono::milliseconds limit) {
    read("\x01\x02\x03never", limit);
    return closed_;
  }
  void clear() { got_.clear(); }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// Keeps n connections open to the server, each sending `first` (perhaps
// nothing) once and then nothing more, and opens a new one for each the
// server closes, until destroyed: what any local process can do.
class ConnectionLoop {
 public:
  ConnectionLoop(uint16_t port, std::string first, size_t n)
      : port_(port), first_(std::move(first)), n_(n), thread_([this] { run(); }) {}
  ~ConnectionLoop() {
    stop_ = true;
    thread_.join();
  }
  size_t opened() const { return opened_; }
  // Waits until at least n connections have been opened, or `limit` has
  // passed; whether they have.
  bool wait_opened(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    for (auto end = std::chrono::steady_clock::now() + limit; opened_ < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return opened_ >= n;
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      while (fds.size() < n_ && !stop_) {
        int fd = dial_loopback(port_);
        if (fd < 0) break;
        if (!first_.empty()) (void)::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
        fds.push_back(pollfd{fd, POLLIN, 0});
        ++opened_;
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (size_t i = 0; i < fds.size();) {
        char b[256];
        ssize_t got = fds[i].revents != 0 ? ::recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) : 1;
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        ++i;
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }

  uint16_t port_;
  std::string first_;
  size_t n_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

// A text frame as a client must send it: final, masked.
inline std::string masked_text_frame(std::string_view text) {
  std::string f;
  f += static_cast<char>(0x81);
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else if (text.size() <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>((text.size() >> 8) & 0xff);
    f += static_cast<char>(text.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(text.size()) >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

// The upgrade request of GET /v1/ws.
inline std::string ws_upgrade_request(std::string_view host) {
  return "GET /v1/ws HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace kiv::testing
