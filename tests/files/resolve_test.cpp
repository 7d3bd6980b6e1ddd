/*
 * Checks how a requested path becomes a root and a path relative to it, and how the helpers around
 * that judge paths and split lists. The main table runs detail::resolve over links, missing parts
 * and different root lists, varying two switches: whether the last part may be missing and whether
 * a link in last place is followed. Smaller tests cover the .git check, the folder lookup and the
 * splitting of zero-separated output.
 */
#include <unistd.h>

#include "files/detail.h"
#include "fixture.h"
#include "vault/paths.h"

namespace kiv::files::testing {
namespace {

using detail::Look;

// Every path is resolved on real paths against the roots in their order.
TEST_F(FilesTest, ResolveTable) {
  write_file(home / "proj/a.txt", "a");
  write_file(other / "b.txt", "b");
  fs::create_directory_symlink(other, home / "out");         // leads out of home
  fs::create_symlink(home / "proj/a.txt", home / "alias");    // stays inside
  fs::create_symlink(home / "missing", home / "dangling");
  // Results are real paths, so the expected roots are made canonical too; otherwise a temporary
  // folder reached through a link would fail to match.
  std::string H = fs::canonical(home).string(), O = fs::canonical(other).string();

  // By default the last part must exist and is followed if it is a link. missing_ok excuses the
  // last part alone, so a missing parent still fails. With follow_last off a last link stays
  // itself, but links in the parents are still followed.
  Look exist{}, missing{.missing_ok = true}, nofollow{.follow_last = false},
      nofollow_missing{.missing_ok = true, .follow_last = false};
  // A null err marks a case that must succeed with root and rel; otherwise those two are left
  // empty and unused.
  struct Case {
    std::string name, path;
    Look look;
    Roots roots;
    std::string root, rel;                   // expected on success
    const base::Sentinel* err = nullptr;     // expected failure
    std::string message;                     // its exact text, when given
  };
  Roots home_only{home.string()};
  Roots both = roots();
  // A link's target decides, not where the link lies: out/b.txt under home is really b.txt under
  // other, so it is refused with home alone and gives other and "b.txt" when both are listed. List
  // order beats the closer match: with home before home/proj, proj/a.txt belongs to home.
  const Case cases[] = {
      {"relative", "proj/a.txt", exist, both, "", "", &vault::ErrInvalidPath,
       "invalid path: \"proj/a.txt\" is not an absolute path"},
      {"empty", "", exist, both, "", "", &vault::ErrInvalidPath, "invalid path: \"\" is not an absolute path"},
      {"nul", H + "/proj/a.txt" + std::string(1, '\0') + "x", exist, both, "", "", &vault::ErrInvalidPath},
      {"outside every root", "/etc/hostname", exist, both, "", "", &vault::ErrInvalidPath,
       "invalid path: /etc/hostname is outside the home folder and every session folder"},
      {"dot-dot out of the root", H + "/proj/../../other/b.txt", exist, home_only, "", "", &vault::ErrInvalidPath},
      {"link pointing out", H + "/out/b.txt", exist, home_only, "", "", &vault::ErrInvalidPath},
      {"link out, target's root listed", H + "/out/b.txt", exist, both, O, "b.txt"},
      {"link inside", H + "/alias", exist, both, H, "proj/a.txt"},
      {"first root wins", H + "/proj/a.txt", exist, {home.string(), (home / "proj").string()}, H, "proj/a.txt"},
      {"root itself", H + "/proj/", exist, {(home / "proj").string()}, H + "/proj", "."},
      {"missing roots skipped", O + "/b.txt", exist, {"", "rel", (tmp.path / "gone").string(), other.string()}, O,
       "b.txt"},
      {"missing last allowed", H + "/proj/new.txt", missing, both, H, "proj/new.txt"},
      {"missing last refused", H + "/proj/new.txt", exist, both, "", "", &vault::ErrNotFound},
      {"missing parent", H + "/nope/new.txt", missing, both, "", "", &vault::ErrNotFound},
      {"dangling link, missing allowed", H + "/dangling", missing, both, H, "dangling"},
      {"last link kept as it is", H + "/alias", nofollow, both, H, "alias"},
      {"last link out kept as it is", H + "/out", nofollow, home_only, H, "out"},
      {"no follow, missing refused", H + "/proj/new.txt", nofollow, both, "", "", &vault::ErrNotFound},
      {"no follow, missing allowed", H + "/proj/new.txt", nofollow_missing, both, H, "proj/new.txt"},
      {"no follow, parent through a link", H + "/out/b.txt", nofollow, both, O, "b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detail::resolve(c.path, c.look, c.roots);
    if (c.err) {
      // The streamed part is evaluated only when the assertion fails, that is when r does hold a
      // value to print.
      ASSERT_FALSE(r) << r->root << " " << r->rel;
      EXPECT_TRUE(r.error().is(*c.err)) << r.error().message();
      if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->rel, c.rel);
  }
}

// A path counts as inside .git when one whole part equals that name, at any depth. Names that
// merely contain it, such as .gitignore or x.git, do not count.
TEST_F(FilesTest, InGitLooksAtWholeParts) {
  EXPECT_TRUE(detail::inGit("/r/.git"));
  EXPECT_TRUE(detail::inGit("/r/.git/config"));
  EXPECT_TRUE(detail::inGit("/.git/r/x"));
  EXPECT_FALSE(detail::inGit("/r/.gitignore"));
  EXPECT_FALSE(detail::inGit("/r/x.git/y"));
}

// The returned folder is the real path, so sub/.. comes back as home, while the error repeats the
// path as it was asked for.
TEST_F(FilesTest, DirWantsAFolder) {
  write_file(home / "f.txt", "x");
  fs::create_directories(home / "sub");
  auto d = Dir((home / "sub/..").string(), roots());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, fs::canonical(home).string());
  auto f = Dir((home / "f.txt").string(), roots());
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(vault::ErrInvalidPath));
  EXPECT_EQ(f.error().message(), "invalid path: " + (home / "f.txt").string() + " is not a folder");
}

// A zero byte ends an item, so a final one adds no empty item, but two in a row give an empty one
// between them. A last item without its zero still counts, as "b" does in the third line. Lengths
// are passed so the strings keep their zero bytes.
TEST(SplitZ, Items) {
  using V = std::vector<std::string>;
  EXPECT_EQ(detail::splitZ(""), V{});
  EXPECT_EQ(detail::splitZ(std::string("a\0", 2)), V{"a"});
  // The extra parentheses keep the macro from taking the commas in the braces as separators of its
  // own arguments.
  EXPECT_EQ(detail::splitZ(std::string("a\0\0b", 4)), (V{"a", "", "b"}));
  EXPECT_EQ(detail::splitZ(std::string("a\0b\0", 4)), (V{"a", "b"}));
}

}  // namespace
}  // namespace kiv::files::testing
