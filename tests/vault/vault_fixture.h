// Shared fixture of the vault tests: a vault opened on a temporary notes
// folder that records its events, with the common temporary-folder and file
// helpers at hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "vault/vault.h"

using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notes = tmp.path / "notes";
    index = tmp.path / "index.db";
    open();
  }
  void TearDown() override {
    if (v) {
      EXPECT_TRUE(v->Close());
    }
  }
  void open() {
    auto r = kiv::vault::Vault::Open(notes.string(), index.string(), nullptr);
    ASSERT_TRUE(r) << r.error().message();
    v = std::move(*r);
    v->OnNote = [this](const kiv::vault::NoteEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  void reopen() {
    ASSERT_TRUE(v->Close());
    v.reset();
    open();
  }
  // Waits (up to a generous deadline) until at least n events have arrived.
  bool waitEvents(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  // Runs SQL on a second connection to the index, as another process would.
  void exec(const std::string& sql) {
    auto db = kiv::base::Db::open(index.string());
    ASSERT_TRUE(db);
    auto l = (*db)->lease();
    auto r = l.exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<kiv::vault::NoteEvent> takeEvents() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  TempDir tmp{"kivvault"};
  std::filesystem::path notes, index;
  std::unique_ptr<kiv::vault::Vault> v;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<kiv::vault::NoteEvent> events;
};
