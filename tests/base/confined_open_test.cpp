// Opening a regular file below a confined root: whatever else stands at the
// name is refused by its type, before anything opens it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/confined.h"
#include "tests/support/files.h"
#include "tests/support/open_watch.h"
#include "tests/support/temp_dir.h"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;
using kiv::testing::OpenWatch;
using kiv::testing::TempDir;
using kiv::testing::write_file;

// Resolution by openat2, and by the component walk of kernels without it.
class OpenRegular : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the resolver before the root is opened, so both instances run the same
  // cases over an identical tree in a fresh temporary folder. A fatal assertion in here makes
  // gtest skip the test body but still run TearDown.
  void SetUp() override {
    set_confined_walk_only(GetParam());
    dir = tmp.path / "root";
    write_file(dir / "plain.txt", "plain");
    write_file(dir / "sub" / "deep.txt", "deep");
    write_file(tmp.path / "outside.txt", "secret");
    fs::create_directories(dir / "folder");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(::mkfifo((dir / "sub" / "fifo.md").c_str(), 0644), 0);
    // Binding is what creates the socket's file in the tree, so the descriptor is kept only for
    // TearDown to close.
    sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = (dir / "sock").string();
    // sun_path is a fixed array and string::copy writes no terminator. The strict comparison
    // leaves at least one byte over, which the zeroed struct already holds as the NUL.
    ASSERT_LT(sp.size(), sizeof a.sun_path);
    sp.copy(a.sun_path, sp.size());
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fs::create_symlink("sub/deep.txt", dir / "to-deep");
    fs::create_symlink("fifo", dir / "to-fifo");
    // An absolute target that lies below the root. The cases expect it to be followed and refused
    // for its type, not reported as an escape as to-outside is.
    fs::create_symlink((dir / "sub" / "fifo.md").string(), dir / "abs-to-fifo");
    fs::create_symlink(tmp.path / "outside.txt", dir / "to-outside");
    auto r = Confined::open(dir.string());
    ASSERT_TRUE(r) << r.error().message();
    root = std::move(*r);
  }
  void TearDown() override {
    // The choice of resolver is not held in the fixture, so it is put back here for tests that run
    // later.
    set_confined_walk_only(false);
    if (sock >= 0) ::close(sock);
  }

  TempDir tmp{"kivconfined"};
  fs::path dir;
  int sock = -1;
  std::unique_ptr<Confined> root;
};

TEST_P(OpenRegular, OnlyRegularFilesAreOpened) {
  // Empty content marks a case that must fail. With err null as well, only the failure itself is
  // checked, not its tag.
  struct Case {
    std::string name;
    bool follow;
    std::string content;                   // when it opens
    const Sentinel* err = nullptr;         // else the failure's tag, if any
    // For a link this is the fifo it leads to: "to-fifo" watches dir / "fifo".
    std::optional<fs::path> never_opened;  // a fifo that must stay unopened
  };
  const std::vector<Case> cases = {
      {"plain.txt", true, "plain"},
      {"sub/deep.txt", false, "deep"},
      {"to-deep", true, "deep"},
      {"to-deep", false, "", nullptr},  // a link, not followed: refused
      {"fifo", true, "", &ErrNotRegular, dir / "fifo"},
      {"sub/fifo.md", false, "", &ErrNotRegular, dir / "sub" / "fifo.md"},
      {"to-fifo", true, "", &ErrNotRegular, dir / "fifo"},
      {"abs-to-fifo", true, "", &ErrNotRegular, dir / "sub" / "fifo.md"},
      {"sock", true, "", &ErrNotRegular},
      {"folder", true, "", &ErrNotRegular},
      {".", true, "", &ErrNotRegular},
      {"missing.txt", true, "", &ErrNotExist},
      {"to-outside", true, "", &ErrEscape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.follow ? " (followed)" : " (not followed)"));
    std::optional<OpenWatch> watch;
    // Placed before the call under test, so that it covers the whole of it.
    if (c.never_opened) watch.emplace(*c.never_opened);
    struct stat st {};
    auto fd = root->open_regular(c.name, c.follow, &st);
    if (!c.content.empty()) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, static_cast<off_t>(c.content.size()));
      // Zeroed and longer than the contents used, which are 4 or 5 bytes, so the text read is
      // still NUL-terminated for the comparison below.
      char buf[16] = {};
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), static_cast<ssize_t>(c.content.size()));
      EXPECT_EQ(std::string(buf), c.content);
      // Reads of what is opened block as usual.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
      continue;
    }
    ASSERT_FALSE(fd);
    if (c.err) EXPECT_TRUE(fd.error().is(*c.err)) << fd.error().message();
    // The message carries the name as the caller gave it, not the link's target: "open to-fifo:
    // not a regular file".
    if (c.err == &ErrNotRegular) EXPECT_EQ(fd.error().message(), "open " + c.name + ": not a regular file");
    if (watch) EXPECT_FALSE(watch->opened());
  }
  // The reader of whole files goes the same way.
  auto fifo = OpenWatch(dir / "fifo");
  auto r = root->read_file("fifo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotRegular)) << r.error().message();
  EXPECT_FALSE(fifo.opened());
  // Links are followed here without a flag. A failure turns into "" and so cannot pass for "deep".
  EXPECT_EQ(root->read_file("to-deep").value_or(""), "deep");
}

INSTANTIATE_TEST_SUITE_P(Resolution, OpenRegular, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace kiv::base
