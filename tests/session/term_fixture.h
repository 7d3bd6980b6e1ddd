// What the terminal-session tests share: a manager on a temporary data
// directory, programs started on real terminals, and a follower that reads a
// session's events the way the API's event pump does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/id.h"
#include "base/json.h"
#include "base/utf8.h"
#include "eventlog/log.h"
#include "session/output.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::session::testing_term {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using kiv::testing::read_file;
using kiv::testing::write_file;
using kiv::testing::write_script;

// The bytes of a "pty.output" event.
inline std::string outputData(const eventlog::Event& e) {
  auto j = base::parse_json(e.Payload);
  if (!j) return "";
  std::string out;
  EXPECT_TRUE(base::base64_decode(j->value("data", ""), out));
  return out;
}

class TermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    data = root / "data";
    home = root / "home";
    bin = root / "bin";
    fs::create_directories(data);
    fs::create_directories(home);
    fs::create_directories(bin);
    // Shell sessions run this shell; nothing of the user's own starts.
    setenv("KIV_SHELL", "/bin/sh", 1);
    auto l = eventlog::Log::Open((data / "events.db").string());
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
    auto mm = NewManager(*log, data.string());
    ASSERT_TRUE(mm) << mm.error().message();
    m = std::move(*mm);
    m->BaseEnv = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin", "LANG=C"};
    m->LoginPath = bin.string() + ":/usr/bin:/bin";
  }

  void TearDown() override {
    // Sessions' tasks use the manager until their waiter has finished.
    for (auto& i : m ? m->List() : std::vector<Info>{}) {
      auto s = m->Get(i.ID);
      if (!s) continue;
      if ((*s)->Info().Status == kRunning) std::ignore = (*s)->Kill();
      if (auto ended = (*s)->Ended()) {
        EXPECT_TRUE(ended->wait_for(30s)) << "session " << i.ID << " never ended";
      }
    }
    m.reset();
    if (log) std::ignore = log->Close();
    log.reset();
  }

  // A session running `sh -c script` in folder (the root when empty).
  base::Result<Info> startScript(const std::string& script, CreateReq req = {}) {
    req.Provider = "shell";
    if (req.Cwd.empty()) req.Cwd = root.string();
    req.argv = {"/bin/sh", "-c", script};
    return m->Create(req);
  }

  std::shared_ptr<Session> get(const std::string& id) {
    auto s = m->Get(id);
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }

  std::vector<eventlog::Event> events(const std::string& id) {
    auto r = log->Since(id, 0, 1 << 30);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<eventlog::Event>{};
  }

  std::vector<std::string> types(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : events(id)) out.push_back(e.Type);
    return out;
  }

  // Waits until the session's process has ended, its end is recorded and
  // its tasks are through with the manager.
  void waitDone(const std::string& id) {
    auto s = get(id);
    ASSERT_TRUE(s && s->Ended());
    ASSERT_TRUE(s->Ended()->wait_for(30s)) << "session " << id << " did not end";
  }

  // Follows the session as a client does (subscribe, then read pages of 500
  // after the last seen number) until pred holds for its output or the
  // session has ended. Every event read is appended to seen.
  template <class Pred>
  std::string follow(const std::string& id, Pred pred, std::vector<eventlog::Event>* seen = nullptr,
                     int64_t after = 0, std::chrono::seconds limit = 30s) {
    auto s = get(id);
    if (!s) return "";
    auto sub = s->Subscribe();
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool ended = false;
      for (;;) {
        auto page = s->Events(after, 500);
        if (!page) {
          ADD_FAILURE() << page.error().message();
          sub.cancel();
          return out;
        }
        for (auto& e : *page) {
          after = e.Seq;
          if (e.Type == "pty.output") out += outputData(e);
          if (e.Type == "session.exited") ended = true;
          if (seen) seen->push_back(e);
        }
        if (page->size() < 500) break;
      }
      if (ended || pred(out)) break;
      if (!sub.wake->wait_until(deadline)) {
        ADD_FAILURE() << "timed out following " << id << "; output so far: " << out;
        break;
      }
    }
    sub.cancel();
    return out;
  }

  std::string followUntil(const std::string& id, std::string_view needle) {
    return follow(id, [&](const std::string& o) { return o.find(needle) != std::string::npos; });
  }
  std::string followToEnd(const std::string& id, std::vector<eventlog::Event>* seen = nullptr) {
    return follow(id, [](const std::string&) { return false; }, seen);
  }

  kiv::testing::TempDir tmp{"kiv-term"};
  fs::path root, data, home, bin;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<Manager> m;
};

}  // namespace kiv::session::testing_term
