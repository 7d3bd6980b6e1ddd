// The API server on a real session manager and vault in a temporary folder,
// listening on a free loopback port.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/json.h"
#include "client.h"
#include "eventlog/log.h"
#include "base/id.h"
#include "session/output.h"
#include "session/session.h"
#include "vault/vault.h"

namespace kiv::api::testing_api {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apitest::HttpReq;
using apitest::WsClient;

inline const std::string kToken = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    data = root / "data";
    home = root / "home";
    notes = root / "notes";
    fs::create_directories(data);
    fs::create_directories(home);
    // Shell sessions run /bin/sh; nothing of the user's own starts.
    setenv("KIV_SHELL", "/bin/sh", 1);
    setenv("HOME", home.c_str(), 1);
    auto l = eventlog::Log::Open((data / "events.db").string());
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
  }

  // Builds the manager (replaying whatever the test put into the log), the
  // vault and the server, and starts listening.
  void start() {
    auto mm = session::NewManager(*log, data.string());
    ASSERT_TRUE(mm) << mm.error().message();
    mgr = std::move(*mm);
    mgr->BaseEnv = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C"};
    mgr->LoginPath = "/usr/bin:/bin";
    auto v = vault::Vault::Open(notes.string(), (data / "index.db").string(), ocr);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    auto s = Server::New(*mgr, *vault, kToken);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // With an engine the vault's background work runs, as in the daemon.
    if (ocr) vault->Start();
    if (before_listen) before_listen(*server);
    auto p = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }

  void TearDown() override {
    // Sessions report their end through the server's hooks: let them finish
    // while it is there.
    if (mgr) {
      for (auto& i : mgr->List()) {
        auto s = mgr->Get(i.ID);
        if (!s) continue;
        if ((*s)->Info().Status == session::kRunning) std::ignore = (*s)->Kill();
        if ((*s)->done) {
          EXPECT_TRUE((*s)->ended->wait_for(30s)) << "session " << i.ID;
        }
      }
    }
    if (server) {
      EXPECT_TRUE(server->Shutdown(5s));
      server->CloseAll();
      server.reset();
    }
    if (vault) std::ignore = vault->Close();
    vault.reset();
    mgr.reset();
    if (log) std::ignore = log->Close();
    log.reset();
    fs::remove_all(root);
  }

  apitest::HttpReply call(std::string method, std::string target, std::string body = "") {
    auto r = apitest::send(port, std::move(method), std::move(target), std::move(body), kToken);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : apitest::HttpReply{};
  }

  std::unique_ptr<WsClient> joined(const std::string& client_id) {
    auto c = WsClient::connect(port);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    auto w = (*c)->hello(kToken, client_id);
    EXPECT_TRUE(w) << w.error().message();
    if (!w || (*w)["t"] != "welcome") return nullptr;
    return std::move(*c);
  }

  static std::string msg(base::json m) { return base::dump(m); }

  // Waits, with a deadline, until cond holds.
  template <class F>
  static bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  // Runs once the server exists and before it serves (routes added late).
  std::function<void(Server&)> before_listen;
  fs::path root, data, home, notes;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<session::Manager> mgr;
  std::shared_ptr<vault::OCR> ocr;  // set before start()
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

// "<code> <message>" of an error reply.
inline std::string error_of(const apitest::HttpReply& r) {
  return r.json()["error"]["code"].get<std::string>() + " " + r.json()["error"]["message"].get<std::string>();
}

}  // namespace kiv::api::testing_api
