// A vault over a fresh temporary notes folder and index, with every OnNote
// event recorded, for tests that need real files and a real index.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "vault/vault.h"

namespace kiv::vault {

class TempVault : public ::testing::Test {
 protected:
  void SetUp() override {
    notes = tmp + "/notes";
    auto v = Vault::Open(notes, tmp + "/index.db", nullptr);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    vault->OnNote = [this](const NoteEvent& e) { events.push_back(e); };
  }

  void TearDown() override {
    if (vault) (void)vault->Close();
    vault.reset();
  }

  // Creates a note through the vault (indexed at once), then forgets the
  // events that made it.
  void put(const std::string& path, const std::string& content) {
    auto n = vault->Save(path, content, "");
    ASSERT_TRUE(n) << path << ": " << n.error().message();
    events.clear();
  }

  std::string file(const std::string& path) const { return kiv::testing::read_file(notes + "/" + path); }
  bool exists(const std::string& path) const {
    struct stat st;
    return ::lstat((notes + "/" + path).c_str(), &st) == 0;
  }
  // Writes a file behind the vault's back.
  void writeRaw(const std::string& path, const std::string& content) const {
    kiv::testing::write_file(notes + "/" + path, content);
  }
  // Sets a file's modification time (Unix ms).
  void touch(const std::string& path, int64_t ms) const {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(utimensat(AT_FDCWD, (notes + "/" + path).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  kiv::testing::TempDir dir{"kiv-vault"};
  std::string tmp = dir.str();
  std::string notes;
  std::unique_ptr<Vault> vault;
  std::vector<NoteEvent> events;
};

inline std::string describe(const std::vector<NoteEvent>& events) {
  std::string out;
  for (auto& e : events) out += e.Change + " " + e.Path + (e.From.empty() ? "" : " from " + e.From) + "\n";
  return out;
}

}  // namespace kiv::vault
