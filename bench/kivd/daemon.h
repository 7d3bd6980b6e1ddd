// A kivd started the way a user starts it, for the benchmarks that measure
// the daemon as the system sees it: fresh home, data and notes folders under
// /tmp, a free loopback port, its own process, its memory read from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_socket.h"

namespace kiv::bench {

// A second kivd (another build) to measure beside this one, named by
// KIVD_OTHER; nullptr when unset.
inline const char* other_kivd() {
  const char* o = getenv("KIVD_OTHER");
  return o && *o ? o : nullptr;
}

class Kivd {
 public:
  // The folders; the daemon is not running yet, so data() may be seeded.
  Kivd() {
    char tmpl[] = "/tmp/kiv-kivd-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (auto d : {"home", "data", "notes"}) std::filesystem::create_directories(root_ / d);
  }
  Kivd(const Kivd&) = delete;
  Kivd& operator=(const Kivd&) = delete;
  ~Kivd() {
    stop();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path data() const { return root_ / "data"; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Starts bin and waits until GET /v1/health answers 200 (false when it
  // cannot start or does not answer within limit).
  bool start(const std::string& bin, std::chrono::seconds limit = std::chrono::seconds(20)) {
    port_ = static_cast<uint16_t>(testing::free_port());
    base::SpawnSpec spec;
    spec.argv = {bin, "-addr", "127.0.0.1:" + std::to_string(port_), "-data-dir", data().string(),
                 "-notes-dir", (root_ / "notes").string()};
    spec.env = {"HOME=" + (root_ / "home").string(), "SHELL=/bin/sh", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    spec.stderr_fd = devnull;
    auto child = base::spawn(spec);
    ::close(devnull);
    if (!child) return false;
    child_ = std::move(*child);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (healthy()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  void stop() {
    if (!child_) return;
    child_->signal_group(SIGTERM);
    child_->wait();
    child_.reset();
  }

  // A line of the daemon's /proc status ("VmRSS:", "VmHWM:", "RssAnon:") in MiB.
  double mib(std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
  }
  // Starts the peak ("VmHWM:") over at what the daemon holds now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(child_->pid()) + "/clear_refs") << "5"; }

  // One request with the daemon's token on a connection of its own; the
  // status line and headers, then the body, as read until the daemon closed.
  std::string request(std::string_view method, std::string_view path, std::string_view body = {}) const {
    testing::RawSocket s(port_);
    if (!s.ok()) return "";
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    if (!s.send(req) || !s.send(body)) return "";
    return s.read("", std::chrono::seconds(300));
  }

 private:
  bool healthy() {
    if (token_.empty()) {
      std::ifstream in(data() / "daemon.token");
      if (!(in >> token_)) return false;
    }
    return request("GET", "/v1/health").starts_with("HTTP/1.1 200");
  }

  std::filesystem::path root_;
  uint16_t port_ = 0;
  std::string token_;
  std::unique_ptr<base::Process> child_;
};

}  // namespace kiv::bench
