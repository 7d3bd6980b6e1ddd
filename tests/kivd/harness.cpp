/*
 * Runs a daemon in a throwaway directory tree and talks to it over HTTP and WebSocket. Sandbox
 * holds the paths, address and environment that the process helpers take, so it has to be set up
 * before a Daemon is built from it. A Daemon's stderr is drained by a thread into a buffer under a
 * mutex, and tests wait on that buffer for a line before they connect. The clients use plain
 * blocking sockets bounded by poll, and report failure through the returned value instead of
 * throwing it.
 */
#include "tests/kivd/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/raw_socket.h"

namespace kiv::testing {

Sandbox::Sandbox() {
  root = tmp.path;
  home = root / "home";
  data = root / "data";
  notes = root / "notes";
  fs::create_directories(home);
  fs::create_directories(root / "bin");
  // The login shell: a fixed PATH at once, without reading anyone's files.
  write_script(root / "shell.sh", "#!/bin/sh\n"
                                  "export PATH=" + (root / "bin").string() +
                                  ":/usr/bin:/bin\nexec /bin/sh \"$@\"\n");
  // Shell sessions: a program that outlives its session and the daemon (it
  // ignores the hang-up), recorded so the test can end it.
  write_script(root / "session.sh", "#!/bin/sh\n"
                                    "(trap '' HUP; exec sleep 300) </dev/null >/dev/null 2>&1 &\n"
                                    "echo $! > " + (root / "background.pid").string() +
                                    "\nexec /bin/sh \"$@\"\n");
  // Picked once and kept, so a second daemon started from the same sandbox listens on the same
  // address.
  addr = "127.0.0.1:" + std::to_string(free_port());
}

Sandbox::~Sandbox() {
  std::ifstream in(root / "background.pid");
  pid_t bg = 0;
  // The file is missing if no shell session ran, and then the extraction fails. The bound on bg
  // matters because kill treats 0 as the caller's own process group and negative numbers as groups
  // or every process, while 1 is init.
  if (in >> bg && bg > 1) ::kill(bg, SIGKILL);
}

// Call it before the daemon is spawned: env() adds the bus address only once keyring is set, and a
// running process keeps the environment it was given.
bool Sandbox::start_keyring() {
  keyring = std::make_unique<Keyring>();
  return keyring->ready;
}

// Strips trailing newlines because the token goes into an Authorization header line, which a
// newline would end early.
std::string token_of(const Sandbox& sb) {
  std::string t = read_file(sb.data / "daemon.token");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

std::vector<std::string> Sandbox::env() const {
  // Nothing of the test machine's own environment but the sanitizers' settings.
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "SHELL=" + (root / "shell.sh").string(),
                                  "KIV_SHELL=" + (root / "session.sh").string(),
                                  "PATH=/usr/bin:/bin",
                                  "USER=root", "LANG=C.UTF-8"};
  if (keyring) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + keyring->address);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

std::vector<std::string> Sandbox::dirs() const {
  return {"-addr", addr, "-data-dir", data.string(), "-notes-dir", notes.string()};
}

// A program that can't be run leaves code at its default in Ran and puts the error message in err,
// so print err when a check on code fails.
Ran run_with_env(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                 const std::string& dir) {
  base::RunSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  spec.env = std::move(env);
  spec.dir = dir;
  spec.timeout = 60s;
  Ran r;
  auto res = base::run(spec);
  if (!res) {
    r.err = res.error().message();
    return r;
  }
  r.code = res->code;
  r.out = res->out;
  r.err = res->err;
  return r;
}

Ran run_kivd(const Sandbox& sb, std::vector<std::string> args, std::string program) {
  return run_with_env(program.empty() ? std::string(KIVD_BIN) : program, std::move(args), sb.env(),
                      sb.home.string());
}

Daemon::Daemon(const Sandbox& sb, std::vector<std::string> args, std::string program) {
  int p[2];
  // Close-on-exec keeps the pipe out of other children. The parent also closes its own write end
  // after the spawn, or the reader would never see end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  base::SpawnSpec spec;
  spec.argv = {program.empty() ? std::string(KIVD_BIN) : program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = sb.env();
  spec.dir = sb.home.string();
  spec.stderr_fd = p[1];
  auto proc = base::spawn(spec);
  ::close(p[1]);
  if (!proc) {
    ::close(p[0]);
    err_ = proc.error().message();
    // With no reader thread to set it, this lets wait_for return at once instead of running to its
    // limit.
    eof_ = true;
    return;
  }
  proc_ = std::move(*proc);
  err_fd_ = p[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // Reads without the lock, so wait_for and err() can get at the buffer while the daemon is
      // silent.
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      err_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

// The order matters: killing the process lets the pipe reach end of file, which ends the reader,
// and the descriptor is closed only when the reader no longer uses it.
Daemon::~Daemon() {
  if (proc_ && !waited_) {
    proc_->signal(SIGKILL);
    proc_->wait();
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Searches everything printed since the start, so text that came before the call counts, as does
// text split over two reads. End of file wakes it early, hence the second search to tell a match
// from a daemon that exited.
bool Daemon::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
         err_.find(text) != std::string::npos;
}

std::string Daemon::err() {
  std::lock_guard lk(mu_);
  return err_;
}

void Daemon::signal(int sig) {
  if (proc_) proc_->signal(sig);
}

// Returns -2 if the daemon never started. Joining the reader means err() holds the complete output
// afterwards, and waited_ keeps the destructor from signalling a process already reaped.
int Daemon::wait() {
  if (!proc_) return -2;
  int code = proc_->wait();
  waited_ = true;
  if (reader_.joinable()) reader_.join();
  return code;
}

pid_t Daemon::pid() const { return proc_ ? proc_->pid() : -1; }

namespace {

int connect_to(const std::string& addr) {
  size_t colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Reads until the server closes the connection or stays silent for 30 seconds, so a request should
// ask for the close, as http() does. The body is whatever follows the first blank line, with any
// chunk framing left in.
HttpReply raw_http(const std::string& addr, const std::string& request) {
  HttpReply r;
  int fd = connect_to(addr);
  if (fd < 0) return r;
  send_all(fd, request);
  std::string in;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 201 Created" the code starts at offset 9, and atoi stops at the space after it. A
  // shorter reply leaves status at its default.
  if (in.size() > 12) r.status = std::atoi(in.c_str() + 9);
  size_t end = in.find("\r\n\r\n");
  if (end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

// An empty token leaves out the Authorization header, which gives an unauthenticated request.
HttpReply http(const std::string& addr, const std::string& method, const std::string& path,
               const std::string& token, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  req += "\r\n" + body;
  return raw_http(addr, req);
}

WsClient::WsClient(const std::string& addr) {
  fd_ = connect_to(addr);
  if (fd_ < 0) return;
  send_all(fd_, kiv::testing::ws_upgrade_request(addr));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  char c;
  // Takes one byte at a time so as to stop exactly at the blank line; a larger read could swallow
  // the first frame the server sends behind its headers.
  while (buf_.find("\r\n\r\n") == std::string::npos) {
    if (!read_exact(&c, 1, deadline)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    buf_ += c;
  }
  if (buf_.find(" 101 ") == std::string::npos) {
    ::close(fd_);
    fd_ = -1;
  }
  buf_.clear();
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

void WsClient::send(const base::json& msg) {
  send_all(fd_, kiv::testing::masked_text_frame(msg.dump()));
}

// The deadline is a fixed point in time, so several calls for one frame share a single limit
// however slowly the bytes arrive. False covers a timeout, an error and a closed connection alike.
bool WsClient::read_exact(char* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::read(fd_, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Opcode and payload are set only once the whole frame is in, so a failed read yields a default
// Frame. Fragments are not joined: each frame is returned by itself.
WsClient::Frame WsClient::read(std::chrono::milliseconds limit) {
  Frame f;
  if (fd_ < 0) return f;
  auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char h[2];
  if (!read_exact(reinterpret_cast<char*>(h), 2, deadline)) return f;
  uint64_t len = h[1] & 0x7f;
  // Lengths up to 125 sit in the second byte itself; 126 announces a 2-byte length and 127 an
  // 8-byte one, high byte first. Bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!read_exact(reinterpret_cast<char*>(ext), n, deadline)) return f;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  std::string payload(len, '\0');
  if (len && !read_exact(payload.data(), len, deadline)) return f;
  f.opcode = h[0] & 0x0f;
  f.payload = std::move(payload);
  if (f.opcode == 8) {  // answer the close handshake with the same code
    // A final close frame with the mask bit that clients must set, a payload length of 2 and the
    // four bytes of the mask key; the code follows.
    std::string reply = {static_cast<char>(0x88), static_cast<char>(0x80 | 2), 0, 0, 0, 0};
    reply += f.payload.substr(0, 2);
    send_all(fd_, reply);
  }
  return f;
}

// Drops text frames of other types, so wait for messages in the order they are sent. Any frame
// that isn't text, including the default one after a timeout or a lost connection, ends the loop;
// callers check for opcode 1.
WsClient::Frame WsClient::read_until(const std::string& type, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Frame f = read(left);
    if (f.opcode != 1) return f;
    auto v = base::parse_first_value(f.payload);
    if (v && v->is_object() && v->value("t", "") == type) return f;
  }
}

int WsClient::Frame::close_code() const {
  if (opcode != 8 || payload.size() < 2) return 0;
  // The code is big-endian: 0x03 0xE8 gives 1000. Without the casts a byte of 0x80 or more would
  // be negative where char is signed, and its sign bits would spoil the result.
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::string WsClient::Frame::close_reason() const {
  return opcode == 8 && payload.size() > 2 ? payload.substr(2) : "";
}

}  // namespace kiv::testing
