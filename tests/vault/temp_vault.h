// A vault over a fresh temporary notes folder and index, with every OnNote
// event recorded, for tests that need real files and a real index.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vault/vault.h"

namespace kiv::vault {

class TempVault : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    notes = tmp + "/notes";
    auto v = Vault::Open(notes, tmp + "/index.db", nullptr);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    vault->OnNote = [this](const NoteEvent& e) { events.push_back(e); };
  }

  void TearDown() override {
    if (vault) (void)vault->Close();
    vault.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }

  // Creates a note through the vault (indexed at once), then forgets the
  // events that made it.
  void put(const std::string& path, const std::string& content) {
    auto n = vault->Save(path, content, "");
    ASSERT_TRUE(n) << path << ": " << n.error().message();
    events.clear();
  }

  std::string file(const std::string& path) const {
    std::ifstream in(notes + "/" + path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& path) const {
    struct stat st;
    return ::lstat((notes + "/" + path).c_str(), &st) == 0;
  }
  // Writes a file behind the vault's back.
  void writeRaw(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(notes + "/" + path).parent_path());
    std::ofstream(notes + "/" + path, std::ios::binary) << content;
  }
  // Sets a file's modification time (Unix ms).
  void touch(const std::string& path, int64_t ms) const {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(utimensat(AT_FDCWD, (notes + "/" + path).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  std::string tmp;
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
