// Black-box harness: the built kivd in a sandbox of temporary folders (home,
// data, notes, a fake login shell), plain HTTP and a minimal WebSocket client
// over loopback sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/free_port.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace kiv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary root with home/, data/, notes/, a fake SHELL that captures a
// fixed environment at once, and a shell for sessions that leaves a program
// running in the background (its pid in background.pid).
struct Sandbox {
  Sandbox();
  ~Sandbox();
  TempDir tmp{"kivd-bb"};
  fs::path root, home, data, notes;
  std::string addr;  // 127.0.0.1 and a free port
  // A private session bus with an unlocked keyring, for daemons that keep
  // secrets; its address goes into env() once started.
  std::unique_ptr<Keyring> keyring;
  bool start_keyring();
  // Entries that env() adds after its own, as NAME=value.
  std::vector<std::string> extra_env;
  std::vector<std::string> env() const;
  // Flags that put everything into the sandbox.
  std::vector<std::string> dirs() const;
};

// The daemon's token as its file holds it, without the line end.
std::string token_of(const Sandbox& sb);

struct Ran {
  int code = -1;
  std::string out, err;
};
// Runs kivd (or the program given as argv[0] when `program` is set) to its
// end.
Ran run_kivd(const Sandbox& sb, std::vector<std::string> args, std::string program = "");
// Runs a program to its end with exactly this environment (and the
// sanitizers' settings), in folder `dir` when given.
Ran run_with_env(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                 const std::string& dir = "");

// A running daemon whose standard error is collected. With `program`, that
// program is started with args instead (a wrapper that starts kivd).
class Daemon {
 public:
  Daemon(const Sandbox& sb, std::vector<std::string> args, std::string program = "");
  ~Daemon();
  // Waits until the collected standard error holds text; false at the deadline.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s);
  std::string err();
  void signal(int sig);
  // Waits for the exit; the exit code (-1 after a signal).
  int wait();
  pid_t pid() const;

 private:
  std::unique_ptr<base::Process> proc_;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  bool waited_ = false;
};

struct HttpReply {
  int status = 0;
  std::string body;
};
// One request over a fresh connection; the request text is sent as given.
HttpReply raw_http(const std::string& addr, const std::string& request);
HttpReply http(const std::string& addr, const std::string& method, const std::string& path,
               const std::string& token, const std::string& body = "");

// A WebSocket client just big enough for the daemon's protocol.
class WsClient {
 public:
  explicit WsClient(const std::string& addr);
  ~WsClient();
  bool ok() const { return fd_ >= 0; }
  void send(const base::json& msg);
  struct Frame {
    int opcode = -1;  // 1 text, 8 close; -1 when nothing came in time
    std::string payload;
    int close_code() const;
    std::string close_reason() const;
  };
  Frame read(std::chrono::milliseconds limit = 30s);
  // Reads text frames until one whose "t" is `type`; the close or time-out
  // frame otherwise.
  Frame read_until(const std::string& type, std::chrono::milliseconds limit = 30s);

 private:
  bool read_exact(char* p, size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

}  // namespace kiv::testing
