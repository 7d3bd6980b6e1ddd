#include <sys/stat.h>

#include <map>

#include "files/detail.h"
#include "fixture.h"

namespace kiv::files::testing {
namespace {

class DiffTest : public FilesTest {
 protected:
  // A repository with one commit: the session's base.
  fs::path repo_with_base() {
    fs::path repo = home / "repo";
    git_init(repo);
    write_file(repo / "mod.txt", "one\ntwo\nthree\n");
    write_file(repo / "del.txt", "bye\n");
    write_file(repo / "ren.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\n");
    write_file(repo / "bin.dat", std::string("\0\1\2\3", 4));
    write_file(repo / ".gitignore", "*.log\n");
    commit_all(repo);
    return repo;
  }

  static std::map<std::string, Change> by_path(const Diff& d) {
    std::map<std::string, Change> m;
    for (const auto& c : d.Files) m[c.Path] = c;
    return m;
  }
};

TEST_F(DiffTest, ChangesSinceTheBase) {
  fs::path repo = repo_with_base();
  std::string base = sh(repo, "git rev-parse HEAD");
  base.pop_back();
  write_file(repo / "mod.txt", "one\n2\nthree\nfour\n");
  sh(repo, "git rm -q del.txt && git mv ren.txt renamed.txt && echo eta >> renamed.txt");
  write_file(repo / "bin.dat", std::string("\0\1\2\4", 4));
  write_file(repo / "added.txt", "new\n");
  sh(repo, "git add added.txt");
  // Untracked: two lines without a final line feed, an empty file, a
  // script, an ignored file and a repository of its own.
  write_file(repo / "two.txt", "a\nb");
  write_file(repo / "empty.txt", "");
  kiv::testing::write_script(repo / "run.sh", "#!/bin/sh\n");
  write_file(repo / "debug.log", "ignored\n");
  git_init(repo / "inner");
  write_file(repo / "inner/x.txt", "x\n");

  // Asked from a sub-folder: the whole repository counts.
  fs::create_directories(repo / "sub");
  auto d = GitDiff((repo / "sub").string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Root, fs::canonical(repo).string());
  EXPECT_EQ(d->Base, base);
  EXPECT_FALSE(d->Truncated);

  std::vector<std::string> order;
  for (const auto& c : d->Files) order.push_back(c.Path);
  EXPECT_EQ(order, (std::vector<std::string>{"added.txt", "bin.dat", "del.txt", "empty.txt", "mod.txt",
                                             "renamed.txt", "run.sh", "two.txt"}));
  auto m = by_path(*d);
  struct Want {
    std::string path, status, old_path;
    int64_t add, del;
    bool binary;
  };
  const Want want[] = {
      {"added.txt", "added", "", 1, 0, false},   {"bin.dat", "modified", "", 0, 0, true},
      {"del.txt", "deleted", "", 0, 1, false},   {"empty.txt", "added", "", 0, 0, false},
      {"mod.txt", "modified", "", 2, 1, false},  {"renamed.txt", "renamed", "ren.txt", 1, 0, false},
      {"run.sh", "added", "", 1, 0, false},      {"two.txt", "added", "", 2, 0, false},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    const Change& c = m[w.path];
    EXPECT_EQ(c.Status, w.status);
    EXPECT_EQ(c.OldPath, w.old_path);
    EXPECT_EQ(c.Additions, w.add);
    EXPECT_EQ(c.Deletions, w.del);
    EXPECT_EQ(c.Binary, w.binary);
  }

  const std::string& p = d->Patch;
  EXPECT_NE(p.find("diff --git a/mod.txt b/mod.txt\n"), std::string::npos);
  EXPECT_NE(p.find("rename from ren.txt\nrename to renamed.txt\n"), std::string::npos);
  EXPECT_NE(p.find("diff --git a/two.txt b/two.txt\nnew file mode 100644\n--- /dev/null\n+++ b/two.txt\n"
                   "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"),
            std::string::npos);
  EXPECT_NE(p.find("diff --git a/empty.txt b/empty.txt\nnew file mode 100644\ndiff --git"), std::string::npos);
  EXPECT_NE(p.find("diff --git a/run.sh b/run.sh\nnew file mode 100755\n--- /dev/null\n+++ b/run.sh\n"
                   "@@ -0,0 +1 @@\n+#!/bin/sh\n"),
            std::string::npos);
  EXPECT_EQ(p.find("inner"), std::string::npos);
  EXPECT_EQ(p.find("debug.log"), std::string::npos);

  base::ordered_json j = *d;
  EXPECT_EQ(j["files"][0].dump(), R"({"path":"added.txt","status":"added","additions":1,"deletions":0})");
  EXPECT_EQ(j["files"][5]["old_path"], "ren.txt");
  EXPECT_EQ(j["files"][1]["binary"], true);
}

TEST_F(DiffTest, UntrackedFileKinds) {
  fs::path repo = repo_with_base();
  auto top = base::Confined::open(repo.string());
  ASSERT_TRUE(top);
  write_file(repo / "one.txt", "only\n");
  write_file(repo / "nul.bin", std::string("x\0y", 3));
  fs::create_symlink("mod.txt", repo / "link");
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0);
  fs::create_directories(repo / "folder");

  auto one = detail::newFile(**top, "one.txt");
  EXPECT_TRUE(one.listed);
  EXPECT_EQ(one.patch, "diff --git a/one.txt b/one.txt\nnew file mode 100644\n--- /dev/null\n+++ b/one.txt\n"
                       "@@ -0,0 +1 @@\n+only\n");
  auto bin = detail::newFile(**top, "nul.bin");
  EXPECT_TRUE(bin.change.Binary);
  EXPECT_EQ(bin.change.Additions, 0);
  EXPECT_EQ(bin.patch, "diff --git a/nul.bin b/nul.bin\nnew file mode 100644\nBinary files /dev/null and b/nul.bin differ\n");
  auto link = detail::newFile(**top, "link");
  EXPECT_TRUE(link.listed);
  EXPECT_NE(link.patch.find("new file mode 120000\n"), std::string::npos);
  EXPECT_NE(link.patch.find("+mod.txt\n\\ No newline at end of file\n"), std::string::npos);
  // Never waited on, never listed.
  for (auto name : {"pipe", "folder", "folder/", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(detail::newFile(**top, name).listed);
  }
}

TEST_F(DiffTest, PatchIsCappedAtOneMebibyte) {
  fs::path repo = home / "repo";
  git_init(repo);
  sh(repo, "seq 1 60000 > big.txt");
  commit_all(repo);
  sh(repo, "seq 1 60000 | sed 's/$/ changed/' > big.txt");
  write_file(repo / "zz-untracked.txt", "late\n");
  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Truncated);
  EXPECT_LE(d->Patch.size(), kMaxPatch);
  EXPECT_GT(d->Patch.size(), kMaxPatch - 100);
  EXPECT_EQ(d->Patch.back(), '\n');
  ASSERT_EQ(d->Files.size(), 2u);
  EXPECT_EQ(d->Files[1].Path, "zz-untracked.txt");
  EXPECT_EQ(d->Files[1].Additions, 1);
  EXPECT_EQ(d->Patch.find("zz-untracked"), std::string::npos);
}

TEST_F(DiffTest, FileListIsCapped) {
  fs::path repo = home / "repo";
  git_init(repo);
  write_file(repo / "base.txt", "b\n");
  commit_all(repo);
  sh(repo, "seq -f 'f%04g' 6000 | xargs touch");
  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Truncated);
  ASSERT_EQ(d->Files.size(), kMaxEntries);
  EXPECT_EQ(d->Files.front().Path, "f0001");
  EXPECT_EQ(d->Files.back().Path, "f5000");
}

TEST_F(DiffTest, Refusals) {
  fs::path repo = repo_with_base();
  fs::path plain = other / "plain";
  fs::create_directories(plain);
  std::string top = fs::canonical(repo).string();
  struct Case {
    std::string name, folder, base;
    const base::Sentinel* err;
    std::string message;
  };
  const Case cases[] = {
      {"no repository", plain.string(), "HEAD", &ErrNotGitRepo, "not a git repository: " + plain.string()},
      {"no base", repo.string(), "", &ErrBadRequest, "bad request: no base commit"},
      {"option as base", repo.string(), "-x", &ErrBadRequest, "bad request: no base commit"},
      {"unknown commit", repo.string(), "0123abcd", &ErrBadRequest,
       "bad request: \"0123abcd\" is not a commit in " + top},
      {"not a commit", repo.string(), "HEAD:mod.txt", &ErrBadRequest,
       "bad request: \"HEAD:mod.txt\" is not a commit in " + top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = GitDiff(c.folder, c.base);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(*c.err));
    EXPECT_EQ(d.error().message(), c.message);
  }
}

// A diff of a repository that hangs git fails with git's time-out, not as
// a folder without a repository and not after waiting without end.
TEST_F(DiffTest, HangingGitFailsAtItsTimeLimit) {
  fs::path repo = repo_with_base();
  write_file(repo / "mod.txt", "changed\n");
  sh(repo, "rm .git/index && mkfifo .git/index");
  auto d = detail::gitDiff(repo.string(), "HEAD", 200ms);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(detail::ErrGitKilled)) << d.error().message();
  EXPECT_NE(d.error().message().find("killed after 0.2 s"), std::string::npos) << d.error().message();
}

TEST(GitCapped, CutsAtTheLastLineFeed) {
  kiv::testing::TempDir tmp("kiv-capped");
  auto whole = detail::gitCapped(tmp.str(), 100, {"--version"}, 20s);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->cut);
  EXPECT_TRUE(whole->text.starts_with("git version"));
  auto cut = detail::gitCapped(tmp.str(), 5, {"--version"}, 20s);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->text, "");
  auto failed = detail::gitCapped(tmp.str(), 100, {"no-such-command"}, 20s);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace kiv::files::testing
