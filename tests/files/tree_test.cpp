#include <fmt/format.h>

#include "files/detail.h"
#include "fixture.h"

namespace kiv::files::testing {
namespace {

std::vector<std::string> paths(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& e : t.Entries) out.push_back(e.Path + (e.Dir ? "/" : ""));
  return out;
}

TEST_F(FilesTest, ListRepositoryCapsAtTheLimit) {
  fs::path repo = home / "big";
  git_init(repo);
  sh(repo, "for d in 0 1 2 3 4 5; do mkdir d$d; (cd d$d && seq -f 'f%04g' 1000 | xargs touch); done");
  auto t = ListTree(repo.string() + "/", roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Root, repo.string());
  EXPECT_TRUE(t->Truncated);
  ASSERT_EQ(t->Entries.size(), kMaxEntries);
  // 6 folders and 6000 files sorted: d0, its 1000 files, d1, …
  EXPECT_EQ(t->Entries[0].Path, "d0");
  EXPECT_TRUE(t->Entries[0].Dir);
  EXPECT_EQ(t->Entries[1].Path, "d0/f0001");
  EXPECT_FALSE(t->Entries[1].Dir);
  EXPECT_EQ(t->Entries[1001].Path, "d1");
  EXPECT_EQ(t->Entries.back().Path, "d4/f0995");
  EXPECT_TRUE(std::is_sorted(t->Entries.begin(), t->Entries.end(),
                             [](const Entry& a, const Entry& b) { return a.Path < b.Path; }));
}

TEST_F(FilesTest, ListRepositoryAsGitSeesIt) {
  fs::path repo = home / "repo";
  git_init(repo);
  write_file(repo / ".gitignore", "build/\n");
  write_file(repo / "src/deep/main.c", "int main;");
  write_file(repo / "gone.txt", "g");
  fs::create_directory_symlink("src", repo / "ln");
  commit_all(repo);
  fs::remove(repo / "gone.txt");
  write_file(repo / "build/out.o", "o");
  write_file(repo / "new.txt", "n");
  auto t = ListTree(repo.string(), roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->Truncated);
  EXPECT_EQ(paths(*t), (std::vector<std::string>{".gitignore", "ln", "new.txt", "src/", "src/deep/", "src/deep/main.c"}));
}

// Git lists an unmerged file once per side of the conflict, and a tracked
// file that became a folder both as the file and through the folder's
// untracked contents: each path is still one entry.
TEST_F(FilesTest, ListRepositoryNamesEachPathOnce) {
  fs::path repo = home / "repo";
  git_init(repo);
  write_file(repo / "c.txt", "base\n");
  write_file(repo / "was-file", "f\n");
  commit_all(repo);
  sh(repo, "git checkout -q -b side && echo side > c.txt && git commit -qam side && git checkout -q main && "
           "echo main > c.txt && git commit -qam main && (git merge -q side >/dev/null 2>&1 || true)");
  ASSERT_EQ(sh(repo, "git ls-files -s c.txt | wc -l"), "3\n");
  fs::remove(repo / "was-file");
  write_file(repo / "was-file/inner.txt", "i\n");
  auto t = ListTree(repo.string(), roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(paths(*t), (std::vector<std::string>{"c.txt", "was-file/", "was-file/inner.txt"}));
}

// Tracked and untracked files come from git in two runs, each in order: the
// first entries of the answer are the first of both together.
TEST_F(FilesTest, ListRepositoryCapsAcrossTrackedAndUntracked) {
  fs::path repo = home / "mixed";
  git_init(repo);
  sh(repo, "mkdir a b && (cd a && seq -f 'f%04g' 3000 | xargs touch) && git add -A && git commit -qm a && "
           "(cd b && seq -f 'f%04g' 3000 | xargs touch)");
  auto t = ListTree(repo.string(), roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->Truncated);
  ASSERT_EQ(t->Entries.size(), kMaxEntries);
  EXPECT_EQ(t->Entries[0].Path, "a");
  EXPECT_EQ(t->Entries[3000].Path, "a/f3000");
  EXPECT_EQ(t->Entries[3001].Path, "b");
  EXPECT_TRUE(t->Entries[3001].Dir);
  EXPECT_EQ(t->Entries.back().Path, "b/f1998");
}

// A folder of thousands of ignored files and a few listed ones is not read
// through to its end: those few are still listed, a deleted one is not.
TEST_F(FilesTest, ListRepositoryFewFilesInAHugeFolder) {
  fs::path repo = home / "huge";
  git_init(repo);
  write_file(repo / ".gitignore", "*.o\n");
  sh(repo, "mkdir big && cd big && seq -f 'keep%02g' 10 | xargs touch && touch gone && git add . && "
           "git commit -qm k && rm gone && seq -f 'f%04g.o' 4000 | xargs touch");
  auto t = ListTree((repo / "big").string(), roots());
  ASSERT_TRUE(t) << t.error().message();
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(fmt::format("keep{:02}", i));
  EXPECT_EQ(paths(*t), want);
}

TEST_F(FilesTest, ListPlainFolderWalks) {
  fs::path d = home / "plain";
  write_file(d / ".git/HEAD-ish", "not a repository");
  write_file(d / ".cache/x", "x");
  write_file(d / "node_modules/m/index.js", "m");
  write_file(d / ".gitignore", "x\n");
  write_file(d / "a/b.txt", "b");
  write_file(d / "z.txt", "z");
  fs::create_directory_symlink(d / "a", d / "alink");
  auto t = ListTree(d.string(), roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(paths(*t), (std::vector<std::string>{".gitignore", "a/", "a/b.txt", "alink", "z.txt"}));

  auto f = ListTree((d / "z.txt").string(), roots());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "invalid path: " + (d / "z.txt").string() + " is not a folder");
}

TEST_F(FilesTest, ListPlainFolderCapsAtTheLimit) {
  fs::path d = home / "many";
  fs::create_directories(d);
  sh(d, "seq -f 'f%04g' 5001 | xargs touch");
  auto t = ListTree(d.string(), roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->Truncated);
  EXPECT_EQ(t->Entries.size(), kMaxEntries);
  EXPECT_EQ(t->Entries.back().Path, "f5000");
}

// A repository unpacked under the home folder names a file-system monitor
// in its own configuration; browsing it must not run that program.
TEST_F(FilesTest, RepositoryMonitorIsNeverRun) {
  fs::path repo = home / "hostile";
  repo_with_edit(repo);
  fs::path marker = tmp.path / "ran";
  kiv::testing::write_script(tmp.path / "monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  sh(repo, "git config core.fsmonitor '" + (tmp.path / "monitor.sh").string() + "'");

  ASSERT_TRUE(ListTree(repo.string(), roots()));
  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Files.size(), 1u);
  EXPECT_FALSE(fs::exists(marker));
  // The fixture is live: git on its own does run it.
  sh(repo, "git status --short >/dev/null");
  EXPECT_TRUE(fs::exists(marker));
}

// A repository whose index is a fifo hangs git for good: the listing must
// still answer, from the walk, once git's time is up.
TEST_F(FilesTest, ListRepositoryWalksWhenGitHangs) {
  fs::path repo = home / "stuck";
  git_init(repo);
  write_file(repo / ".gitignore", "build/\n");
  write_file(repo / "src/main.c", "int main;");
  write_file(repo / "build/out.o", "o");
  commit_all(repo);
  sh(repo, "rm .git/index && mkfifo .git/index");
  auto t = detail::listTree(repo.string(), roots(), 200ms);
  ASSERT_TRUE(t) << t.error().message();
  // Git would have left out the ignored build folder; the walk lists it.
  EXPECT_EQ(paths(*t), (std::vector<std::string>{".gitignore", "build/", "build/out.o", "src/", "src/main.c"}));
}

}  // namespace
}  // namespace kiv::files::testing
