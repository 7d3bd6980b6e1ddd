/*
 * Checks how a link's target finds its note, first in the plain functions and then through a
 * vault. linkKey folds what a link says into a key, keysFor gives the keys a note's path answers
 * to, and a resolver matches the two, giving an empty path when no single note fits. The
 * LinkQueries tests write notes with put and read them back as backlinks, graph, lists, titles and
 * tags, so they depend on the same keys. The last test fixes the JSON form of the records
 * returned.
 */
#include <gtest/gtest.h>

#include "temp_vault.h"
#include "vault/links.h"

namespace kiv::vault {
namespace {

using Strings = std::vector<std::string>;

TEST(Links, LinkKey) {
  struct Case {
    const char* target;
    const char* key;
  };
  // White space, outer slashes, one ".md" and upper case all go, but inner slashes stay: "/Plan/"
  // gives "plan" and "Work/Plan" keeps its folder.
  const Case cases[] = {
      {"Plan.md", "plan"},
      {" plan ", "plan"},
      {"PLAN", "plan"},
      {"/Plan/", "plan"},
      {"Plan.MD", "plan"},          // the extension goes in any case
      {"Work/Plan", "work/plan"},
      {"x.md.md", "x.md"},          // only one ".md"
      {"//a//", "a"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},  // full Unicode lower case
      {"IRIS", "iris"},                    // root locale, whatever LANG says
      {"\u00A0plan\u2003", "plan"},        // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(linkKey(c.target), c.key) << c.target;
}

TEST(Links, NoteKeyAndKeysFor) {
  EXPECT_EQ(noteKey("Projects/Alpha Plan.md"), "projects/alpha plan");
  // linkKey differs here: it would turn the target "a/x.MD" into "a/x".
  EXPECT_EQ(noteKey("a/x.MD"), "a/x.md");  // only the lower-case extension is dropped
  // The keys are the path's tails, cut at slashes and longest first. A head such as "a/b" is not
  // among them.
  EXPECT_EQ(keysFor("a/b/c.md"), (Strings{"a/b/c", "b/c", "c"}));
  EXPECT_EQ(keysFor("Top.md"), (Strings{"top"}));
}

TEST(Links, Resolve) {
  struct Case {
    const char* name;
    Strings paths;
    const char* target;
    const char* want;
  };
  // A full path beats a tail: "plan" is all of Plan.md but just the end of work/Plan.md. Without a
  // full match, a tail shared by two notes resolves to nothing, shown as "".
  const Case cases[] = {
      {"exact before suffix", {"work/Plan.md", "Plan.md"}, "Plan", "Plan.md"},
      {"ambiguous title", {"work/Plan.md", "home/Plan.md"}, "Plan", ""},
      {"folder tail picks one", {"work/Plan.md", "home/Plan.md"}, "work/plan", "work/Plan.md"},
      {"unique title", {"a/b/Idea.md"}, "idea", "a/b/Idea.md"},
      {"middle tail", {"a/b/Idea.md"}, "B/idea.md", "a/b/Idea.md"},
      {"no partial segment", {"a/bIdea.md"}, "idea", ""},
      {"no head of a path", {"a/b/Idea.md"}, "a/b", ""},
      {"missing", {"x.md"}, "y", ""},
      {"adding a top note resolves x", {"a/x.md", "b/x.md", "x.md"}, "x", "x.md"},
      {"full path always resolves", {"a/x.md", "b/x.md"}, "a/x", "a/x.md"},
  };
  for (const auto& c : cases) {
    // resolve expects a finished key, so the raw target goes through linkKey first: "B/idea.md"
    // becomes "b/idea".
    resolver r = newResolver(c.paths);
    EXPECT_EQ(r.resolve(linkKey(c.target)), c.want) << c.name;
  }
}

TEST(Links, SnippetOf) {
  struct Case {
    const char* name;
    std::string body;
    const char* title;
    std::string want;
  };
  // Text over 180 characters is cut there and then gets the ellipsis: 100 a's, a space and 79 b's
  // make 180. A space left at the cut is trimmed first, so 179 a's and a space end as 179 a's and
  // the ellipsis.
  const Case cases[] = {
      {"heading repeating the title", "# Plan\n\nWe ship **soon**.", "Plan", "We ship soon."},
      {"links become their text", "See [[Other#Part|the other]] and [[Plain]] and [site](http://x).", "T",
       "See the other and Plain and site."},
      {"heading part kept without alias", "[[Doc#Goals]]", "T", "Doc#Goals"},
      {"embeds and images dropped", "![[a.png]] text ![alt](b.png) end", "T", "text end"},
      {"fence opener dropped, tildes go with the emphasis", "```go\ncode\n```\n~~~\nx", "T", "code x"},
      {"list markers and task boxes", "- [ ] todo\n* [x] done\n1. first\n> quote", "T", "todo done first quote"},
      {"emphasis everywhere", "a_b *c* `d` ~e~", "T", "ab c d e"},
      {"title is a byte prefix, case-sensitive", "plan ahead", "Plan", "plan ahead"},
      {"long text is cut at 180 characters", std::string(100, 'a') + " " + std::string(100, 'b'), "T",
       std::string(100, 'a') + " " + std::string(79, 'b') + "\u2026"},
      {"180 characters stay whole", std::string(180, 'z'), "T", std::string(180, 'z')},
      {"cut counts characters, not bytes", [] {
         // 181 characters but 362 bytes: one character over the limit, so a single one is dropped.
         std::string s;
         for (int i = 0; i < 181; ++i) s += "\u00E9";
         return s;
       }(),
       "T", [] {
         std::string s;
         for (int i = 0; i < 180; ++i) s += "\u00E9";
         return s + "\u2026";
       }()},
      {"cut then trimmed", std::string(179, 'a') + " b", "T", std::string(179, 'a') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippetOf(c.body, c.title), c.want) << c.name;
}


class LinkQueries : public TempVault {};

// Keeps the graph's own order, so the comparisons below check the order of the edges as well.
std::vector<std::string> edgeList(const Graph& g) {
  std::vector<std::string> out;
  for (auto& e : g.Edges) out.push_back(e.From + " -> " + e.To);
  return out;
}

TEST_F(LinkQueries, BacklinksAndGraphFollowResolution) {
  put("a/x.md", "a");
  put("b/x.md", "b");
  // The first line links to a/x.md in three spellings; case, alias and heading do not matter for
  // the match.
  put("src.md", "first [[a/x]] then [[A/X.md|again]] and [[a/x#h]]\n[[x]] is ambiguous\n[[src]] self");
  put("other.md", "see [[b/x]] and [[missing]]");

  // linkers resolves with the resolver it is given, so the caller has to fetch a new one after the
  // set of notes changes, as happens below for x.md.
  auto r = vault->resolver();
  ASSERT_TRUE(r);
  auto back = vault->linkers("a/x.md", *r);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 1u);  // three links, one backlink
  EXPECT_EQ((*back)[0].Path, "src.md");
  EXPECT_EQ((*back)[0].Title, "src");
  // A backlink's snippet is the line of the first matching link with its markup kept, unlike the
  // cleaned text of snippetOf.
  EXPECT_EQ((*back)[0].Snippet, "first [[a/x]] then [[A/X.md|again]] and [[a/x#h]]");

  // [[x]] names two notes and so neither; a self link is a backlink of its
  // own note (reading the note leaves it out), but never an edge.
  auto self = vault->linkers("src.md", *r);
  ASSERT_TRUE(self);
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ((*self)[0].Path, "src.md");

  auto g = vault->Graph();
  ASSERT_TRUE(g) << g.error().message();
  // Three links make one edge, and [[missing]], the ambiguous [[x]] and the self link make none.
  EXPECT_EQ(edgeList(*g), (Strings{"other.md -> b/x.md", "src.md -> a/x.md"}));
  ASSERT_EQ(g->Nodes.size(), 4u);
  EXPECT_EQ(g->Nodes[0].Path, "a/x.md");

  // A note at the top takes the bare title: [[x]] now resolves to it.
  put("x.md", "top");
  auto g2 = vault->Graph();
  ASSERT_TRUE(g2);
  // src.md was not saved again, yet it gains an edge: a new note can change what links in other
  // notes resolve to.
  EXPECT_EQ(edgeList(*g2), (Strings{"other.md -> b/x.md", "src.md -> a/x.md", "src.md -> x.md"}));
  r = vault->resolver();
  auto top = vault->linkers("x.md", *r);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Snippet, "[[x]] is ambiguous");
}

TEST_F(LinkQueries, ListGivesSubtreeFoldersAndPreviews) {
  writeRaw("attachments/p.png", "png");
  put("top.md", "# top\n\nHello **world** ![[p.png]]");
  put("projects/Plan.md", "---\ntags: [b, a]\n---\n# Plan\nThe plan.");
  put("projects/2024/q1/deep.md", "deep");
  put("projectsX/n.md", "not below projects");

  auto all = vault->List("");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> paths;
  for (auto& m : all->Notes) paths.push_back(m.Path);
  // Paths sort by their characters: "2024" comes before "Plan", and "projects/" before "projectsX"
  // because a slash is below X.
  EXPECT_EQ(paths, (Strings{"projects/2024/q1/deep.md", "projects/Plan.md", "projectsX/n.md", "top.md"}));
  // Each parent of a note is listed, even projects/2024, which holds no note directly.
  // attachments/ is left out.
  EXPECT_EQ(all->Folders, (Strings{"projects", "projects/2024", "projects/2024/q1", "projectsX"}));
  const NoteMeta& top = all->Notes[3];
  // The embed is dropped from the preview text but still listed under Attachments.
  EXPECT_EQ(top.Snippet, "Hello world");
  ASSERT_EQ(top.Attachments.size(), 1u);
  EXPECT_EQ(top.Attachments[0].Name, "p.png");
  EXPECT_EQ(all->Notes[1].Tags, (Strings{"a", "b"}));
  EXPECT_EQ(all->Notes[1].Snippet, "The plan.");  // the heading repeats the title

  auto sub = vault->List("projects");
  ASSERT_TRUE(sub);
  // The match ends at a slash, so projectsX/n.md is not below "projects". The folder asked for is
  // not among its own Folders.
  ASSERT_EQ(sub->Notes.size(), 2u);
  EXPECT_EQ(sub->Folders, (Strings{"projects/2024", "projects/2024/q1"}));

  // A well-formed path that names nothing gives an empty list; an outer slash, a dot segment or a
  // hidden folder gives an error instead.
  auto none = vault->List("nothing/here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Notes.empty());
  EXPECT_TRUE(none->Folders.empty());

  for (const char* bad : {"/projects", "./projects", "projects/", "a/../b", ".trash", "a/.git"}) {
    auto r = vault->List(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidPath)) << bad;
  }
}

TEST_F(LinkQueries, TitlesAndTags) {
  put("Airplane.md", "#work");
  put("Plan.md", "#work #home");
  put("deep/plankton.md", "#work");
  put("Other.md", "");
  // Modification order, oldest first: Airplane, Plan, plankton, Other.
  const int64_t base = 1700000000000;
  touch("Airplane.md", base);
  touch("Plan.md", base + 1000);
  touch("deep/plankton.md", base + 2000);
  touch("Other.md", base + 3000);
  // touch changes the files' times behind the vault's back; the scan brings them into the index,
  // on which the order below depends.
  ASSERT_TRUE(vault->Scan());

  auto titles = [&](const char* q) {
    auto r = vault->Titles(q);
    EXPECT_TRUE(r) << q;
    std::vector<std::string> out;
    if (r)
      for (auto& t : *r) out.push_back(t.Title + "=" + t.Path);
    return out;
  };
  // A blank query lists the latest changed note first.
  EXPECT_EQ(titles("  "), (Strings{"Other=Other.md", "plankton=deep/plankton.md", "Plan=Plan.md", "Airplane=Airplane.md"}));
  // The query is trimmed and matched in any case. Titles that begin with it come before Airplane,
  // which just contains it; Plan precedes plankton although it is older.
  EXPECT_EQ(titles(" PLA "), (Strings{"Plan=Plan.md", "plankton=deep/plankton.md", "Airplane=Airplane.md"}));
  EXPECT_EQ(titles("zzz"), Strings{});

  for (int i = 0; i < 25; ++i) put("many/n" + std::to_string(i) + ".md", "");
  EXPECT_EQ(titles("").size(), 20u);
  // 28 titles contain an "n", the 25 new ones and three from before, so the limit of 20 holds for
  // searches as well.
  EXPECT_EQ(titles("n").size(), 20u);

  auto tags = vault->Tags();
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  // The most used tag comes first, so work with 3 notes precedes home with 1.
  EXPECT_EQ((*tags)[0].Tag, "work");
  EXPECT_EQ((*tags)[0].Count, 3);
  EXPECT_EQ((*tags)[1].Tag, "home");
  EXPECT_EQ((*tags)[1].Count, 1);
}

TEST_F(LinkQueries, RecordsWriteTheirKeysInOrder) {
  base::ordered_json j = std::vector<Edge>{{"a.md", "b.md"}};
  EXPECT_EQ(base::dump(j), R"([{"from":"a.md","to":"b.md"}])");
  // Empty tags are written as [], neither null nor left out.
  j = GraphNode{"a.md", "a", {}};
  EXPECT_EQ(base::dump(j), R"({"path":"a.md","title":"a","tags":[]})");
  j = Title{"a", "a.md"};
  EXPECT_EQ(base::dump(j), R"({"title":"a","path":"a.md"})");
  j = TagCount{"work", 3};
  EXPECT_EQ(base::dump(j), R"({"tag":"work","count":3})");
  j = Backlink{"a.md", "a", "s"};
  EXPECT_EQ(base::dump(j), R"({"path":"a.md","title":"a","snippet":"s"})");
}

}  // namespace
}  // namespace kiv::vault
