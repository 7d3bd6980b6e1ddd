/*
 * Checks folder creation, whole-file reading and tree removal against real files, each test in a
 * temporary folder of its own. Failures are compared by exact message in most places, so the
 * operation and path named in an error are part of what is held fixed, and by tag where callers
 * need to tell a missing or oversized file apart. The size cap is checked through both the plain
 * reader and the one confined to a root. Removal goes through a confined root too, with names
 * relative to it.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/confined.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;
using kiv::testing::TempDir;

TEST(MakeDirs, CreatesMissingParentsWithTheMode) {
  TempDir t;
  const std::string deep = (t.path / "a" / "b" / "c").string();
  ::umask(022);
  // The umask of 022 takes nothing away from 0700, so the mode can be compared exactly, and the
  // loop below expects it on the parents as well as on the last folder.
  ASSERT_TRUE(make_dirs(deep, 0700));
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st{};
    ASSERT_EQ(::stat((t.path / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  // Existing folders, also reached through a link, and a trailing slash.
  fs::create_directory_symlink(t.path / "a", t.path / "link");
  EXPECT_TRUE(make_dirs(deep, 0700));
  EXPECT_TRUE(make_dirs(deep + "/", 0700));
  // Only "new" is missing here; the path reaches a/b through the link, so the folder must appear
  // in the real tree.
  EXPECT_TRUE(make_dirs((t.path / "link" / "b" / "new").string(), 0755));
  EXPECT_TRUE(fs::is_directory(t.path / "a" / "b" / "new"));
}

TEST(MakeDirs, RefusesWhatIsInTheWay) {
  TempDir t;
  kiv::testing::write_file(t.path / "file", "x");
  // Below a file, the message names the component that is in the way, not the full path asked for:
  // for file/sub it is "mkdir .../file".
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"a file", (t.path / "file").string(), "mkdir " + (t.path / "file").string() + ": Not a directory"},
      {"below a file", (t.path / "file" / "sub").string(),
       "mkdir " + (t.path / "file").string() + ": Not a directory"},
      // Cut at the NUL, the path would name a folder that exists.
      {"a NUL byte", t.str() + std::string("\0/x", 3),
       "mkdir " + t.str() + std::string("\0/x", 3) + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = make_dirs(c.path, 0755);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Were the NUL dropped rather than refused, the path would name this entry.
  EXPECT_FALSE(fs::exists(t.path / "x"));
}

TEST(ReadFile, WholeContentOrANamedError) {
  TempDir t;
  std::string big(200000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, NUL included, before it repeats.
  // A block lost or shifted by anything but a multiple of 256 bytes would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  kiv::testing::write_file(t.path / "big", big);
  kiv::testing::write_file(t.path / "empty", "");
  auto r = read_file((t.path / "big").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, big);
  // The fallback "?" keeps a failed read from looking like an empty file.
  EXPECT_EQ(read_file((t.path / "empty").string()).value_or("?"), "");

  const std::string missing = (t.path / "missing").string();
  auto m = read_file(missing);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrNotExist));
  EXPECT_EQ(m.error().message(), "open " + missing + ": No such file or directory");

  // Linux lets a folder be opened for reading and fails the read itself, hence "read" in this
  // message where the missing file has "open".
  auto d = read_file(t.str());
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().is(ErrNotExist));
  EXPECT_EQ(d.error().message(), "read " + t.str() + ": Is a directory");

  // Cut at the NUL, the path would name the big file.
  auto n = read_file((t.path / "big").string() + std::string("\0x", 2));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("Invalid argument"), std::string::npos) << n.error().message();
}

// A sparse file that claims a terabyte once made the reader reserve all of
// it (std::bad_alloc on the scanner's thread, the daemon gone).
TEST(ReadFile, NeverReadsOrReservesPastTheCap) {
  TempDir t;
  const std::string huge = (t.path / "huge").string();
  {
    Fd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Sets the length to 2^40 bytes without writing data. The shift needs off_t, as 1 << 40 would
    // overflow an int.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
  }
  // The cap of 1 << 20 is the 1048576 that the message reports.
  auto r = read_file(huge, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrFileTooLarge));
  EXPECT_EQ(r.error().message(), "read " + huge + ": larger than 1048576 bytes");

  // Exactly the cap is accepted; one byte more is not.
  kiv::testing::write_file(t.path / "full", std::string(4096, 'x'));
  EXPECT_EQ(read_file((t.path / "full").string(), 4096).value_or("").size(), 4096u);
  // The same 4096 bytes against a cap of 4095: one byte over is an error, not a shortened result.
  EXPECT_TRUE(read_file((t.path / "full").string(), 4095).error().is(ErrFileTooLarge));

  auto root = Confined::open(t.str());
  ASSERT_TRUE(root);
  // The confined reader must keep to the cap in the same way, with the name given relative to the
  // root.
  EXPECT_TRUE((*root)->read_file("huge", 1 << 20).error().is(ErrFileTooLarge));
}

// Deep trees are removed whole.
TEST(RemoveAll, DeepTree) {
  TempDir t;
  fs::path p = t.path / "top";
  std::string rel = "top";
  // Puts 200 nested folders below "top", with a file in the deepest, so removal must empty each
  // level before it can delete the one above.
  for (int i = 0; i < 200; ++i) {
    p /= "d";
    rel += "/d";
  }
  fs::create_directories(p);
  kiv::testing::write_file(p / "leaf", "x");
  auto root = Confined::open(t.str());
  ASSERT_TRUE(root);
  ASSERT_TRUE((*root)->remove_all("top"));
  EXPECT_FALSE(fs::exists(t.path / "top"));
  EXPECT_TRUE((*root)->remove_all("top"));  // gone already: no failure
}

}  // namespace
}  // namespace kiv::base
