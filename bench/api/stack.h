// The daemon's API stack for the API benchmarks: an event log, a session
// manager, a notes vault and the server on 127.0.0.1, in a directory of
// their own under /tmp, torn down in the order the daemon tears them down.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/server.h"
#include "eventlog/log.h"
#include "session/session.h"
#include "vault/vault.h"

namespace kiv::bench {

// The process's resident memory now ("VmRSS:") or at its peak since the
// last reset ("VmHWM:"), in MiB.
inline double rss_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return 0;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ApiStack {
  std::filesystem::path root;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<session::Manager> mgr;
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<api::Server> server;
  uint16_t port = 0;

  // The directory and the event log: what is stored in it now, the manager
  // finds when it starts.
  explicit ApiStack(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    root = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "data");
    log = std::move(*eventlog::Log::Open((root / "data/events.db").string()));
  }
  // The manager, the vault and the server, not yet listening.
  void start(const std::string& token) {
    mgr = std::move(*session::NewManager(*log, (root / "data").string()));
    vault = std::move(*vault::Vault::Open((root / "notes").string(), (root / "data/index.db").string(), nullptr));
    server = std::move(*api::Server::New(*mgr, *vault, token));
  }
  void listen() { port = *server->Listen("127.0.0.1:0"); }
  // The server first, before what it serves.
  void stop_server() {
    if (!server) return;
    std::ignore = server->Shutdown(std::chrono::seconds(5));
    server->CloseAll();
    server.reset();
  }
  ~ApiStack() {
    stop_server();
    std::ignore = vault->Close();
    vault.reset();
    mgr.reset();
    std::ignore = log->Close();
    std::filesystem::remove_all(root);
  }
};

}  // namespace kiv::bench
