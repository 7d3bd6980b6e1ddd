/*
 * Feeds short note texts to the parser and compares the tags, links, embeds and body it returns,
 * mostly through tables of cases that one loop walks. The pure helpers under it, for tag cleaning,
 * front matter, snippets, attachment names and trimming, are also called directly, so a failure
 * there can be told from one in parse. Offsets are bytes into the whole content, not into the
 * body. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "vault/parse.h"

namespace kiv::vault {
namespace {

using Strings = std::vector<std::string>;

// Keeps the order of the links and their repeats, so "[[a]] [[a]]" gives {"a", "a"} and a
// comparison also checks how many links were found.
Strings targets(const parsedNote& n) {
  Strings out;
  for (auto& l : n.links) out.push_back(l.target);
  return out;
}

TEST(Parse, PatternsCompile) {
  // RE2 does not throw on a bad pattern: it clears ok() and then matches nothing, which would
  // otherwise show up only as missing links or tags.
  for (const re2::RE2* re : {&wikiRe(), &imageRe(), &tagRe(), &extRe(), &dropRe(), &linkTextRe(), &markRe()})
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
}

TEST(Parse, CleanTags) {
  struct Case {
    Strings raw;
    // Lower-case, sorted and without repeats: {"b", "B", "a"} becomes {"a", "b"}. One leading "#"
    // goes, so "##double" keeps its second.
    Strings want;
  };
  const Case cases[] = {
      {{"Project/", "/project", "#project"}, {"project"}},
      {{"Work", "#Home", "2024", "a b", ""}, {"home", "work"}},
      {{"##double"}, {"#double"}},
      {{"  #spaced  "}, {"spaced"}},
      {{"\u0661\u0662"}, {}},                        // Arabic-Indic digits are all digits
      {{"x1", "1x"}, {"1x", "x1"}},                  // digits with a letter stay
      {{"\u00C9t\u00E9", "\u00E9t\u00E9"}, {"\u00E9t\u00E9"}},  // Unicode case mapping
      {{"ISTANBUL"}, {"istanbul"}},                  // root locale: no dotless i
      {{"a\u00A0b"}, {}},                            // no-break space is white space
      {{"b", "B", "a"}, {"a", "b"}},
      {{"/"}, {}},
  };
  // A vector has no stream operator, so PrintToString is what lets a failure show its input.
  for (const auto& c : cases) EXPECT_EQ(cleanTags(c.raw), c.want) << ::testing::PrintToString(c.raw);
}

TEST(Parse, FrontMatterAndItsTags) {
  struct Case {
    const char* name;
    std::string content;
    Strings tags;
    // Byte offset just past the closing line and its newline, or 0 when there is no block. For the
    // CRLF case: 5 for the opening line, 9 for "tags: x" and 5 for the dots make 19.
    size_t bodyStart;
  };
  // An inline list splits at blanks as well as commas, so "a b" gives two tags here, while
  // cleanTags drops it when handed it as one item. In the byte-order mark cases the character
  // after \xBF must not be a hex digit, or the escape would swallow it.
  const Case cases[] = {
      {"inline list", "---\ntags: [Work, #Home, 2024, a b]\n---\nbody", {"a", "b", "home", "work"}, 39},
      {"dash list stops at the next key",
       "---\ntags:\n  - one\n- 'two'\ntitle: x\n- three\n---\n", {"one", "two"}, 47},
      {"dots close, CRLF", "---\r\ntags: x\r\n...\r\nrest", {"x"}, 19},
      {"closing line is the last line", "---\ntags: y\n---", {"y"}, 15},
      {"closing line with trailing blanks", "---\ntags: y\n---  \nz", {"y"}, 18},
      {"only the first tags line", "---\ntags: a\ntags: b\n---\n", {"a"}, 24},
      {"capital key and indented key are not read", "---\nTags: a\n  tags: b\n---\n", {}, 26},
      {"opening fence followed by a blank", "--- \ntags: a\n---\n", {}, 0},
      {"indented fence", " ---\ntags: a\n---\n", {}, 0},
      {"quotes at both ends of items", "---\ntags: [\"x\", 'y']\n---\n", {"x", "y"}, 25},
      {"no newline at all", "---", {}, 0},
      // Editors that save a byte-order mark put it in front of the block;
      // offsets still count it.
      {"byte-order mark before the block", "\xEF\xBB\xBF---\ntags: [fmtag]\n---\nbody #inline", {"fmtag", "inline"}, 25},
      {"byte-order mark, CRLF", "\xEF\xBB\xBF---\r\ntags: x\r\n---\r\n", {"x"}, 22},
      {"only one mark is skipped", "\xEF\xBB\xBF\xEF\xBB\xBF---\ntags: a\n---\n", {}, 0},
      {"a mark in front of no block", "\xEF\xBB\xBFtext #t", {"t"}, 0},
      {"a mark alone", "\xEF\xBB\xBF", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frontMatter(c.content).bodyStart, c.bodyStart);
    parsedNote n = parse(c.content);
    // These are the tags of the block and of the prose together, as "fmtag" and "inline" show.
    EXPECT_EQ(n.tags, c.tags);
    // With bodyStart 0 the body is the whole content, a leading byte-order mark included.
    EXPECT_EQ(n.body, c.content.substr(c.bodyStart));
  }
}

TEST(Parse, LinkOffsetsCountTheByteOrderMark) {
  const std::string content = "\xEF\xBB\xBF---\ntags: x\n---\nSee [[Plan]].";
  parsedNote n = parse(content);
  ASSERT_EQ(n.links.size(), 1u);
  // The mark takes 3 bytes and the block 16, so the link starts at 23, though it is at 4 in the
  // body.
  EXPECT_EQ(n.links[0].start, content.find("[[Plan"));
  EXPECT_EQ(content.substr(n.links[0].start, n.links[0].end - n.links[0].start), "[[Plan]]");
  EXPECT_EQ(n.body, "See [[Plan]].");
}

// Without a closing line the block's text is ordinary body: its "tags:" line yields nothing, while
// links and inline tags below it count.
TEST(Parse, UnclosedFrontMatterIsProse) {
  parsedNote n = parse("---\ntags: hidden\nsee [[Plan]] #visible\n");
  EXPECT_EQ(n.tags, Strings{"visible"});
  EXPECT_EQ(targets(n), Strings{"Plan"});
  EXPECT_EQ(n.body, "---\ntags: hidden\nsee [[Plan]] #visible\n");
}

// Inside a closed block only the tags key gives tags; a "#" or "[[" in another value is ignored.
TEST(Parse, LinksInFrontMatterAreNotLinks) {
  parsedNote n = parse("---\nsee: \"[[Hidden]] #nottag\"\n---\n[[Shown]]");
  EXPECT_EQ(targets(n), Strings{"Shown"});
  EXPECT_TRUE(n.tags.empty());
}

TEST(Parse, LinkPartsAndPositions) {
  std::string content = "---\ntags: x\n---\nSee [[Plan#Goals|the goals]] and ![[Other]].";
  parsedNote n = parse(content);
  // Stops the test here on a wrong count, since the indexing below would read past the end.
  ASSERT_EQ(n.links.size(), 2u);
  const wikilink& a = n.links[0];
  EXPECT_EQ(a.target, "Plan");
  EXPECT_EQ(a.heading, "#Goals");
  EXPECT_EQ(a.alias, "|the goals");
  EXPECT_EQ(a.start, content.find("[[Plan"));
  EXPECT_EQ(content.substr(a.start, a.end - a.start), "[[Plan#Goals|the goals]]");
  // Heading and alias keep their leading "#" and "|", so the parts can be joined again without
  // knowing which of them are empty.
  EXPECT_EQ("[[" + a.target + a.heading + a.alias + "]]", "[[Plan#Goals|the goals]]");
  EXPECT_EQ(a.snippet, "See [[Plan#Goals|the goals]] and ![[Other]].");
  // An embedded note is a link that starts at its "[[".
  EXPECT_EQ(n.links[1].start, content.find("[[Other"));
  EXPECT_EQ(n.links[1].target, "Other");
}

// A fence closes only on a line of its own character, at least as long as the opening and with no
// text after it. An inline span closes on a backtick run of equal length; a run without a partner
// is plain text. Text is searched in the pieces between spans, so no link reaches across one.
TEST(Parse, SkippedAndKeptLinks) {
  struct Case {
    const char* name;
    const char* content;
    Strings links;
  };
  const Case cases[] = {
      {"backtick fence", "```\n[[a]]\n```\n[[b]]", {"b"}},
      {"tilde fence with language", "~~~ js\n[[a]]\n~~~\n[[b]]", {"b"}},
      {"indented fence", "   ```\n[[a]]\n   ```\n[[b]]", {"b"}},
      {"four backticks not closed by three", "````\n```\n[[a]]\n````\n[[b]]", {"b"}},
      {"backtick fence not closed by tildes", "```\n~~~\n[[a]]\n```\n[[b]]", {"b"}},
      {"closing line with text is no closing", "```\n``` x\n[[a]]\n```\n[[b]]", {"b"}},
      {"unclosed fence hides the rest", "[[a]]\n```\n[[b]]\n[[c]]", {"a"}},
      {"two-character fence is no fence", "``\n[[a]]", {"a"}},
      {"inline span", "x `[[a]]` [[b]]", {"b"}},
      {"double span holds single backticks", "``a `[[a]]` b`` [[b]]", {"b"}},
      {"unmatched backtick keeps links", "`[[a]] and [[b]]", {"a", "b"}},
      {"span of other length passed over", "`` x ` [[a]] `` [[b]]", {"b"}},
      {"no match across a span", "[[a `x` b]]", {}},
      {"empty targets", "[[]] [[#Heading]] [[|alias]] [[  ]]", {}},
      {"trimmed target", "[[  Plan  ]]", {"Plan"}},
      {"brackets inside break the link", "[[a[b]]", {}},
      {"repeated target", "[[a]] [[a]]", {"a", "a"}},
      {"date-like name is a note", "[[2024.01]]", {"2024.01"}},
      {"extension with a blank is a note", "[[a. b]]", {"a. b"}},
      {".md in capitals is a note", "[[Plan.MD]]", {"Plan.MD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(targets(parse(c.content)), c.links) << c.name;
}

// Embeds are base names, listed once each. Within a piece of text wiki forms come before Markdown
// images, whatever their order there; a code span starts a new piece, which is why the last two
// ordering cases differ.
TEST(Parse, Embeds) {
  struct Case {
    const char* name;
    const char* content;
    Strings embeds;
  };
  const Case cases[] = {
      {"one picture three ways", "![[a.png]] [[a.png]] ![x](attachments/a.png)", {"a.png"}},
      {"base name of a folder target", "[[attachments/photo.png]]", {"photo.png"}},
      {"escaped destination", "![scan](my%20scan.pdf)", {"my scan.pdf"}},
      {"bad escape used as written", "![x](a%zz.png)", {"a%zz.png"}},
      {"plus sign stays", "![x](a+b.png)", {"a+b.png"}},
      {"remote image", "![x](https://example.com/a.png)", {}},
      {"blank in destination", "![x](<my scan.png>)", {}},
      {"angle brackets and title", "![x]( <b.gif> \"Title\" )", {"b.gif"}},
      {"plain markdown link", "[x](a.png)", {}},
      {"wiki embeds before images within a piece", "![y](b.png) ![[c.jpg]]", {"c.jpg", "b.png"}},
      {"pieces in text order", "![y](b.png) `code` ![[c.jpg]]", {"b.png", "c.jpg"}},
      {"excalidraw counts", "[[Sketch.excalidraw]]", {"Sketch.excalidraw"}},
  };
  for (const auto& c : cases) {
    parsedNote n = parse(c.content);
    EXPECT_EQ(n.embeds, c.embeds) << c.name;
    // A wiki target that names an attachment goes to embeds alone, even without the "!".
    EXPECT_TRUE(n.links.empty()) << c.name;
  }
}

// A "#" opens a tag at the start of a piece or after white space, so "a#b" has none, yet "#after"
// counts right behind a code span. Digits alone are dropped, as in cleanTags.
TEST(Parse, InlineTags) {
  struct Case {
    const char* content;
    Strings tags;
  };
  const Case cases[] = {
      {"# Heading\n## Sub", {}},
      {"#work and #Work", {"work"}},
      {"a#b c#d", {}},
      {"#project/alpha", {"project/alpha"}},
      {"tab\t#x", {"x"}},
      {"`code`#after", {"after"}},
      {"`#incode`", {}},
      {"#caf\u00E9 #\u65E5\u672C", {"caf\u00E9", "\u65E5\u672C"}},
      {"#2024", {}},
      {"#a#b", {"a"}},
      {"```\n#fenced\n```\n#out", {"out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.content).tags, c.tags) << c.content;
}

TEST(Parse, SnippetAroundLongLines) {
  std::string before(200, 'a');
  std::string after(100, 'b');
  std::string content = "first\n" + before + "[[x]]" + after + "\nlast";
  parsedNote n = parse(content);
  ASSERT_EQ(n.links.size(), 1u);
  // The snippet stays within the link's own line, so "first" and "last" are absent, and each side
  // is cut to the 80 bytes nearest the link.
  EXPECT_EQ(n.links[0].snippet, "\u2026" + std::string(80, 'a') + "[[x]]" + std::string(80, 'b') + "\u2026");

  // A side of exactly 80 bytes stays whole, without an ellipsis.
  std::string exact = std::string(80, 'c') + "[[y]]" + std::string(80, 'd');
  // 80 and 85 are the link's start and its end, one past the last bracket.
  EXPECT_EQ(around(exact, 80, 85), exact);

  // A cut never splits a character: "é" is two bytes.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\u00E9";
  std::string c2 = wide + "[[z]]";
  std::string s = around(c2, wide.size(), wide.size() + 5);
  ASSERT_TRUE(s.starts_with("\u2026"));
  // wide holds 120 bytes, so the cut falls at byte 40 and leaves 40 whole characters before the
  // link.
  EXPECT_EQ(s, "\u2026" + wide.substr(wide.size() - 80) + "[[z]]");

  // Blanks at the ends are trimmed; the ellipsis comes after trimming.
  EXPECT_EQ(around("   [[q]]   \n", 3, 8), "[[q]]");
}

// The two answers are separate: "d.svg" is an attachment of kind "other". Digits alone or a blank
// after the dot make no extension, a dot in a folder name does not count, and ".md" is a note in
// any letter case.
TEST(Parse, AttachmentsAndKinds) {
  struct Case {
    const char* name;
    bool attachment;
    const char* kind;
  };
  const Case cases[] = {
      {"a.PNG", true, "image"},
      {"x.JPEG", true, "image"},
      {"doc.pdf", true, "pdf"},
      {"d.svg", true, "other"},
      {"Minutes.final", true, "other"},
      {"2024.01", false, "other"},
      {"Plan", false, "other"},
      {"Plan.md", false, "other"},
      {"Plan.Md", false, "other"},
      {"folder.d/file", false, "other"},
      {"a. b", false, "other"},
      {"scan.heic", true, "image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAttachment(c.name), c.attachment) << c.name;
    EXPECT_EQ(kindOf(c.name), c.kind) << c.name;
  }
}

TEST(Parse, TrimSpaceIsUnicodeAware) {
  // No-break space, ideographic space and paragraph separator take several bytes each in UTF-8, so
  // a byte-wise isspace would miss them; the inner blank stays.
  EXPECT_EQ(trimSpace("\u00A0\u3000 x y\t\u2029"), "x y");
  EXPECT_EQ(trimSpace("\u00E9"), "\u00E9");
  EXPECT_EQ(trimSpace(" \n "), "");
}

}  // namespace
}  // namespace kiv::vault
