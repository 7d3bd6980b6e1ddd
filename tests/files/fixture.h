// Small trees and real git repositories in a temporary folder for the file
// browser's tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "files/files.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::files::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::read_file;
using kiv::testing::write_file;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // git sees neither the user's nor the machine's configuration, and
    // commits need no identity of their own.
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "t", 1);
    setenv("GIT_AUTHOR_EMAIL", "t@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "t", 1);
    setenv("GIT_COMMITTER_EMAIL", "t@example.com", 1);
    setenv("GIT_CEILING_DIRECTORIES", tmp.str().c_str(), 1);
    home = tmp.path / "home";
    other = tmp.path / "other";
    fs::create_directories(home);
    fs::create_directories(other);
  }

  // Runs a shell command line in dir; fails the test when it fails.
  static std::string sh(const fs::path& dir, const std::string& cmd) {
    base::RunSpec spec;
    spec.argv = {"/bin/sh", "-c", cmd};
    spec.env = base::environ_list();
    spec.dir = dir.string();
    spec.merge_stderr = true;
    auto r = base::run(spec);
    EXPECT_TRUE(r && r->ok()) << cmd << ": " << (r ? r->out : r.error().message());
    return r ? r->out : "";
  }

  static void git_init(const fs::path& dir) {
    fs::create_directories(dir);
    sh(dir, "git init -q -b main .");
  }

  static void commit_all(const fs::path& dir, const std::string& msg = "c") {
    sh(dir, "git add -A && git commit -q -m '" + msg + "'");
  }

  // A repository of one commit whose one file, a.txt, has changed since.
  static void repo_with_edit(const fs::path& dir) {
    git_init(dir);
    write_file(dir / "a.txt", "a\n");
    commit_all(dir);
    write_file(dir / "a.txt", "b\n");
  }

  Roots roots() const { return {home.string(), other.string()}; }

  kiv::testing::TempDir tmp{"kiv-files"};
  fs::path home, other;
};

}  // namespace kiv::files::testing
