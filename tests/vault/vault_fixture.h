// Shared helpers of the vault tests: a temporary folder, small file helpers
// and a vault opened on a temporary notes folder that records its events.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault/vault.h"

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivvault.XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notes = tmp.path() / "notes";
    index = tmp.path() / "index.db";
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
  std::vector<kiv::vault::NoteEvent> takeEvents() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  TempDir tmp;
  std::filesystem::path notes, index;
  std::unique_ptr<kiv::vault::Vault> v;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<kiv::vault::NoteEvent> events;
};
