/*
 * Checks writing, reading, creating, removing and moving through real files in a temporary folder.
 * Calls are given the roots home and other, and tests compare both the returned error and what is
 * left on disk, since a refused call must also change nothing. Steps within a test build on each
 * other: the etag returned by one Write is the one the next must present, and a folder has to be
 * emptied before it can go. Tables hold the cases that differ only in input and expected error.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/id.h"
#include "fixture.h"
#include "vault/paths.h"

namespace kiv::files::testing {
namespace {

// Joins seconds and nanoseconds into one integer, so two writes within the same second still
// differ: 5 s and 7 ns give 5000000007. stat follows links, so for a link this is the target's
// time.
int64_t mtime(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// One file through its life: created, the same create refused, edited with
// the etag it was read with, a stale etag refused, identical content left
// alone, deleted under a writer that still holds an etag.
TEST_F(FilesTest, WriteSequence) {
  std::string p = (home / "notes/a.md").string();
  fs::create_directories(home / "notes");
  // With mask 077 a new file may carry owner bits only: 0666 loses 066 and becomes 0600, which the
  // permission check below expects. The mask belongs to the whole process, so it is put back
  // before any assertion can leave the test.
  mode_t old = ::umask(077);
  auto first = Write(p, "one\n", "", roots());
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  // The etag is the SHA-256 of the content in hex, so it depends on the bytes alone and not on
  // time or path.
  EXPECT_EQ(first->Etag, base::sha256_hex("one\n"));
  EXPECT_EQ(first->Size, 4);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An empty etag means the caller expects no file there, so an existing one is a conflict
  // whatever its content.
  auto again = Write(p, "other\n", "", roots());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(vault::ErrConflict));
  EXPECT_EQ(again.error().message(), "conflict: " + p + " already exists");

  auto second = Write(p, "two\n", first->Etag, roots());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(read_file(p), "two\n");

  // The first etag is the hash of "one\n" while the file now holds "two\n", so this writer would
  // overwrite an edit it never saw.
  auto stale = Write(p, "three\n", first->Etag, roots());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "conflict: " + p + " changed since it was read");
  EXPECT_EQ(read_file(p), "two\n");

  // The etag cannot show whether the file was rewritten, because equal content hashes equally. The
  // unchanged modification time does.
  int64_t before = mtime(p);
  auto same = Write(p, "two\n", second->Etag, roots());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Etag, second->Etag);
  EXPECT_EQ(mtime(p), before);

  fs::remove(p);
  // A non-empty etag claims the file was there, so its absence is a conflict. Creating it anew
  // would silently undo the deletion.
  auto gone = Write(p, "four\n", second->Etag, roots());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "conflict: " + p + " was deleted");
  EXPECT_FALSE(fs::exists(p));
}

// Refused writes must leave no trace: no file made through a dangling link and no parent folder
// made on the way. The last step is the contrast, a link that may be written through.
TEST_F(FilesTest, WriteRefusals) {
  fs::create_symlink(home / "nowhere.txt", home / "dangling");
  write_file(home / "target.txt", "t");
  fs::create_symlink(home / "target.txt", home / "alias");
  struct Case {
    std::string name, path;
    const base::Sentinel* err;
    std::string message;
  };
  // The dangling link is reported by its full path, but home by its path under the root, which is
  // "." for the root itself. An empty message means only the kind of error is checked.
  const Case cases[] = {
      {"dangling link", (home / "dangling").string(), &vault::ErrInvalidPath,
       "invalid path: " + (home / "dangling").string() + " is a dangling symlink"},
      {"missing folder", (home / "nope/new.txt").string(), &vault::ErrNotFound, ""},
      {"a folder", home.string(), &vault::ErrInvalidPath, "invalid path: . is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Write(c.path, "x", "", roots());
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(*c.err)) << w.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(w.error().message(), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(home / "nowhere.txt"));
  EXPECT_FALSE(fs::exists(home / "nope"));

  // One byte above the limit of 2097152 is the smallest content that must be refused.
  auto big = Write((home / "big.txt").string(), std::string(kMaxFile + 1, 'a'), "", roots());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "too large: over 2097152 bytes");

  // Through a link to a file inside the root, the target is replaced.
  auto w = Write((home / "alias").string(), "new", vault::etag("t"), roots());
  // The etag passed is that of the target's content, "t", since the link has no content of its
  // own. Renaming a new file over the link would leave target.txt old and alias a regular file;
  // the two checks below rule that out.
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(read_file(home / "target.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(home / "alias"));
}

TEST_F(FilesTest, ReadTable) {
  // This file and the next sit on both sides of the limit: exactly kMaxFile bytes can be read, one
  // more cannot.
  write_file(home / "max.txt", std::string(kMaxFile, 'a'));
  write_file(home / "over.txt", std::string(kMaxFile + 1, 'a'));
  // The length is given because a plain C string would end at the zero byte and leave just "a".
  write_file(home / "nul.txt", std::string("a\0b", 3));
  // In UTF-8 the byte e9 opens a three-byte sequence, and here nothing follows it, so the text is
  // invalid.
  write_file(home / "latin1.txt", "caf\xe9");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0644), 0);
  fs::create_directories(home / "dir");
  struct Case {
    std::string name;
    const base::Sentinel* err;  // null: readable
    std::string message;
  };
  const Case cases[] = {
      {"max.txt", nullptr, ""},
      {"over.txt", &vault::ErrTooLarge, "too large: over 2097152 bytes"},
      {"nul.txt", &ErrNotText, "not a UTF-8 text file"},
      {"latin1.txt", &ErrNotText, "not a UTF-8 text file"},
      // Answered at once: a reader never waits for a writer to appear.
      {"fifo", &vault::ErrInvalidPath, "invalid path: fifo is not a regular file"},
      {"dir", &vault::ErrInvalidPath, "invalid path: dir is not a regular file"},
      {"absent", &vault::ErrNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read((home / c.name).string(), roots());
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().message();
      // The size is fixed because max.txt is the one readable case; another readable row would
      // need its own expected size.
      EXPECT_EQ(r->Size, kMaxFile);
      EXPECT_EQ(r->Path, (home / c.name).string());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.err)) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Nothing inside a .git folder changes; reading and listing there are fine.
TEST_F(FilesTest, GitFolderIsReadOnly) {
  git_init(home / "repo");
  write_file(home / "repo/file.txt", "f");
  std::string g = (home / "repo/.git").string();
  // find gives no fixed order, so the list is sorted to be comparable with the one taken after the
  // refused calls.
  std::string before = sh(home / "repo", "find .git | sort");

  // git init has already made config, and an empty etag on an existing file is otherwise a
  // conflict. Getting the .git message shows that this rule is applied first.
  auto w = Write(g + "/config", "x", "", roots());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "invalid path: refusing to write inside .git");
  // All five calls run while the list is built, before the first result is checked. They cover the
  // folder itself, entries in it, and moves in both directions, as taking HEAD out changes .git as
  // much as putting a file in.
  for (auto st : {Mkdir(g + "/newdir", roots()), Remove(g + "/HEAD", roots()), Remove(g, roots()),
                  Move((home / "repo/file.txt").string(), g + "/file.txt", roots()),
                  Move(g + "/HEAD", (home / "repo/HEAD").string(), roots())}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(vault::ErrInvalidPath)) << st.error().message();
  }
  EXPECT_EQ(sh(home / "repo", "find .git | sort"), before);
  EXPECT_TRUE(fs::exists(home / "repo/file.txt"));

  EXPECT_TRUE(Read(g + "/HEAD", roots()));
  auto t = ListTree(g, roots());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->Entries.empty());
}

TEST_F(FilesTest, MkdirRemoveMove) {
  std::string H = home.string();
  ASSERT_TRUE(Mkdir(H + "/d", roots()));
  auto again = Mkdir(H + "/d", roots());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "conflict: " + H + "/d already exists");
  // Home exists too, yet the answer is an invalid path and not "already exists": a root itself is
  // never up for change.
  auto root = Mkdir(H, roots());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "invalid path: refusing to change " + H);

  write_file(home / "d/f.txt", "f");
  auto full = Remove(H + "/d", roots());
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(vault::ErrConflict));
  EXPECT_EQ(full.error().message(), "conflict: the folder " + H + "/d is not empty");

  // A link is removed itself, its target kept; a dangling one too.
  fs::create_symlink(home / "d/f.txt", home / "link");
  fs::create_directory_symlink(home / "d", home / "dirlink");
  fs::create_symlink(home / "nothing", home / "dangling");
  for (auto name : {"link", "dirlink", "dangling"}) {
    SCOPED_TRACE(name);
    auto st = Remove(H + "/" + name, roots());
    ASSERT_TRUE(st) << st.error().message();
    // symlink_status looks at the link itself. Plain exists follows it and would report the
    // dangling link as absent even before its removal.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / name)));
  }
  EXPECT_EQ(read_file(home / "d/f.txt"), "f");

  ASSERT_TRUE(Remove(H + "/d/f.txt", roots()));
  ASSERT_TRUE(Remove(H + "/d", roots()));
  EXPECT_FALSE(fs::exists(home / "d"));

  // Moves never replace and never cross roots; a link moves as a link.
  write_file(home / "a.txt", "a");
  write_file(home / "b.txt", "b");
  fs::create_symlink(home / "gone", home / "dangling2");
  fs::create_symlink(home / "a.txt", home / "alink");
  struct Case {
    std::string from, to, message;
  };
  // A dangling link occupies its name although exists would call it missing, so a move onto it is
  // refused like one onto a file.
  const Case refused[] = {
      {"a.txt", "b.txt", "conflict: " + H + "/b.txt already exists"},
      {"a.txt", "dangling2", "conflict: " + H + "/dangling2 already exists"},
  };
  for (const auto& c : refused) {
    auto st = Move(H + "/" + c.from, H + "/" + c.to, roots());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(vault::ErrConflict));
    EXPECT_EQ(st.error().message(), c.message);
  }
  auto across = Move(H + "/a.txt", other.string() + "/a.txt", roots());
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().message(), "invalid path: " + H + "/a.txt cannot move to " + other.string() + "/a.txt");
  EXPECT_EQ(read_file(home / "b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(home / "dangling2"));

  // The link moves while a.txt is still in place; its target is an absolute path, so it still
  // points there under the new name.
  ASSERT_TRUE(Move(H + "/alink", H + "/blink", roots()));
  EXPECT_TRUE(fs::is_symlink(home / "blink"));
  EXPECT_EQ(read_file(home / "a.txt"), "a");
  ASSERT_TRUE(Move(H + "/a.txt", H + "/sub-a.txt", roots()));
  EXPECT_EQ(read_file(home / "sub-a.txt"), "a");
}

// A removal that the system refuses is the system's failure, told in its
// own words, not a folder that is "not empty".
TEST_F(FilesTest, RemovePermissionFailureIsNotAConflict) {
  // The child runs as another user and must be able to pass through the temporary folder to reach
  // the file.
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  // Deleting a file needs write permission on its folder, not on the file, so it is the folder
  // that makes the removal fail.
  write_file(home / "locked/f.txt", "f");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Giving up the user id cannot be undone, so a child does it and the test process keeps its
  // rights. The child reports by text through the pipe, as a failed expectation there would not
  // reach the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    // The group goes first, because after setuid the process may no longer change it. The test has
    // to start with the right to change ids; otherwise the text sent back is "setuid failed" and
    // the comparison below fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "setuid failed";
    } else {
      auto st = Remove((home / "locked/f.txt").string(), roots());
      // The prefix tells whether the error carries one of the sentinels; a failure from the system
      // must come back as "plain: ".
      out = st ? "removed" : std::string(st.error().sentinel() ? "sentinel: " : "plain: ") + st.error().message();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  // read returns 0 only when every write end is closed, the parent's copy just above and the
  // child's at its exit. Without the parent's close this loop would never end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "plain: remove locked/f.txt: Permission denied");
  EXPECT_TRUE(fs::exists(home / "locked/f.txt"));
}

}  // namespace
}  // namespace kiv::files::testing
