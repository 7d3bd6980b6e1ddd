// A one-thread HTTP/1.1 server on 127.0.0.1 for client tests: it records each
// request and answers with the reply the test set, then closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

struct Recorded {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  std::string method() const { return request_line.substr(0, request_line.find(' ')); }
  // The request target as sent: path and query.
  std::string target() const {
    size_t a = request_line.find(' ');
    size_t b = request_line.rfind(' ');
    return a == std::string::npos || b <= a ? "" : request_line.substr(a + 1, b - a - 1);
  }
  std::string path() const { return target().substr(0, target().find('?')); }
  // The raw query after '?', "" when there is none.
  std::string query() const {
    std::string t = target();
    size_t q = t.find('?');
    return q == std::string::npos ? "" : t.substr(q + 1);
  }
};

class FakeHTTP {
 public:
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;
  FakeHTTP() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeHTTP() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  // Serve each connection on a thread of its own (set before the first
  // request), so that slow answers overlap.
  void concurrent(bool on) { concurrent_ = on; }
  // Waits this long before sending each answer, outside the lock, as a slow
  // service would.
  void delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The whole reply, status line included. Empty: accept and never answer.
  void reply(std::string raw) {
    std::lock_guard lk(mu_);
    reply_ = std::move(raw);
  }
  // Answers each request by what it asked; overrides `reply`.
  void handler(std::function<std::string(const Recorded&)> h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (concurrent_) {
        conns_.emplace_back([this, c] {
          serve(c);
          ::close(c);
        });
        continue;
      }
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Recorded r;
    std::string head = in.substr(0, head_end);
    size_t pos = head.find("\r\n");
    r.request_line = head.substr(0, pos);
    size_t content_length = 0;
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                       : next - pos - 2);
      size_t colon = line.find(':');
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      for (auto& ch : k) ch = static_cast<char>(tolower(ch));
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      if (k == "content-length") content_length = std::stoul(v);
      r.headers.emplace_back(k, v);
      pos = next;
    }
    r.body = in.substr(head_end + 4);
    while (r.body.size() < content_length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    std::function<std::string(const Recorded&)> h;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(r);
      h = handler_;
      out = reply_;
    }
    // Outside the lock: a handler may hold its answer back while other
    // connections are served.
    if (h) out = h(r);
    if (long ms = delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (out.empty()) {  // hold the connection until the client gives up
      while (::read(c, buf, sizeof buf) > 0) {
      }
      return;
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> concurrent_{false};
  std::atomic<long> delay_ms_{0};
  std::vector<std::thread> conns_;  // only touched by the accepting thread and the destructor
  std::thread thread_;
  std::mutex mu_;
  std::string reply_ = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  std::function<std::string(const Recorded&)> handler_;
  std::vector<Recorded> seen_;
};

inline std::string http_reply(int status, std::string_view reason, std::string_view content_type,
                              std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

// A form body or a query decoded ("+" is a blank); the last value of a key
// wins.
inline std::map<std::string, std::string> form_values(std::string_view text) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  auto decode = [&](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') out += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else out += s[i];
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

}  // namespace kiv::testing
