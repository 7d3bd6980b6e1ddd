// Paths, the confined handle, file errors and atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/confined.h"
#include "base/id.h"
#include "vault/paths.h"
#include "vault_fixture.h"

namespace fs = std::filesystem;
using namespace kiv;
using vault::checkPath;
using vault::ErrInvalidPath;
using vault::ErrNotFound;

namespace {

// A note path must be relative, end in lowercase .md, and have no empty part and no part starting
// with a dot, which also excludes "." and "..". Such paths are refused rather than normalised,
// even when they would resolve inside the vault, as a/../b.md does.
TEST(VaultCheckPath, NotePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The NUL cases pass their length explicitly. Without it "a.md\0" would shrink to the valid
  // "a.md" and the case would test nothing.
  const Case cases[] = {
      {"a/b.md", true},
      {"plan.md", true},
      {"a b/c d.md", true},
      {"x.md.md", true},
      {"", false},
      {"/a.md", false},
      {"a//b.md", false},
      {"a/../b.md", false},
      {"./a.md", false},
      {"a/./b.md", false},
      {"a/", false},
      {"a.md/", false},
      {"..", false},
      {"../a.md", false},
      {"a.MD", false},
      {"a", false},
      {".a.md", false},
      {"x/.git/y.md", false},
      {".trash/a.md", false},
      {std::string("a\0b.md", 6), false},
      {std::string("a.md\0", 5), false},
  };
  for (auto& c : cases) {
    auto r = checkPath(c.path, true);
    EXPECT_EQ(r.has_value(), c.ok) << vault::quote(c.path);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrInvalidPath));
      EXPECT_EQ(r.error().message(), "invalid path: " + vault::quote(c.path));
    }
  }
}

// With false as the second argument no .md ending is required, but the rules on slashes and dots
// stay. The vault's own root, written as ".", is not accepted as a folder path.
TEST(VaultCheckPath, FolderPaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"projects/2024", true}, {"projects", true}, {"projects/", false}, {".", false},
      {"a/.cache", false},     {"/a", false},      {"a/../b", false},
  };
  for (auto& c : cases) EXPECT_EQ(checkPath(c.path, false).has_value(), c.ok) << c.path;
}

TEST(VaultNames, TitleAndEtag) {
  EXPECT_EQ(vault::titleOf("a/b.md"), "b");
  EXPECT_EQ(vault::titleOf("a/b.MD"), "b.MD");
  EXPECT_EQ(vault::titleOf("a/x.md.md"), "x.md");
  EXPECT_EQ(vault::titleOf("projects/Plan.md"), "Plan");
  EXPECT_EQ(vault::etag(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Opens a confined handle on notes, with secret.txt placed one level above it as the file that no
// path through the handle may reach. The bool parameter selects the way of resolving, so each test
// runs under both.
class ConfinedRoot : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base::set_confined_walk_only(GetParam());
    top = tmp.path;
    notes = top / "notes";
    fs::create_directories(notes / "sub");
    write_file(top / "secret.txt", "secret");
    write_file(notes / "sub" / "inside.md", "inside");
    auto r = base::Confined::open(notes.string());
    ASSERT_TRUE(r) << r.error().message();
    root = std::move(*r);
  }
  // The switch is not part of the fixture object and would otherwise stay on for tests that run
  // later in the same process.
  void TearDown() override { base::set_confined_walk_only(false); }
  // Members are destroyed in reverse order, so root goes before tmp, the directory it was opened
  // on.
  TempDir tmp;
  fs::path top, notes;
  std::unique_ptr<base::Confined> root;
};

// Both ways of resolving: openat2, and the walk used where the kernel lacks it.
INSTANTIATE_TEST_SUITE_P(Resolve, ConfinedRoot, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

// Links that stay inside are followed (also absolute ones that name the real
// path of the root); anything leading outside is an escape.
TEST_P(ConfinedRoot, LinksInsideFollowedEscapesRefused) {
  fs::create_symlink("sub/inside.md", notes / "rel.md");
  fs::create_symlink((notes / "sub" / "inside.md").string(), notes / "abs.md");
  fs::create_symlink("sub", notes / "dirlink");
  fs::create_symlink("../secret.txt", notes / "out.md");
  fs::create_symlink((top / "secret.txt").string(), notes / "absout.md");
  fs::create_symlink("..", notes / "up");
  fs::create_symlink("/", notes / "slash");
  // A sibling folder whose name extends the root's must not count as inside.
  fs::create_directories(top / "notes-old");
  write_file(top / "notes-old" / "x.md", "old");
  fs::create_symlink((top / "notes-old" / "x.md").string(), notes / "sibling.md");
  // sub/.. leads back to notes and the second .. to its parent, so the path leaves the root only
  // halfway through. Looking at its first part alone would not show that.
  fs::create_symlink("sub/../../secret.txt", notes / "dotdot.md");

  // The handle accepts .. as long as the result stays inside; it is checkPath that refuses it for
  // note paths.
  for (const char* inside : {"rel.md", "abs.md", "dirlink/inside.md", "sub/../sub/inside.md"}) {
    auto r = root->read_file(inside);
    ASSERT_TRUE(r) << inside << ": " << r.error().message();
    EXPECT_EQ(*r, "inside") << inside;
  }
  // The last three are plain paths without a link, and must give the same escape error. fsErr then
  // turns that error into an invalid path for callers of the vault.
  for (const char* out : {"out.md", "absout.md", "up/secret.txt", "slash/etc/passwd", "sibling.md", "dotdot.md",
                          "../secret.txt", "/etc/passwd", "sub/../../secret.txt"}) {
    auto r = root->read_file(out);
    ASSERT_FALSE(r) << out << " was read";
    EXPECT_TRUE(r.error().is(base::ErrEscape)) << out << ": " << r.error().message();
    EXPECT_TRUE(vault::fsErr(r.error()).is(ErrInvalidPath)) << out;
  }
}

// System calls end a path at the NUL, so passing this one on would read sub/inside.md, which
// exists. The error must also differ from "does not exist", or the refusal would look like an
// ordinary missing file.
TEST_P(ConfinedRoot, NulRefusedNotCut) {
  auto r = root->read_file(std::string("sub/inside.md\0.png", 18));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(base::ErrNotExist));
}

// A fifo named like a note would block a plain open forever, and readers
// run under the vault's lock: it is refused at once instead.
TEST_P(ConfinedRoot, FifoIsRefusedWithoutBlocking) {
  // Nothing opens the other end of the pipe, so if the refusal were lost this test would hang
  // instead of failing.
  ASSERT_EQ(mkfifo((notes / "pipe.md").c_str(), 0600), 0);
  auto r = root->read_file("pipe.md");
  ASSERT_FALSE(r);
}

// fsErr puts "not found: " in front and keeps the original text, which names the path asked for.
TEST_P(ConfinedRoot, MissingFileIsNotFoundWithItsOwnText) {
  auto r = root->read_file("nope.md");
  ASSERT_FALSE(r);
  auto e = vault::fsErr(r.error());
  EXPECT_TRUE(e.is(ErrNotFound));
  EXPECT_EQ(e.message(), "not found: " + r.error().message());
  EXPECT_NE(r.error().message().find("nope.md"), std::string::npos);
}

// The link is a folder in the middle of the path here, so following it would create, write or move
// files in top. The refused rename must also leave its source in place.
TEST_P(ConfinedRoot, WritesThroughLinkNeverLeave) {
  fs::create_symlink(top.string(), notes / "toplink");
  EXPECT_FALSE(root->mkdir_all("toplink/made", 0755));
  EXPECT_FALSE(fs::exists(top / "made"));
  EXPECT_FALSE(base::WriteAtomic(*root, "toplink/x.md", "data"));
  EXPECT_FALSE(fs::exists(top / "x.md"));
  EXPECT_FALSE(root->rename("sub/inside.md", "toplink/stolen.md"));
  EXPECT_TRUE(fs::exists(notes / "sub" / "inside.md"));
}

// The recursive delete removes links, never what they point to.
TEST_P(ConfinedRoot, RemoveAllDoesNotFollowLinks) {
  fs::create_directories(notes / "gone" / "deep");
  write_file(notes / "gone" / "deep" / "a.md", "a");
  fs::create_symlink(top.string(), notes / "gone" / "toplink");
  fs::create_symlink((notes / "sub").string(), notes / "gone" / "deep" / "sublink");
  ASSERT_TRUE(root->remove_all("gone"));
  EXPECT_FALSE(fs::exists(notes / "gone"));
  EXPECT_TRUE(fs::exists(top / "secret.txt"));
  EXPECT_TRUE(fs::exists(notes / "sub" / "inside.md"));
  // Removing something that does not exist counts as success, so callers need no check beforehand.
  EXPECT_TRUE(root->remove_all("never-there"));
}

// With RENAME_NOREPLACE an existing target is an error, ErrExist, where a plain rename would
// overwrite it silently.
TEST_P(ConfinedRoot, RenameNoReplaceKeepsTarget) {
  write_file(notes / "a.md", "a");
  write_file(notes / "b.md", "b");
  auto r = root->rename("a.md", "b.md", RENAME_NOREPLACE);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrExist));
  EXPECT_EQ(read_file(notes / "b.md"), "b");
}

// Adds a hook to the same confined root that can make a chosen step of an atomic write fail.
class AtomicWrite : public ConfinedRoot {
 protected:
  void TearDown() override {
    // Cleared here as well as in the tests, so that a fault cannot outlast a test that ends early
    // and break the writes of the next one.
    base::set_atomic_fault(nullptr);
    ConfinedRoot::TearDown();
  }
  // Searches the whole tree, since a temporary file might lie in any subfolder of notes.
  std::vector<std::string> tmpFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(notes))
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
    return out;
  }
};

// A new file follows the umask, and missing parent folders are created. A replaced file passes its
// permission bits on to its successor, except setuid: 04755 becomes 0755.
TEST_P(AtomicWrite, ModeNewKeptAndSetuidDropped) {
  // The umask belongs to the whole process. It is put back before the first assertion, because a
  // failing ASSERT returns at once and would leave it changed.
  mode_t old = ::umask(077);
  auto r = base::WriteAtomic(*root, "deep/er/new.md", "x");
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs::status(notes / "deep/er/new.md").permissions(), fs::perms(0600));

  write_file(notes / "private.md", "p");
  ::chmod((notes / "private.md").c_str(), 0600);
  ASSERT_TRUE(base::WriteAtomic(*root, "private.md", "q"));
  EXPECT_EQ(fs::status(notes / "private.md").permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(notes / "private.md"), "q");

  write_file(notes / "suid.md", "s");
  ::chmod((notes / "suid.md").c_str(), 04755);
  ASSERT_TRUE(base::WriteAtomic(*root, "suid.md", "t"));
  struct stat st;
  ::stat((notes / "suid.md").c_str(), &st);
  // The mask 07777 includes the setuid, setgid and sticky bits; comparing with 0777 would hide a
  // setuid bit that survived.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The rename puts the new file in place of the link itself. Writing through the link would have
// changed sub/inside.md instead.
TEST_P(AtomicWrite, LinkReplacedTargetLeftAlone) {
  fs::create_symlink("sub/inside.md", notes / "l.md");
  ASSERT_TRUE(base::WriteAtomic(*root, "l.md", "new"));
  EXPECT_FALSE(fs::is_symlink(notes / "l.md"));
  EXPECT_EQ(read_file(notes / "l.md"), "new");
  EXPECT_EQ(read_file(notes / "sub" / "inside.md"), "inside");
}

// Whichever step fails, the old content stays whole and no temporary file
// is left behind.
TEST_P(AtomicWrite, FailureAtAnyStepLeavesNoTemporary) {
  // Static so that the lambdas below can read it without a capture, and each loop round can choose
  // another step by assignment.
  static std::string failing;
  for (std::string step : {"create", "write", "chmod", "sync", "rename"}) {
    write_file(notes / "a.md", "old");
    failing = step;
    // The hook is asked by step name. A nonzero return makes that step fail with this errno, and 0
    // lets it go on.
    base::set_atomic_fault([](std::string_view s) { return s == failing ? EIO : 0; });
    auto r = base::WriteAtomic(*root, "a.md", "new content");
    base::set_atomic_fault(nullptr);
    EXPECT_FALSE(r) << step;
    EXPECT_EQ(read_file(notes / "a.md"), "old") << step;
    EXPECT_TRUE(tmpFiles().empty()) << step;
  }
  // A failed sync of the folder is reported although the file is replaced.
  failing = "syncdir";
  base::set_atomic_fault([](std::string_view s) { return s == failing ? EIO : 0; });
  // The folder is synced after the rename, so by then the new content is in place. The error means
  // only that the change may not survive a crash, and a caller must not take it to mean that the
  // old file is still there.
  EXPECT_FALSE(base::WriteAtomic(*root, "a.md", "new content"));
  EXPECT_EQ(read_file(notes / "a.md"), "new content");
  EXPECT_TRUE(tmpFiles().empty());
}

// An atomic write puts a new file in place of the old one, and that file would have a birth time
// of its own. The earlier time therefore has to be carried over; the second write shows that a
// carried value is itself passed on.
TEST_P(AtomicWrite, CreationTimeCarriedAcrossWrites) {
  write_file(notes / "probe", "");
  // Tried on a separate file, so that c.md does not carry the probe's attribute.
  if (::setxattr((notes / "probe").c_str(), "user.kiv.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "file system without user attributes";
  write_file(notes / "c.md", "v1");
  // An old modification time stands in for an old creation time where the
  // file system keeps no birth time.
  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (notes / "c.md").c_str(), ts, 0);
  // Opens the file by name on each call, as a descriptor kept from before a write would still
  // refer to the replaced file.
  auto birth = [&] {
    int fd = ::open((notes / "c.md").c_str(), O_RDONLY);
    struct stat st;
    ::fstat(fd, &st);
    int64_t b = base::birthTime(fd, st);
    ::close(fd);
    return b;
  };
  int64_t before = birth();
  ASSERT_TRUE(base::WriteAtomic(*root, "c.md", "v2"));
  ASSERT_TRUE(base::WriteAtomic(*root, "c.md", "v3"));
  EXPECT_EQ(birth(), before);
  struct stat st;
  ::stat((notes / "c.md").c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);  // the write's own time
}

// The fixture is a class of its own, so the instantiation for ConfinedRoot does not cover its
// tests.
INSTANTIATE_TEST_SUITE_P(Resolve, AtomicWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

// WriteFile takes an ordinary path and a mode that applies to existing files too, so the second
// write turns 0600 into 0644. Unlike WriteAtomic on a confined root, it does not create missing
// parent folders.
TEST(AtomicWriteFile, ModeAndNoFolders) {
  TempDir tmp;
  auto p = tmp.path / "f.json";
  ASSERT_TRUE(base::WriteFile(p.string(), "{}", 0600));
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600));
  ASSERT_TRUE(base::WriteFile(p.string(), "{\"a\":1}", 0644));
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0644));
  EXPECT_EQ(read_file(p), "{\"a\":1}");

  EXPECT_FALSE(base::WriteFile((tmp.path / "missing" / "f.json").string(), "x", 0600));
  EXPECT_FALSE(fs::exists(tmp.path / "missing"));
  size_t n = 0;
  for (auto& e : fs::directory_iterator(tmp.path)) (void)e, ++n;
  // Only f.json may remain, which shows that neither the two replacements nor the failed write
  // left a temporary file here.
  EXPECT_EQ(n, 1u);
}

}  // namespace
