// The scan: outside changes reach the index and are reported once.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "vault/vault.h"
#include "vault_fixture.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

using VaultScan = VaultTest;

std::vector<std::string> paths(const std::vector<vault::NoteEvent>& ev, std::string_view change) {
  std::vector<std::string> out;
  for (auto& e : ev)
    if (e.Change == change) out.push_back(e.Path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VaultScan, OwnWritesAreNotReportedAgain) {
  ASSERT_TRUE(v->Save("a.md", "a", ""));
  ASSERT_TRUE(v->Save("dir/b.md", "b", ""));
  takeEvents();
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(VaultScan, OutsideChangesReportedOnce) {
  auto a = v->Save("a.md", "first", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(v->Save("gone.md", "g", ""));
  ASSERT_TRUE(v->Save("old/place.md", "moving", ""));
  takeEvents();

  write_file(notes / "a.md", "second, longer");
  write_file(notes / "new.md", "brand new");
  fs::remove(notes / "gone.md");
  fs::create_directories(notes / "elsewhere");
  fs::rename(notes / "old" / "place.md", notes / "elsewhere" / "place.md");

  ASSERT_TRUE(v->Scan());
  auto ev = takeEvents();
  EXPECT_EQ(paths(ev, "saved"), (std::vector<std::string>{"a.md", "elsewhere/place.md", "new.md"}));
  EXPECT_EQ(paths(ev, "deleted"), (std::vector<std::string>{"gone.md", "old/place.md"}));
  EXPECT_TRUE(paths(ev, "moved").empty());
  for (auto& e : ev) {
    std::string want = e.Change == "saved" ? vault::etag(read_file(notes / e.Path)) : "";
    EXPECT_EQ(e.Etag, want) << e.Path;
  }

  // The index followed: the next pass is quiet and the note reads the new text.
  ASSERT_TRUE(v->Scan());
  EXPECT_TRUE(takeEvents().empty());
  auto n = v->Note("a.md");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Content, "second, longer");
}

TEST_F(VaultScan, ModificationTimeAloneReindexes) {
  ASSERT_TRUE(v->Save("t.md", "same", ""));
  takeEvents();
  struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (notes / "t.md").c_str(), ts, 0), 0);
  ASSERT_TRUE(v->Scan());
  auto ev = takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Change, "saved");
  EXPECT_EQ(ev[0].Etag, vault::etag("same"));
}

// Only regular ".md" files outside dot-named entries are notes; a link named
// like a note counts when it leads to a regular file inside the folder.
TEST_F(VaultScan, WhichFilesAreNotes) {
  write_file(tmp.path / "outside.md", "outside");
  write_file(notes / "real.md", "r");
  write_file(notes / "UPPER.MD", "u");
  write_file(notes / ".hidden.md", "h");
  write_file(notes / "a" / ".cache" / "deep" / "x.md", "x");
  write_file(notes / ".trash" / "t.md", "t");
  write_file(notes / "sub" / "inner.md", "i");
  write_file(notes / "sub" / "notes.txt", "n");
  fs::create_symlink("real.md", notes / "alias.md");
  fs::create_symlink((tmp.path / "outside.md").string(), notes / "escape.md");
  fs::create_symlink("nothing.md", notes / "dangling.md");
  fs::create_symlink("sub", notes / "sublink");
  fs::create_directories(notes / "folder.md");
  ASSERT_EQ(::mkfifo((notes / "pipe.md").c_str(), 0644), 0);

  ASSERT_TRUE(v->Scan());
  EXPECT_EQ(paths(takeEvents(), "saved"), (std::vector<std::string>{"alias.md", "real.md", "sub/inner.md"}));
}

// The scanner task makes its first pass as soon as it starts.
TEST_F(VaultScan, ScannerRunsFromStartToClose) {
  write_file(notes / "before.md", "b");
  v->Start();
  ASSERT_TRUE(waitEvents(1));
  ASSERT_TRUE(v->Close());
  v.reset();
  auto ev = takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Path, "before.md");
  open();
}

TEST_F(VaultScan, StartInitialisesGitOnce) {
  v->Start();
  ASSERT_TRUE(v->Close());
  v.reset();
  EXPECT_TRUE(fs::is_directory(notes / ".git"));

  // A .git file (a worktree's pointer) is left alone.
  TempDir other;
  write_file(other.path / "notes" / ".git", "gitdir: elsewhere\n");
  auto r = vault::Vault::Open((other.path / "notes").string(), (other.path / "index.db").string(), nullptr);
  ASSERT_TRUE(r);
  (*r)->Start();
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(read_file(other.path / "notes" / ".git"), "gitdir: elsewhere\n");
  open();
}

}  // namespace
