/*
 * Drives the vault's trash through real files and a real index: deleting moves a note under
 * .trash, from which it is listed, restored, purged or emptied. The fixture's SetUp opens a new
 * vault for each test, so no trash carries over between tests. Each test checks the result of a
 * call, then the files on disk and, where they matter, the recorded events. Since put() clears the
 * event list but Delete does not, tests that check events after a Delete clear the list
 * themselves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/clock.h"
#include "temp_vault.h"

namespace kiv::vault {
namespace {

using Strings = std::vector<std::string>;

class Trash : public TempVault {
 protected:
  // Keeps the order the vault returns, so a test that isn't about order sorts the result first.
  Strings items() {
    Strings out;
    for (auto& t : vault->Trash()) out.push_back(t.Path);
    return out;
  }
  // Uses EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a value. A
  // failed List therefore marks the test as failed and yields an empty list.
  Strings listed() {
    auto l = vault->List("");
    EXPECT_TRUE(l);
    Strings out;
    if (l)
      for (auto& m : l->Notes) out.push_back(m.Path);
    return out;
  }
};

TEST_F(Trash, DeleteListRestoreRoundTrip) {
  put("projects/plan.md", "the plan");
  ASSERT_TRUE(vault->Delete("projects/plan.md"));
  auto list = vault->Trash();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "projects/plan.md");
  EXPECT_EQ(list[0].Title, "plan");
  EXPECT_EQ(list[0].Size, 8);
  // Drops whatever Delete recorded, so the single event counted below can only come from Restore.
  events.clear();

  auto back = vault->Restore("projects/plan.md");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "projects/plan.md");
  EXPECT_EQ(file("projects/plan.md"), "the plan");
  EXPECT_EQ(listed(), Strings{"projects/plan.md"});  // indexed again
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Change, "saved");
  EXPECT_EQ(events[0].Path, "projects/plan.md");
  EXPECT_EQ(events[0].Etag, etag("the plan"));
  EXPECT_FALSE(exists(".trash/projects"));  // emptied folders go
  EXPECT_TRUE(exists(".trash"));
  EXPECT_TRUE(vault->Trash().empty());
}

TEST_F(Trash, ClashNamesOnDeleteAndRestore) {
  put("a/n.md", "first");
  ASSERT_TRUE(vault->Delete("a/n.md"));
  put("a/n.md", "second");
  ASSERT_TRUE(vault->Delete("a/n.md"));
  Strings two = items();
  ASSERT_EQ(two.size(), 2u);
  // A space sorts before a dot, so the clash name "a/n ...md" lands in two[0] and the plain
  // "a/n.md" in two[1].
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two[1], "a/n.md");
  ASSERT_TRUE(two[0].starts_with("a/n ")) << two[0];
  EXPECT_TRUE(two[0].ends_with(".md"));

  // A live note at the item's path is never replaced: the restored note
  // takes a clash name.
  put("a/n.md", "live");
  int64_t before = base::now_ms();
  auto r = vault->Restore("a/n.md");
  ASSERT_TRUE(r) << r.error().message();
  int64_t after = base::now_ms();
  ASSERT_TRUE(r->starts_with("a/n ") && r->ends_with(".md")) << *r;
  // Cuts the 4 characters of "a/n " and the 3 of ".md", leaving the clash stamp. For "a/n
  // 1700000000000.md", 20 characters long, that is substr(4, 13). The stamp must lie between the
  // two clock readings taken around Restore.
  int64_t stamp = std::stoll(r->substr(4, r->size() - 7));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(file("a/n.md"), "live");
  EXPECT_EQ(file(*r), "first");  // the first delete kept the plain name

  // The live note still holds "a/n.md", so this item needs a clash name too, and it must not
  // overwrite the one restored just before.
  auto r2 = vault->Restore(two[0]);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_TRUE(r2->starts_with("a/n ")) << *r2;
  EXPECT_EQ(file(*r2), "second");
  EXPECT_EQ(file(*r), "first");
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(exists(".trash/a"));
}

TEST_F(Trash, NewestChangeFirst) {
  put("old.md", "o");
  put("new.md", "n");
  put("b.md", "b");
  put("a.md", "a");
  for (const char* p : {"old.md", "new.md", "a.md", "b.md"}) ASSERT_TRUE(vault->Delete(p));
  touch(".trash/old.md", 1600000000000);  // edited long ago, deleted last
  touch(".trash/new.md", 1700000000000);
  // Equal times make a tie, which is expected to come out in path order: a.md before b.md.
  touch(".trash/a.md", 1650000000000);
  touch(".trash/b.md", 1650000000000);
  EXPECT_EQ(items(), (Strings{"new.md", "a.md", "b.md", "old.md"}));
  EXPECT_EQ(vault->Trash()[0].UpdatedAt, 1700000000000);
}

TEST_F(Trash, ListingSkipsWhatIsNoNote) {
  writeRaw(".trash/x/note.md", "n");
  writeRaw(".trash/x/image.png", "p");
  writeRaw(".trash/.hidden/dot.md", "d");  // listed, but refused by Restore and Purge
  // A folder whose name ends in .md must not be listed as a note.
  ASSERT_EQ(::mkdir((notes + "/.trash/dir.md").c_str(), 0755), 0);
  Strings got = items();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{".hidden/dot.md", "x/note.md"}));
  auto restored = vault->Restore(".hidden/dot.md");
  ASSERT_FALSE(restored);
  EXPECT_TRUE(base::is(restored.error(), ErrInvalidPath));
  auto purged = vault->Purge(".hidden/dot.md");
  ASSERT_FALSE(purged);
  EXPECT_TRUE(base::is(purged.error(), ErrInvalidPath));
  // Emptying also removes what the listing skips and what Restore and Purge refuse.
  ASSERT_TRUE(vault->EmptyTrash());
  EXPECT_FALSE(exists(".trash"));
}

TEST_F(Trash, PurgePrunesEmptyFoldersButNotTheTrash) {
  put("a/b/n.md", "n");
  put("a/keep.md", "k");
  ASSERT_TRUE(vault->Delete("a/b/n.md"));
  ASSERT_TRUE(vault->Delete("a/keep.md"));
  events.clear();
  ASSERT_TRUE(vault->Purge("a/b/n.md"));
  EXPECT_FALSE(exists(".trash/a/b"));
  EXPECT_TRUE(exists(".trash/a/keep.md"));  // a folder still holding something stops the climb
  // With keep.md gone, a is empty and is removed as well, but the climb ends at .trash itself.
  ASSERT_TRUE(vault->Purge("a/keep.md"));
  EXPECT_FALSE(exists(".trash/a"));
  EXPECT_TRUE(exists(".trash"));
  EXPECT_TRUE(events.empty()) << describe(events);

  auto r = vault->Purge("a/keep.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrNotFound)) << r.error().message();
}

TEST_F(Trash, PurgeAndEmptyNeverReachThroughLinks) {
  put("live/n.md", "keep me");
  ASSERT_EQ(::mkdir((notes + "/.trash").c_str(), 0755), 0);
  // The link target is relative to .trash, so .trash/live/n.md resolves to the live note. Purge
  // must report it as not found instead of following the link.
  ASSERT_EQ(::symlink("../live", (notes + "/.trash/live").c_str()), 0);
  auto r = vault->Purge("live/n.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrNotFound)) << r.error().message();
  EXPECT_EQ(file("live/n.md"), "keep me");

  ASSERT_TRUE(vault->EmptyTrash());
  EXPECT_FALSE(exists(".trash"));
  EXPECT_EQ(file("live/n.md"), "keep me");
}

TEST_F(Trash, EmptyTrash) {
  ASSERT_TRUE(vault->EmptyTrash());  // never deleted anything
  put("a/x.md", "x");
  put("y.md", "y");
  ASSERT_TRUE(vault->Delete("a/x.md"));
  ASSERT_TRUE(vault->Delete("y.md"));
  events.clear();
  ASSERT_TRUE(vault->EmptyTrash());
  EXPECT_FALSE(exists(".trash"));
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(Trash, DeleteForever) {
  put("a/x.md", "x");
  put("src.md", "[[x]]");
  ASSERT_TRUE(vault->DeleteForever("a/x.md"));
  EXPECT_FALSE(exists("a/x.md"));
  EXPECT_FALSE(exists(".trash"));
  // Unlike in the trash, a notes folder left empty stays.
  EXPECT_TRUE(exists("a"));
  EXPECT_EQ(listed(), Strings{"src.md"});
  // Only the deleted note is reported; src.md, which links to it, gets no event.
  EXPECT_EQ(describe(events), "deleted a/x.md\n");
  EXPECT_EQ(events[0].Etag, "");

  auto r = vault->DeleteForever("a/x.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrNotFound));
  r = vault->DeleteForever("a/x.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrInvalidPath));
}

TEST_F(Trash, RestoreRefusals) {
  struct Case {
    const char* path;
    const base::Sentinel* err;
  };
  // Only missing.md is a well-formed note path and so gets as far as a lookup. The others are
  // refused for their form, and Restore and Purge must agree on the error.
  const Case cases[] = {
      {"missing.md", &ErrNotFound},
      {"", &ErrInvalidPath},
      {"../x.md", &ErrInvalidPath},
      {".trash/x.md", &ErrInvalidPath},
      {"x.txt", &ErrInvalidPath},
  };
  for (const auto& c : cases) {
    auto r = vault->Restore(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(base::is(r.error(), *c.err)) << c.path << ": " << r.error().message();
    auto p = vault->Purge(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_TRUE(base::is(p.error(), *c.err)) << c.path << ": " << p.error().message();
  }
}

TEST_F(Trash, ItemWritesItsKeysInOrder) {
  // Compares the dumped text, since key order is part of what is checked: 5 lands in updated_at
  // and 7 in size.
  base::ordered_json j = TrashItem{"a/b.md", "b", 5, 7};
  EXPECT_EQ(base::dump(j), R"({"path":"a/b.md","title":"b","updated_at":5,"size":7})");
}

}  // namespace
}  // namespace kiv::vault
