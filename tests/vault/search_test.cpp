/*
 * Checks how a search string becomes an index query, and what that query then returns from a
 * vault. The first tests work without a vault: they split text into fields, then compare the match
 * text, SQL conditions and bound arguments that parsing produces, including date filters turned
 * into local-day ranges. The later ones write notes into a temporary vault, search it, and compare
 * the order, kind and snippets of the hits. Where a test changes modification times it must rescan
 * before it searches, as both the ordering of filter-only results and the date filters depend on
 * them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "vault/search.h"
#include "temp_vault.h"
#include "tests/support/zone_scope.h"

namespace kiv::vault {
namespace {

using Strings = std::vector<std::string>;

using kiv::testing::ZoneScope;

// Quotes switch splitting off and on instead of delimiting a field, so a""b stays one field, ab,
// and tag:"two words" keeps its prefix. A quote left open runs to the end of the text, and fields
// that end up empty are dropped.
TEST(SearchQuery, Fields) {
  struct Case {
    const char* query;
    Strings want;
  };
  const Case cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"\"exact phrase\" x", {"exact phrase", "x"}},
      {"tag:\"two words\"", {"tag:two words"}},
      {"\"open quote runs", {"open quote runs"}},
      {"a\"\"b", {"ab"}},
      {"\"\"  \"\"", {}},
      {"a\u3000b", {"a", "b"}},  // ideographic space separates
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.query), c.want) << c.query;
}

std::vector<sqlArg> strs(std::initializer_list<const char*> v) {
  std::vector<sqlArg> out;
  for (auto* s : v) out.emplace_back(std::string(s));
  return out;
}

// Words go into the match text, each quoted and given a trailing * for prefix matching, while
// recognised filters become SQL conditions. The arguments must stand in the order of the ? marks
// across all conditions. A tag binds three values: tag:#Project gives project for the exact test,
// then project/ twice for the length and the comparison that find nested tags.
TEST(SearchQuery, Parse) {
  const std::string tagCond =
      "EXISTS(SELECT 1 FROM tags t WHERE t.path = n.path AND (t.tag = ? OR substr(t.tag, 1, length(?)) = ?))";
  const std::string folderCond = "substr(n.path, 1, length(?)) = ?";
  const std::string hasCond = "EXISTS(SELECT 1 FROM embeds e WHERE e.path = n.path AND e.kind = ?)";
  struct Case {
    const char* query;
    std::string match;
    Strings conds;
    std::vector<sqlArg> args;
  };
  // Filter names are case-sensitive, so Tag:x is searched as a word. An empty tag: or folder: is
  // also kept as a word, but an unknown has: value or a malformed date disappears without leaving
  // a word or a condition. Tags are lowercased, beyond ASCII too, whereas folders keep their case
  // and get exactly one trailing slash.
  const Case cases[] = {
      {"plan", "\"plan\"*", {}, {}},
      {"plan big", "\"plan\"* \"big\"*", {}, {}},
      {"\"exact phrase\"", "\"exact phrase\"*", {}, {}},
      {"AND OR NOT NEAR", "\"AND\"* \"OR\"* \"NOT\"* \"NEAR\"*", {}, {}},
      {"a-b x:y", "\"a-b\"* \"x:y\"*", {}, {}},
      {"title:plan Tag:x", "\"title:plan\"* \"Tag:x\"*", {}, {}},
      {"tag:#Project", "", {tagCond}, strs({"project", "project/", "project/"})},
      {"tag:\u00C9T\u00C9", "", {tagCond}, strs({"\u00E9t\u00E9", "\u00E9t\u00E9/", "\u00E9t\u00E9/"})},
      {"tag: folder:", "\"tag:\"* \"folder:\"*", {}, {}},
      {"folder:/work/", "", {folderCond}, strs({"work/", "work/"})},
      {"folder:\"My Notes\"", "", {folderCond}, strs({"My Notes/", "My Notes/"})},
      {"has:image has:pdf", "", {hasCond, hasCond}, strs({"image", "pdf"})},
      {"has:video has: has:Image", "", {}, {}},
      {"--- :: ...", "", {}, {}},
      {"created:2024-02-30 updated:>2024-03-01 created:24-03-01 created:2024-3-01", "", {}, {}},
      {"x tag:a", "\"x\"*", {tagCond}, strs({"a", "a/", "a/"})},
      {"\u65E5\u672C", "\"\u65E5\u672C\"*", {}, {}},
  };
  for (const auto& c : cases) {
    parsedQuery q = parseQuery(c.query);
    EXPECT_EQ(q.match, c.match) << c.query;
    EXPECT_EQ(q.conds, c.conds) << c.query;
    EXPECT_EQ(q.args, c.args) << c.query;
  }
}

TEST(SearchQuery, DatesAreLocalDays) {
  // The millisecond constants below are midnights in Berlin, so the zone has to be set before any
  // query is parsed.
  ZoneScope zone("Europe/Berlin");
  // 2024-03-31 is 23 hours long in Berlin (summer time starts).
  const int64_t d = 1711839600000;  // 2024-03-31 00:00 +01:00
  // e - d is 82,800,000 ms, or 23 hours. Adding a fixed 24 hours to d would give 01:00 on 1 April
  // and miss this value.
  const int64_t e = 1711922400000;  // 2024-04-01 00:00 +02:00
  struct Case {
    const char* query;
    Strings conds;
    std::vector<sqlArg> args;
  };
  // A day is a half-open range from its midnight to the next. That is why <= 31 March becomes a
  // strict comparison with 1 April's midnight, which keeps the whole last day.
  const Case cases[] = {
      {"created:2024-03-31", {"n.created >= ? AND n.created < ?"}, {d, e}},
      {"updated:>=2024-03-31", {"n.updated >= ?"}, {d}},
      {"updated:<=2024-03-31", {"n.updated < ?"}, {e}},
      {"created:2024-02-29", {"n.created >= ? AND n.created < ?"}, {int64_t{1709161200000}, int64_t{1709247600000}}},
      {"created:2023-02-29", {}, {}},
  };
  for (const auto& c : cases) {
    parsedQuery q = parseQuery(c.query);
    EXPECT_EQ(q.conds, c.conds) << c.query;
    EXPECT_EQ(q.args, c.args) << c.query;
    EXPECT_EQ(q.match, "") << c.query;
  }
}


class Search : public TempVault {
 protected:
  // Flattens each hit to its kind and path, such as "body a.md". A failed search also returns an
  // empty list, but it records a test failure first, so expecting an empty result still proves
  // that the search succeeded.
  std::vector<std::string> run(const std::string& q, int limit = 50) {
    auto r = vault->Search(q, limit);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (r)
      for (auto& h : *r) out.push_back(h.Where + " " + h.Path);
    return out;
  }
};

// One note is prepared for each pass, and the hits must come as title, tag, body, ocr. Text
// recognised in an image is reported under the note that embeds it, with the image named in
// Attachment.
TEST_F(Search, PassesComeInOrderWithMarkedSnippets) {
  writeRaw("attachments/scan.png", "png");
  writeRaw("attachments/scan.png.ocr.txt", "the scanned page lists plans");
  put("body.md", "we planned it");
  put("Planning.md", "also planned here");  // title and body: given once, as title
  put("tagged.md", "nothing\n\n#planning");
  put("scanned.md", "![[scan.png]]");
  put("unrelated.md", "nothing at all");

  auto r = vault->Search("plan", 50);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  const Hit& title = (*r)[0];
  EXPECT_EQ(title.Where, "title");
  EXPECT_EQ(title.Path, "Planning.md");
  // The bytes 1 and 2 enclose the whole matched word, not just the typed prefix plan.
  EXPECT_EQ(title.Snippet, "\x01Planning\x02");
  const Hit& tag = (*r)[1];
  EXPECT_EQ(tag.Where, "tag");
  EXPECT_EQ(tag.Path, "tagged.md");
  EXPECT_EQ(tag.Snippet, "\x01planning\x02");
  EXPECT_EQ(tag.Tags, Strings{"planning"});
  const Hit& body = (*r)[2];
  EXPECT_EQ(body.Where, "body");
  EXPECT_EQ(body.Path, "body.md");
  EXPECT_EQ(body.Snippet, "we \x01planned\x02 it");
  EXPECT_EQ(body.Attachment, "");
  const Hit& ocr = (*r)[3];
  EXPECT_EQ(ocr.Where, "ocr");
  EXPECT_EQ(ocr.Path, "scanned.md");
  EXPECT_EQ(ocr.Attachment, "scan.png");
  EXPECT_EQ(ocr.Snippet, "the scanned page lists \x01plans\x02");

  base::ordered_json j = ocr;
  EXPECT_EQ(base::dump(j), R"({"path":"scanned.md","title":"scanned","tags":[],"where":"ocr",)"
                           R"("snippet":"the scanned page lists \u0001plans\u0002","attachment":"scan.png",)"
                           R"("updated_at":)" + std::to_string(ocr.UpdatedAt) + "}");
  // The attachment key is left out when there is none, rather than written as an empty string.
  j = body;
  EXPECT_EQ(j.find("attachment"), j.end());
}

TEST_F(Search, LimitsAndEmptyQueries) {
  for (int i = 0; i < 10; ++i) put("plan" + std::to_string(i) + ".md", "plan body");
  EXPECT_EQ(run("plan", 3).size(), 3u);
  EXPECT_EQ(run("plan", 10).size(), 10u);
  // Notes found by the title pass do not use up the body pass's rows.
  put("zz.md", "plan only in the body");
  // Ten title hits leave one row. The body text matches in all eleven notes, so that row must go
  // to the one note not yet listed.
  auto all = run("plan", 11);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.back(), "body zz.md");

  // A limit of zero or below, and a query with nothing searchable in it, give an empty success and
  // not an error.
  EXPECT_TRUE(run("plan", 0).empty());
  EXPECT_TRUE(run("plan", -1).empty());
  EXPECT_TRUE(run("").empty());
  EXPECT_TRUE(run("!!! -- ::").empty());
}

TEST_F(Search, QueryTextNeverActsAsSyntax) {
  put("a.md", "the big plan is here");
  put("b.md", "plan big, another order");
  put("c.md", "caf\u00E9 and AND words");
  EXPECT_EQ(run("\"big plan\""), Strings{"body a.md"});
  EXPECT_EQ(run("big plan").size(), 2u);
  EXPECT_EQ(run("cafe"), Strings{"body c.md"});  // diacritics ignored
  // These hold operators and punctuation of the full-text query language. Only success is checked
  // here; the words they match are checked separately.
  for (const char* q : {"AND", "NOT plan", "plan OR", "pl\"an", "NEAR(plan)", "a:b", "-plan", "plan*", "(", "^plan"})
    EXPECT_TRUE(vault->Search(q, 10)) << q;
  EXPECT_EQ(run("NOT plan"), Strings{});  // every word must match, NOT included
  EXPECT_EQ(run("and"), Strings{"body c.md"});
}

// Thousands of terms held the index for seconds, six thousand filters and
// a NUL were 500s: each is a clear client error now.
TEST_F(Search, QueriesOverTheLimitsAreRefused) {
  put("a.md", "alpha");
  auto words = [](int n, const std::string& w) {
    std::string q;
    for (int i = 0; i < n; ++i) q += w + std::to_string(i) + " ";
    return q;
  };
  // The limit is inclusive: 64 passes and 65 is refused. Words and filters are counted separately,
  // each with its own message.
  EXPECT_TRUE(vault->Search(words(64, "a"), 10));
  EXPECT_TRUE(vault->Search(words(64, "tag:t"), 10));
  const struct {
    std::string q;
    std::string message;
  } cases[] = {
      {words(65, "a"), "bad query: a query holds at most 64 words; this one has 65"},
      {words(6000, "tag:t"), "bad query: a query holds at most 64 filters; this one has 6000"},
      {std::string("al\0pha", 6), "bad query: the query holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = vault->Search(c.q, 10);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().is(ErrBadQuery));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The workshop note guards the prefix tests: #projects must not match project, nor workshop/ match
// work, which holds because the comparison includes the slash. Queries made of filters alone list
// the newest first, so b.md at base + 2000 precedes a.md at base.
TEST_F(Search, Filters) {
  put("work/a.md", "#project\nalpha");
  put("work/sub/b.md", "#project/alpha\nalpha");
  put("workshop/c.md", "#projects\nalpha");
  put("d.md", "![[doc.pdf]] alpha");
  const int64_t base = 1700000000000;
  touch("work/a.md", base);
  touch("work/sub/b.md", base + 2000);
  touch("workshop/c.md", base + 1000);
  touch("d.md", base + 3000);
  ASSERT_TRUE(vault->Scan());

  EXPECT_EQ(run("tag:#Project"), (Strings{"title work/sub/b.md", "title work/a.md"}));
  EXPECT_EQ(run("folder:/work/"), (Strings{"title work/sub/b.md", "title work/a.md"}));
  EXPECT_EQ(run("has:pdf"), Strings{"title d.md"});
  EXPECT_EQ(run("has:video"), Strings{});
  // b.md's tag project/alpha holds the word alpha: the tag pass finds it.
  EXPECT_EQ(run("alpha folder:work"), (Strings{"tag work/sub/b.md", "body work/a.md"}));
  EXPECT_EQ(run("tag:project/alpha alpha"), Strings{"tag work/sub/b.md"});

  auto r = vault->Search("folder:work", 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Snippet, "b");  // filters alone: the title is the snippet
  EXPECT_EQ((*r)[0].UpdatedAt, base + 2000);
}

// In UTC both times fall on 11 March, at 03:30 and 04:30, so the first query finds early.md only
// if days are counted in local time.
TEST_F(Search, UpdatedDaysAreLocal) {
  ZoneScope zone("America/New_York");
  put("early.md", "x");
  put("late.md", "x");
  // 2024-03-10 23:30 and 2024-03-11 00:30 in New York (-04:00 after the change).
  touch("early.md", 1710127800000);
  touch("late.md", 1710131400000);
  ASSERT_TRUE(vault->Scan());
  EXPECT_EQ(run("updated:2024-03-10"), Strings{"title early.md"});
  EXPECT_EQ(run("updated:>=2024-03-11"), Strings{"title late.md"});
  EXPECT_EQ(run("updated:<=2024-03-10"), Strings{"title early.md"});
  EXPECT_EQ(run("updated:2024-02-30").size(), 0u);  // an invalid date is dropped: no query left
}

}  // namespace
}  // namespace kiv::vault
