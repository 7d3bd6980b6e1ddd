#include "cmd/kivd/shim.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/utf8.h"
#include "mcp/address.h"
#include "mcp/client.h"

namespace kiv::cmd {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The daemon's HTTP API over a plain loopback socket. The shim runs once per
// tmux command of an agent team, and a curl handle (with the libraries it
// loads) would cost more than the round trip itself; this speaks just the
// one request the shim sends, with the same checks and the same errors as
// the daemon's client.
constexpr auto kForwardTimeout = std::chrono::seconds(30);
constexpr size_t kReplyLimit = 16 << 20;
constexpr size_t kErrorBodyLimit = 65536;

using Clock = std::chrono::steady_clock;

base::Error unreachable(const std::string& addr, std::string_view detail) {
  return base::Error(mcp::ErrNoDaemon, fmt::format("{} at {}: {}", mcp::ErrNoDaemon.text, addr, detail));
}

// Waits for the descriptor until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return true;
  }
}

// Connects to the first address of host:port that answers.
base::Result<int> dial(const std::string& addr, Clock::time_point deadline) {
  auto hp = mcp::split_host_port(addr);
  if (!hp) return std::unexpected(hp.error());
  if (!mcp::is_loopback_host(hp->host))
    return base::fail_plain(fmt::format("refusing to send the daemon token to non-loopback address {:?}", addr));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535)
    return base::fail_plain(fmt::format("address {}: invalid port {:?}", addr, hp->port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list); rc != 0)
    return std::unexpected(unreachable(addr, ::gai_strerror(rc)));
  std::string why = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      why = base::errno_text(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (wait_fd(fd, POLLOUT, deadline)) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    why = base::errno_text(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return std::unexpected(unreachable(addr, why));
}

// Where the reply's body begins and how long it is, once its head is read;
// the body's end is known from Content-Length or the last chunk, else from
// the peer closing.
struct ReplyHead {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  size_t body_at = 0;
  std::optional<size_t> length;
  bool chunked = false;
};

std::optional<ReplyHead> read_head(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  ReplyHead h;
  h.body_at = end + 4;
  std::string_view head = raw.substr(0, end);
  size_t eol = std::min(head.find("\r\n"), head.size());
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 404 Not Found"
  size_t sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos) return ReplyHead{};
  h.status_text = std::string(base::trim(line.substr(sp + 1)));
  auto code = h.status_text.substr(0, 3);
  if (code.size() != 3 || std::from_chars(code.data(), code.data() + 3, h.status).ec != std::errc()) return ReplyHead{};
  for (size_t at = eol; at < head.size();) {
    size_t next = std::min(head.find("\r\n", at + 2), head.size());
    std::string_view field = head.substr(at + 2, next - at - 2);
    at = next;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::ascii_lower(field.substr(0, colon));
    std::string_view value = base::trim(field.substr(colon + 1));
    if (name == "content-length") {
      size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) h.length = n;
    } else if (name == "transfer-encoding") {
      h.chunked = base::ascii_lower(value).find("chunked") != std::string::npos;
    }
  }
  return h;
}

// The body of a chunked reply, decoded as its bytes arrive: each call goes
// on where the one before stopped.
class Unchunker {
 public:
  enum class State { More, Done, Malformed };

  // raw: the body's bytes so far, those of the previous calls included.
  State feed(std::string_view raw) {
    while (state_ == State::More) {
      size_t eol = raw.find("\r\n", at_);
      if (eol == std::string_view::npos) {
        // A size line is a few hex digits and perhaps an extension, never
        // a whole buffer.
        if (raw.size() - at_ > kSizeLineMax) state_ = State::Malformed;
        break;
      }
      std::string_view size = raw.substr(at_, eol - at_);
      size = base::trim(size.substr(0, size.find(';')));
      size_t n = 0;
      auto r = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || r.ec != std::errc() || r.ptr != size.data() + size.size()) {
        state_ = State::Malformed;
        break;
      }
      if (n == 0) {
        state_ = State::Done;
        break;
      }
      const size_t data = eol + 2;
      if (raw.size() - data < n || raw.size() - data - n < 2) break;  // the chunk is not all in yet
      if (raw.substr(data + n, 2) != "\r\n") {
        state_ = State::Malformed;
        break;
      }
      body_.append(raw.substr(data, n));
      at_ = data + n + 2;
    }
    return state_;
  }
  State state() const { return state_; }
  std::string& body() { return body_; }

 private:
  static constexpr size_t kSizeLineMax = 1024;
  size_t at_ = 0;  // the next size line
  std::string body_;
  State state_ = State::More;
};

// POSTs the JSON body and decodes a 2xx reply into `reply`; an error status
// gives the API's own message, as the daemon's client reports it.
base::Status post(const std::string& addr, const std::string& token_file, const std::string& path,
                  const base::json& body, base::json& reply) {
  auto raw_token = base::read_file(token_file);
  if (!raw_token)
    return std::unexpected(base::Error(mcp::ErrNoDaemon, fmt::format("{}: no token at {} ({})", mcp::ErrNoDaemon.text,
                                                                      token_file, raw_token.error().message())));
  // The path goes into the request line: nothing may end it early.
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return base::fail_plain(fmt::format("invalid request path {:?}", path));
  const auto deadline = Clock::now() + kForwardTimeout;
  auto dialed = dial(addr, deadline);
  if (!dialed) return std::unexpected(dialed.error());
  base::Fd sock(*dialed);

  const std::string payload = base::dump(body);
  std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      path, addr, base::trim(*raw_token), payload.size());
  req += payload;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(sock.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_fd(sock.get(), POLLOUT, deadline)) return std::unexpected(unreachable(addr, "timed out sending"));
    } else {
      return std::unexpected(unreachable(addr, base::errno_text(errno)));
    }
  }

  std::string raw;
  std::optional<ReplyHead> head;
  Unchunker chunks;
  char buf[16384];
  for (;;) {
    if (head && head->length && raw.size() - head->body_at >= *head->length) break;
    if (head && head->chunked && chunks.feed(std::string_view(raw).substr(head->body_at)) != Unchunker::State::More)
      break;
    const size_t limit = head && (head->status < 200 || head->status > 299) ? kErrorBodyLimit : kReplyLimit;
    if (head && raw.size() - head->body_at >= limit) break;
    if (!wait_fd(sock.get(), POLLIN, deadline)) return std::unexpected(unreachable(addr, "timed out waiting for the reply"));
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(unreachable(addr, base::errno_text(errno)));
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (!head) {
      head = read_head(raw);
      if (!head && raw.size() > kErrorBodyLimit) return std::unexpected(unreachable(addr, "reply head too large"));
    }
  }
  if (!head || head->status == 0) return std::unexpected(unreachable(addr, "no HTTP reply"));
  std::string text;
  const bool ok = head->status >= 200 && head->status <= 299;
  if (head->chunked) {
    // A reply garbled or cut short is never taken for what was read of it;
    // an error reply cut at its limit still has its status to tell.
    if (chunks.state() == Unchunker::State::Malformed)
      return std::unexpected(unreachable(addr, "malformed chunk in the reply"));
    if (chunks.state() == Unchunker::State::Done) text = std::move(chunks.body());
    else if (ok) return std::unexpected(unreachable(addr, "incomplete chunked reply"));
  } else {
    text = raw.substr(head->body_at);
    if (head->length && text.size() > *head->length) text.resize(*head->length);
  }

  if (ok) {
    if (head->status == 204) return {};
    auto v = base::parse_first_value(text);
    if (!v) return std::unexpected(v.error());
    reply = std::move(*v);
    return {};
  }
  std::string message;
  if (auto v = base::parse_first_value(text)) {
    if (const base::json* err = base::find_ci(*v, "error"); err && err->is_object())
      message = base::get_string(*err, "message").value_or("");
  }
  if (message.empty()) message = head->status_text;
  return std::unexpected(base::Error(mcp::ErrAPI, message));
}

// Sends the command to the daemon that runs the agent team.
int forward(const std::vector<std::string>& args, const std::string& team) {
  std::string data_dir = env_or_empty("KIV_DATA_DIR");
  if (!data_dir.empty() && data_dir.back() != '/') data_dir += '/';
  base::json body = {{"pane", env_or_empty("TMUX_PANE")},
                     {"argv", std::vector<std::string>(args.begin() + 2, args.end())}};
  base::json reply;
  auto st = post(env_or_empty("KIV_ADDR"), data_dir + "daemon.token", "/v1/sessions/" + team + "/tmux", body, reply);
  if (!st) {
    say(fmt::format("tmux: {}\n", st.error().message()));
    return 1;
  }
  auto out = reply.find("stdout");
  if (!reply.is_object() || out == reply.end() || !out->is_string()) {
    say("tmux: the daemon's reply has no stdout text\n");
    return 1;
  }
  const auto& text = out->get_ref<const std::string&>();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Replaces this process by the first real tmux on PATH. Passes over the
// team's own folder and any file that is this very program, so an odd PATH
// can never make the shim start itself again and again.
int exec_real(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (auto& e : base::environ_list()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name != "TMUX" && name != "TMUX_PANE") env.push_back(e);
  }
  const std::string data_dir = env_or_empty("KIV_DATA_DIR");
  const std::string own_bin = data_dir.empty() ? "" : base::clean_path(data_dir + "/teams-bin");
  struct stat self{};
  const bool know_self = ::stat("/proc/self/exe", &self) == 0;

  std::vector<std::string> dirs;
  const std::string path = env_or_empty("PATH");
  for (size_t start = 0; start < path.size();) {
    size_t colon = std::min(path.find(':', start), path.size());
    dirs.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  for (const auto& dir : dirs) {
    if (dir.empty() || dir[0] != '/') continue;
    if (!own_bin.empty() && base::clean_path(dir) == own_bin) continue;
    std::string cand = dir + "/tmux";
    struct stat st{};
    if (::stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (know_self && st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;

    std::vector<std::string> argv{"tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execve(cand.c_str(), cargv.data(), cenv.data());
    say(fmt::format("tmux: exec {}: {}\n", cand, base::errno_text(errno)));
    return 126;
  }
  say("tmux: not installed (this session's tmux only serves its Claude agent team)\n");
  return 127;
}

}  // namespace

int tmux_shim(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-V") {
    std::fputs("tmux 3.4\n", stdout);
    return 0;
  }
  // TMUX is "<socket>,<pid>,<session>"; only the socket part names the team.
  std::string tmux = env_or_empty("TMUX");
  std::string socket = tmux.substr(0, tmux.find(','));
  std::string team = env_or_empty("KIV_TEAM");
  // Both must be set: an unset TMUX would otherwise match `-S ""` and send
  // the command to a route without a session id.
  if (!socket.empty() && !team.empty() && args.size() >= 3 && args[0] == "-S" && args[1] == socket)
    return forward(args, team);
  return exec_real(args);
}

}  // namespace kiv::cmd
