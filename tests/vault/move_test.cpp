/*
 * Checks what moving a note does to the files, to the links pointing at it, to the index and to
 * the reported events. The fixture tests seed a vault with put(), which leaves nothing in events,
 * then call Move and compare its result with the disk and the event list. The order they expect is
 * the rename, then a "saved" event per rewritten source, then one "moved" event. Refused moves
 * must leave files and events untouched, while a rewrite that fails after the rename is an error
 * that does not undo it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "temp_vault.h"
#include "vault/links.h"

namespace kiv::vault {
namespace {

using Strings = std::vector<std::string>;

class Move : public TempVault {};

TEST_F(Move, RewritesEveryLinkFormAndLeavesCodeAlone) {
  put("projects/plan.md", "the plan");
  // One source holds the links that must change next to lookalikes that must survive byte for
  // byte: front matter, a code span, a fenced block, a Markdown link and a wiki link to another
  // name.
  const std::string source =
      "---\nsee: [[plan]]\n---\n"
      "[[plan]] and [[ Plan.md #Goals|the plan]] and [[projects/plan]] and ![[plan]]\n"
      "`[[plan]]` stays, [plan](projects/plan.md) stays\n"
      "```\n[[plan]]\n```\n"
      "[[other]] stays";
  put("src.md", source);

  auto n = vault->Move("projects/plan.md", "archive/roadmap.md");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Path, "archive/roadmap.md");
  EXPECT_EQ(n->Content, "the plan");
  // The returned backlinks describe the state after the rewrite: src.md now says [[roadmap]] and
  // is still found as a source.
  ASSERT_EQ(n->Backlinks.size(), 1u);
  EXPECT_EQ(n->Backlinks[0].Path, "src.md");

  // The rewrite normalises the target but keeps the rest: "[[ Plan.md #Goals|the plan]]" loses its
  // padding and extension, yet keeps heading and alias. A link written as a path stays a path, and
  // an embed keeps its "!".
  EXPECT_EQ(file("src.md"),
            "---\nsee: [[plan]]\n---\n"
            "[[roadmap]] and [[roadmap#Goals|the plan]] and [[archive/roadmap]] and ![[roadmap]]\n"
            "`[[plan]]` stays, [plan](projects/plan.md) stays\n"
            "```\n[[plan]]\n```\n"
            "[[other]] stays");
  EXPECT_FALSE(exists("projects/plan.md"));
  EXPECT_TRUE(exists("projects"));  // an emptied folder stays

  // Sources are reported before the move itself, so a listener has heard of the new text of src.md
  // by the time "moved" arrives.
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_EQ(events[0].Change, "saved");
  EXPECT_EQ(events[0].Path, "src.md");
  EXPECT_EQ(events[0].Etag, etag(file("src.md")));
  EXPECT_EQ(events[1].Change, "moved");
  EXPECT_EQ(events[1].Path, "archive/roadmap.md");
  EXPECT_EQ(events[1].From, "projects/plan.md");
  EXPECT_EQ(events[1].Etag, n->Etag);

  // The index follows: the old path is gone, the source's links point on.
  auto list = vault->List("");
  ASSERT_TRUE(list);
  Strings paths;
  for (auto& m : list->Notes) paths.push_back(m.Path);
  EXPECT_EQ(paths, (Strings{"archive/roadmap.md", "src.md"}));
  auto src = vault->Note("src.md");
  ASSERT_TRUE(src);
  for (auto& l : src->Links) {
    // No note is called "other", so that link has no path to compare.
    if (l.Target != "other") {
      EXPECT_EQ(l.Path, "archive/roadmap.md") << l.Target;
    }
  }
}

// One fresh vault per case: the choice between the short and the long form
// depends on every other note.
TEST(MoveChoice, ShortFormOnlyWhenItLeadsToTheMovedNoteAlone) {
  // The notes are saved in the listed order into an empty vault, and src.md must be among them
  // because the test reads it back. The rewritten flag says that a link in src.md resolved to the
  // moved note, not that its text changed: in the first case [[plan]] comes out as [[plan]] and
  // still counts.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> notes;
    const char* from;
    const char* to;
    const char* want;  // src.md afterwards
    bool rewritten;
  };
  // The third case shows why the long form exists. After projects/plan.md becomes work/ideas.md,
  // the root ideas.md has the same title, so [[ideas]] would not lead to the moved note alone and
  // [[work/ideas]] is written instead.
  const Case cases[] = {
      {"same title, other folder", {{"projects/plan.md", ""}, {"src.md", "[[plan]]"}},
       "projects/plan.md", "archive/plan.md", "[[plan]]", true},
      {"new unique title", {{"projects/plan.md", ""}, {"src.md", "[[Plan#Goals|the plan]]"}},
       "projects/plan.md", "archive/roadmap.md", "[[roadmap#Goals|the plan]]", true},
      {"title shared after the move", {{"projects/plan.md", ""}, {"ideas.md", ""}, {"src.md", "[[plan]]"}},
       "projects/plan.md", "work/ideas.md", "[[work/ideas]]", true},
      {"path link keeps a path", {{"projects/plan.md", ""}, {"src.md", "[[projects/plan]]"}},
       "projects/plan.md", "archive/plan.md", "[[archive/plan]]", true},
      {"letter case of the new name", {{"plan.md", ""}, {"src.md", "[[PLAN]] [[plan.md]]"}},
       "plan.md", "Plan.md", "[[Plan]] [[Plan]]", true},
      {"ambiguous before: left alone", {{"a/plan.md", ""}, {"b/plan.md", ""}, {"src.md", "[[plan]] [[b/plan]]"}},
       "a/plan.md", "c/other.md", "[[plan]] [[b/plan]]", false},
      {"resolved elsewhere: left alone", {{"plan.md", ""}, {"p/plan.md", ""}, {"src.md", "[[plan]]"}},
       "p/plan.md", "q.md", "[[plan]]", false},
      {"markdown link only", {{"plan.md", ""}, {"src.md", "[x](plan.md)"}}, "plan.md", "q.md", "[x](plan.md)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::TempDir scratch;
    const std::string tmp = scratch.str();
    {
      // The index lies beside the notes folder, not in it, and the null engine is enough because
      // no case has attachments.
      auto v = Vault::Open(tmp + "/notes", tmp + "/index.db", nullptr);
      ASSERT_TRUE(v);
      for (auto& [p, content] : c.notes) ASSERT_TRUE((*v)->Save(p, content, "")) << p;
      // The hook is set after the seeding saves, so the list holds what Move reports and nothing
      // else.
      std::vector<NoteEvent> events;
      (*v)->OnNote = [&](const NoteEvent& e) { events.push_back(e); };
      auto n = (*v)->Move(c.from, c.to);
      ASSERT_TRUE(n) << n.error().message();
      auto src = (*v)->Note("src.md");
      ASSERT_TRUE(src);
      EXPECT_EQ(src->Content, c.want);
      // A source whose links resolved to the note is written and reported
      // even when the text came out the same.
      EXPECT_EQ(events.size(), c.rewritten ? 2u : 1u) << describe(events);
      EXPECT_EQ(events.back().Change, "moved");
      (void)(*v)->Close();
    }
  }
}

// The note is its own source here. The rewrite has to address it as sub/b.md, since a.md is gone
// by then, and its own link does not show up as a backlink.
TEST_F(Move, SelfLinkIsRewrittenAtTheNewPath) {
  put("a.md", "me: [[a]]");
  auto n = vault->Move("a.md", "sub/b.md");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Content, "me: [[b]]");
  EXPECT_TRUE(n->Backlinks.empty());
  EXPECT_EQ(describe(events), "saved sub/b.md\nmoved sub/b.md from a.md\n");
}

TEST_F(Move, NoBacklinksGivesOneEvent) {
  put("a.md", "alone");
  ASSERT_TRUE(vault->Move("a.md", "b.md"));
  EXPECT_EQ(describe(events), "moved b.md from a.md\n");
}

// The cases share one vault, which works because a refusal changes nothing; the checks after the
// loop prove that. A null message means that just the kind of error is compared.
TEST_F(Move, Refusals) {
  put("a.md", "A");
  put("b.md", "B");
  struct Case {
    const char* from;
    const char* to;
    const base::Sentinel* err;
    const char* message;
  };
  const Case cases[] = {
      {"a.md", "b.md", &ErrConflict, "conflict: b.md already exists"},
      {"a.md", "a.md", &ErrInvalidPath, "invalid path: from and to are the same"},
      {"gone.md", "c.md", &ErrNotFound, nullptr},
      {"a.md", "c.MD", &ErrInvalidPath, "invalid path: \"c.MD\""},
      {"a.md", "../c.md", &ErrInvalidPath, nullptr},
      {"a.md", ".trash/a.md", &ErrInvalidPath, nullptr},
      {"/a.md", "c.md", &ErrInvalidPath, nullptr},
  };
  for (const auto& c : cases) {
    auto r = vault->Move(c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_TRUE(base::is(r.error(), *c.err)) << r.error().message();
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(file("a.md"), "A");
  EXPECT_EQ(file("b.md"), "B");
  EXPECT_TRUE(events.empty()) << describe(events);
}

// Followed to the letter, a move rewrote [[plan]] into links that no longer
// resolved. A name that a rewritten link cannot carry is refused before
// anything changes, naming what is wrong; without links to rewrite, the
// same names are moves like any other.
TEST_F(Move, RefusesNamesThatRewrittenLinksCannotCarry) {
  put("plan.md", "the plan");
  put("src.md", "see [[plan]]");
  // Each name would change the meaning of a link built from it: [[a#b]] reads as heading "b" of
  // note "a", and pic.png.md shortened to [[pic.png]] reads as a picture. Folder names are checked
  // too, as "dir /x.md" shows, although the title "x" has no blank.
  const struct {
    std::string to;
    std::string why;
  } cases[] = {
      {"a#b.md", "cannot hold \"#\""},
      {"a|b.md", "cannot hold \"|\""},
      {"a]]b.md", "cannot hold \"]\""},
      {"a[b.md", "cannot hold \"[\""},
      {"a\nb.md", "cannot hold \"\\n\""},
      {" lead.md", "begins or ends with a blank"},
      {"trail .md", "begins or ends with a blank"},
      {"dir /x.md", "begins or ends with a blank"},
      {"pic.png.md", "reads as an attachment embed"},
  };
  for (const auto& c : cases) {
    auto r = vault->Move("plan.md", c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidPath)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(file("src.md"), "see [[plan]]");
  EXPECT_EQ(file("plan.md"), "the plan");
  EXPECT_TRUE(events.empty()) << describe(events);

  put("alone.md", "nobody links here");
  // The same "#" passes here because no link to alone.md has to be rewritten.
  auto free = vault->Move("alone.md", "a#b.md");
  ASSERT_TRUE(free) << free.error().message();
}

TEST_F(Move, CaseOnlyRenameAndTwoSpellings) {
  put("notes/plan.md", "x");
  put("src.md", "[[plan]]");
  // The note's own old spelling must not count as a conflict with the new one. The link follows
  // the new letter case, from [[plan]] to [[Plan]].
  auto n = vault->Move("notes/plan.md", "notes/Plan.md");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(file("src.md"), "[[Plan]]");
  EXPECT_FALSE(exists("notes/plan.md"));

  // Where letter case makes two files, the other spelling is taken.
  put("notes/plan.md", "y");
  auto r = vault->Move("notes/plan.md", "notes/Plan.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrConflict));
  EXPECT_EQ(file("notes/Plan.md"), "x");
}

TEST_F(Move, NeverReplacesWhatSitsAtTheTarget) {
  // A dangling link reads as no file, but the rename must not replace it.
  put("a.md", "A");
  // The link target does not exist, so a check that follows links would find b.md free.
  ASSERT_EQ(::symlink("nowhere.md", (notes + "/b.md").c_str()), 0);
  auto r = vault->Move("a.md", "b.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrConflict)) << r.error().message();
  EXPECT_EQ(file("a.md"), "A");
  char buf[64] = {};
  // readlink reads the link itself and adds no terminating zero. The zeroed buffer, filled to one
  // byte less than its size, supplies it.
  ASSERT_GT(::readlink((notes + "/b.md").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "nowhere.md");
}

TEST_F(Move, FailedRewriteIsReportedAfterTheMove) {
  put("plan.md", "P");
  put("gone.md", "[[plan]]");
  // Removing the file behind the vault's back leaves the index listing gone.md as a source, so the
  // rewrite has a file to fail on.
  ASSERT_EQ(::unlink((notes + "/gone.md").c_str()), 0);  // still indexed
  auto r = vault->Move("plan.md", "new.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("moved, but rewriting links in gone.md failed: ")) << r.error().message();
  // The error does not mean the note stayed: the rename is done and is not rolled back, so a
  // caller must look for the note at the new path.
  EXPECT_EQ(file("new.md"), "P");
  EXPECT_TRUE(events.empty()) << describe(events);  // no "moved" event
}

}  // namespace
}  // namespace kiv::vault
