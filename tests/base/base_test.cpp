/*
 * Checks the base layer through its visible results: errors, ids, encodings, JSON, UTF-8 and the
 * SQLite wrapper. Expected values are either written out by hand or produced by a second route to
 * the same bytes, so a fast writer is held against the plain dump and escape path. The SQLite
 * tests share a fixture with a temporary directory and go from opening a file to taking a lease,
 * then to statements or transactions run through that lease. Results are unwrapped with a star
 * only where success is expected, since a failure holds no value to read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/id.h"
#include "base/json.h"
#include "base/json_pieces.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::base {
namespace {

// Both sentinels carry the same text on purpose: if errors were matched by text instead of
// identity, the ErrB check on the first error would wrongly succeed.
constexpr Sentinel ErrA{"not found"};
constexpr Sentinel ErrB{"not found"};

TEST(Error, SentinelSurvivesWrappingAndEqualTextsStayDistinct) {
  // The message grows from the inside out: the sentinel text goes before the detail, giving "not
  // found: note x.md", and wrap then puts "vault: " in front without losing the match with ErrA.
  Error e = make_error(ErrA, "note x.md").wrap("vault");
  EXPECT_EQ(e.message(), "vault: not found: note x.md");
  EXPECT_TRUE(is(e, ErrA));
  EXPECT_FALSE(is(e, ErrB));
  // Tagging with a second sentinel puts its text in front and keeps the first one, so one error
  // then answers to both.
  Error outer = e.as(ErrB);
  EXPECT_EQ(outer.message(), "not found: vault: not found: note x.md");
  EXPECT_TRUE(is(outer, ErrA));
  EXPECT_TRUE(is(outer, ErrB));
  EXPECT_EQ(make_error(ErrA).message(), "not found");
}

TEST(Id, NewIDIsTimeThenRandomHex) {
  // Read before the id is made, so the time inside the id can be equal or later but not earlier.
  int64_t before = now_ms();
  std::string id = NewID();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first 12 of the 20 digits are the time in milliseconds, in hexadecimal.
  EXPECT_GE(std::stoll(id.substr(0, 12), nullptr, 16), before);
  // Two ids made in a row can fall in the same millisecond, so the difference has to come from the
  // 8 digits after the time.
  EXPECT_NE(NewID(), NewID());
}

TEST(Encoding, Base64RoundTripsAndRefusesMalformed) {
  struct Case {
    std::string raw, b64;
  };
  // The rows cover input lengths that leave 0, 1 and 2 bytes over, hence no, two or one padding
  // signs. The last row passes its length, 3, because the literal would otherwise end at the zero
  // byte; ff 00 10 splits into the six-bit values 63, 48, 0 and 16, which are written as /, w, A
  // and Q.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {std::string("\xff\x00\x10", 3), "/wAQ"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.b64);
    std::string back;
    ASSERT_TRUE(base64_decode(c.b64, back)) << c.b64;
    EXPECT_EQ(back, c.raw);
  }
  // Refused in turn: a length that is not a multiple of four, a single digit whose six bits cannot
  // fill a byte, padding followed by more data, a character outside the alphabet, and padding in
  // front.
  std::string out;
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zg="})
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

TEST(Encoding, Sha256AndSecretCompare) {
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(secret_equal("token", "token"));
  EXPECT_FALSE(secret_equal("token", "tokem"));
  // A matching prefix is not enough; the lengths must agree as well.
  EXPECT_FALSE(secret_equal("token", "token2"));
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  // e2 82 are the first two bytes of a three-byte character. The cut-off pair becomes one
  // replacement character, EF BF BD, not one for each byte.
  json v = {{"t", std::string("ab\xe2\x82", 4)}};
  EXPECT_EQ(dump(v), "{\"t\":\"ab\xEF\xBF\xBD\"}");
}

TEST(Json, CompactKeepsStringsByteForByte) {
  // Spaces and newlines go only when they stand outside strings. The escaped quote must not be
  // taken for the end of the string, or the space before y would be lost.
  EXPECT_EQ(compact_json("{ \"a b\" : [1, 2],\n \"c\":\"x\\\" y\" }"),
            "{\"a b\":[1,2],\"c\":\"x\\\" y\"}");
  EXPECT_EQ(escape_html("{\"h\":\"<a>&\"}"), "{\"h\":\"\\u003ca\\u003e\\u0026\"}");
}

TEST(Json, ObjectWriterKeepsOrderAndSplicesRaw) {
  // The payload is copied as given, so its b stays before its a; going through a parser that sorts
  // keys would change those bytes.
  std::string s = ObjectWriter().field("z", 1).raw("payload", "{\"b\":2,\"a\":1}").field("a", "x").finish();
  EXPECT_EQ(s, "{\"z\":1,\"payload\":{\"b\":2,\"a\":1},\"a\":\"x\"}");
}

// Keys and values are written without the JSON library when they need no
// escaping; either way the bytes are the library's own.
TEST(Json, ObjectWriterWritesWhatTheLibraryWrites) {
  const std::string texts[] = {"",         "plain id-01_x.y", "say \"hi\"", "back\\slash", "tab\tline\n",
                               "\x01\x1f", "del\x7f",        "caf\xc3\xa9",    "bad\xff\xfe",   "<&>"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // Each text serves as key and as value, because both need the same escaping.
    EXPECT_EQ(ObjectWriter().field(t, t).finish(), dump(ordered_json{{t, t}}));
  }
  // The smallest 64-bit value has no positive counterpart, so a writer that negates the number to
  // get its digits would overflow here.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1700000000000}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()})
    EXPECT_EQ(ObjectWriter().field("n", n).finish(), dump(ordered_json{{"n", n}}));
  // A JSON value is written as one, not taken for text or a number.
  ordered_json err = {{"code", -32601}, {"message", "no such method"}};
  EXPECT_EQ(ObjectWriter().field("error", err).field("ok", true).finish(),
            R"({"error":{"code":-32601,"message":"no such method"},"ok":true})");
}

TEST(Json, FirstValueOnlyAndCaseInsensitiveLookup) {
  // Reading stops at the end of the first value and ignores what follows, whereas parse_json
  // accepts nothing but whitespace after it and so refuses "{} {}" below.
  auto v = parse_first_value("{\"Name\":\"x\",\"n\":3} trailing garbage");
  ASSERT_TRUE(v);
  EXPECT_EQ(get_string(*v, "name"), "x");
  EXPECT_EQ(get_int(*v, "N"), 3);
  EXPECT_EQ(get_string(*v, "n"), std::nullopt);  // wrong type counts as absent
  EXPECT_FALSE(parse_first_value("{\"a\":"));
  EXPECT_FALSE(parse_json("{} {}"));
}

// A few bytes of '[' per level must not build a tree: nesting beyond the
// bound is refused by both readers, and only brackets that open values
// count, not those inside strings or after the first value. A byte-order
// mark in front changes nothing: the check sees what the parser parses.
TEST(Json, NestingDepthIsBounded) {
  constexpr int kMaxJSONDepth = 64;
  // Builds a value nested to an exact depth: two levels of square brackets give [[1]].
  auto nest = [](int levels, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  // The two flags are the expected outcomes of parse_json and parse_first_value. They differ only
  // where text follows a complete first value. Objects and arrays count towards the same bound, so
  // one object around 64 arrays makes 65 levels and is refused.
  struct Case {
    std::string text;
    bool whole_ok, first_ok;
  } cases[] = {
      {nest(kMaxJSONDepth, "[", "]"), true, true},
      {nest(kMaxJSONDepth + 1, "[", "]"), false, false},
      {nest(kMaxJSONDepth + 1, "{\"a\":", "}"), false, false},
      {"{\"a\":" + nest(kMaxJSONDepth, "[", "]") + "}", false, false},
      {std::string(1 << 20, '['), false, false},
      {"[\"" + std::string(1000, '[') + "\"]", true, true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true, true},
      {"{} " + std::string(1000, '['), false, true},
      {"1 " + std::string(1000, '['), false, true},
      {"\"x\" " + std::string(1000, '['), false, true},
  };
  for (const auto& c : cases) {
    // Results without a mark are the reference: with the mark in front, the value, or the error
    // text with its position, must stay the same.
    auto plain_whole = parse_json(c.text);
    auto plain_first = parse_first_value(c.text);
    for (std::string mark : {"", "\xEF\xBB\xBF"}) {
      // One case is a mebibyte of brackets, so the trace shows just the first 80 bytes.
      SCOPED_TRACE((mark.empty() ? "" : "mark, ") + c.text.substr(0, 80));
      auto whole = parse_json(mark + c.text);
      auto first = parse_first_value(mark + c.text);
      ASSERT_EQ(bool(whole), c.whole_ok);
      ASSERT_EQ(bool(first), c.first_ok);
      if (whole) EXPECT_EQ(*whole, *plain_whole);
      else EXPECT_EQ(whole.error().message(), plain_whole.error().message());
      if (first) EXPECT_EQ(*first, *plain_first);
      else EXPECT_EQ(first.error().message(), plain_first.error().message());
    }
  }
  auto deep = parse_first_value("\n  " + std::string(100, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid JSON: parse error at line 2, column 67: nesting deeper than 64 levels");
  // The parser would take a second mark for the first: refused.
  const std::string twice = "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(100, '[') + std::string(100, ']');
  EXPECT_FALSE(parse_json(twice));
  EXPECT_FALSE(parse_first_value(twice));
}

TEST(Utf8, CutBacksUpToCharacterBoundary) {
  // The characters start at bytes 0, 1 and 3, and the text is 6 bytes long. A cut at 2 would split
  // the second character and falls back to 1; a cut at 5 falls back to 3.
  std::string s = "a\xc3\xa9\xe2\x82\xac";  // a é €
  EXPECT_EQ(cut_utf8(s, 2), "a");
  EXPECT_EQ(cut_utf8(s, 3), "a\xc3\xa9");
  EXPECT_EQ(cut_utf8(s, 5), "a\xc3\xa9");
  EXPECT_EQ(cut_utf8(s, 6), s);
  EXPECT_TRUE(valid_utf8(s));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));    // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(sanitize_utf8("a\xff"), "a\xEF\xBF\xBD");
}

TEST(Utf8, LowerIsUnicodeAwareAndLocaleIndependent) {
  setenv("LANG", "tr_TR.UTF-8", 1);
  EXPECT_EQ(lower("TITLE \xc3\x89T\xc3\x89"), "title \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(lower("I"), "i");
  unsetenv("LANG");
}

class SqliteTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir tmp_{"kiv-sqlite"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.str();
};

TEST_F(SqliteTest, OpensWithWalBusyTimeoutAndOwnerOnlyMode) {
  std::string path = dir_ + "/x.db";
  auto db = Db::open(path);
  ASSERT_TRUE(db) << db.error().message();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto l = (*db)->lease();
  auto s = l.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(s);
  // The inner star unwraps the result of prepare and the outer one that of step, whose value is
  // true when there is a row to read.
  ASSERT_TRUE(*(*s)->step());
  EXPECT_EQ((*s)->col_text(0), "wal");
  auto b = l.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(*(*b)->step());
  EXPECT_EQ((*b)->col_int(0), 5000);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Db::open(dir_ + "/t.db");
  ASSERT_TRUE(db);
  auto l = (*db)->lease();
  ASSERT_TRUE(l.exec("CREATE TABLE t(v INTEGER)"));
  {
    // This transaction leaves its scope without a commit, which must undo the insert. The table
    // was created outside it and therefore stays.
    auto tx = Tx::begin(l);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(l.exec("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = Tx::begin(l);
    ASSERT_TRUE(l.exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  // Joins the remaining rows into one text, so a surviving 1 would show up beside the 2.
  auto s = l.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*(*s)->step());
  EXPECT_EQ((*s)->col_text(0), "2");
}

// A damaged file is told apart from other failures, and the error names it.
TEST_F(SqliteTest, DamagedFileIsTaggedAndNamed) {
  std::string path = dir_ + "/junk.db";
  // The bytes do not begin with the SQLite header, so the file cannot be read as a database.
  kiv::testing::write_file(path, std::string(8192, 'j'));
  auto db = Db::open(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is(ErrDbCorrupt));
  EXPECT_TRUE(db.error().message().starts_with("open " + path + ": sqlite: ")) << db.error().message();

  // Reopened over a fresh file, the same handle works again.
  auto good = Db::open(dir_ + "/good.db");
  ASSERT_TRUE(good);
  // The callback removes the old file; its empty Status reports success.
  ASSERT_TRUE((*good)->reopen([&]() -> Status {
    std::filesystem::remove(dir_ + "/good.db");
    return {};
  }));
  auto l = (*good)->lease();
  EXPECT_TRUE(l.exec("CREATE TABLE t(v)"));
}

TEST_F(SqliteTest, ClosedDatabaseFailsCleanly) {
  auto db = Db::open(dir_ + "/c.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->close());
  // A lease can still be taken after close; the failure comes from prepare as an error that can be
  // matched.
  auto l = (*db)->lease();
  auto s = l.prepare("SELECT 1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrDbClosed));
}

}  // namespace
}  // namespace kiv::base

namespace kiv::base {
namespace {

// The one-pass writers give exactly the bytes of escape_html(dump(...)):
// the markup characters at the ends, side by side, control characters,
// quotes and backslashes, multi-byte text and invalid UTF-8.
TEST(Json, EscapingWritersMatchDumpThenEscape) {
  // The case that begins with a zero byte gives its length, 4, as the literal alone would make an
  // empty string.
  const std::string cases[] = {
      "",
      "plain",
      "<",
      "<>&",
      "&x<",
      "a<b>c&d",
      "<<<>>>&&&",
      std::string("\0\x01\x1f\x7f", 4),
      "\"\\/\b\f\n\r\t",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80<",
      "bad \xff\xfe <tail> \xc3",
      std::string(1000, '<') + std::string(1000, 'x'),
  };
  for (const auto& c : cases) {
    std::string want = escape_html(dump(json(c)));
    // Starts with text already in place to show that the writer appends and does not overwrite.
    std::string got = "prefix";
    append_json_string(got, c);
    EXPECT_EQ(got, "prefix" + want) << dump(json(c));
    // The escapers alone, over JSON text holding the case.
    std::string text = dump(json(c)) + "<&>";
    // A copy is moved in, because text is still needed as the reference for the other overload and
    // for the loop below.
    std::string byValue = text;
    EXPECT_EQ(escape_html(std::move(byValue)), escape_html(std::string_view(text))) << dump(json(c));
    // A plain byte loop serves as an independent reference. It may work byte by byte because the
    // three markup characters do not occur inside multi-byte UTF-8 sequences.
    std::string old;
    for (char ch : text) {
      if (ch == '<') old += "\\u003c";
      else if (ch == '>') old += "\\u003e";
      else if (ch == '&') old += "\\u0026";
      else old += ch;
    }
    EXPECT_EQ(escape_html(std::string_view(text)), old);
  }
}

// A string written in slices is byte for byte the string written whole,
// wherever the cuts fall: inside characters, between the bytes of broken
// ones, in runs of stray continuation bytes; and its announced size is the
// size written.
TEST(Json, StringInPiecesMatchesTheWholeString) {
  // One round is 26 bytes: whole characters of one to four bytes, then truncated ones, stray
  // continuation bytes and a quote. Dropping one or two bytes from the front shifts the cuts, and
  // dropping two makes the text begin with a continuation byte.
  std::string mixed;
  for (int i = 0; i < 6; ++i)
    mixed += std::string("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80<\x01") + "\xe2\x82" + "b" + "\x80\x80\x80\x80\x80" +
             "\xf0\x9f\x98" + "\xc3" + "\xff" + "\"";
  const std::string cases[] = {
      "",
      "plain text",
      std::string(300, '\x01'),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 <b>&amp;</b>",
      mixed,
      mixed.substr(1),
      mixed.substr(2),
  };
  for (const auto& c : cases) {
    std::string want;
    append_json_string(want, c);
    // The smallest slice, 4, is the length of the longest UTF-8 character; the largest exceeds
    // every case here, so the text fits in one slice.
    for (size_t slice : {4, 5, 6, 7, 13, 64 * 1024}) {
      SCOPED_TRACE(dump(json(c)) + " slice " + std::to_string(slice));
      JsonStringPieces p(c, slice);
      std::string got;
      size_t pieces = 0;
      // Emptying piece before each call keeps the previous round's text from being counted again.
      for (std::string piece; p.next(piece = {});) {
        EXPECT_LE(piece.size(), slice * 6 + 2);
        got += piece;
        ++pieces;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(p.size(), want.size());
      // Guards against writing everything at once: 300 bytes in slices of 4 need at least 75
      // pieces.
      EXPECT_GE(pieces, c.size() / slice);
    }
  }
}

TEST(Json, IntegersOutOfRangeCountAsAbsent) {
  // The first number is one below 2 to the 64th, too large for a signed 64-bit integer. 42.0 is
  // written as a fraction but has a whole value, so it is accepted.
  auto v = parse_json(R"({"big":18446744073709551615,"neg":-5,"f":1e300,"ok":42.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(get_int(*v, "big"), std::nullopt);
  EXPECT_EQ(get_int(*v, "neg"), -5);
  EXPECT_EQ(get_int(*v, "f"), std::nullopt);
  EXPECT_EQ(get_int(*v, "ok"), 42);
}

TEST(Encoding, Base64OfEveryTailLength) {
  std::string raw;
  for (int i = 0; i < 70; ++i) {
    // Adds one byte per round, so lengths 1 to 70 pass through each remainder by three. The cast
    // keeps the low eight bits: 7 * 37 is 259 and becomes 3.
    raw += static_cast<char>(i * 37);
    std::string back;
    ASSERT_TRUE(base64_decode(base64_encode(raw), back));
    EXPECT_EQ(back, raw);
  }
}

}  // namespace
}  // namespace kiv::base

namespace kiv::base {
namespace {

// A cached statement left before its last row must not pin the reader's
// snapshot: a second connection's checkpoint would then never finish.
TEST_F(SqliteTest, AbandonedStatementIsResetWhenLeaseEnds) {
  auto db = Db::open(dir_ + "/r.db");
  ASSERT_TRUE(db);
  {
    // A scope of its own ends this lease before the next one is taken.
    auto l = (*db)->lease();
    ASSERT_TRUE(l.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1),(2),(3)"));
  }
  sqlite3_stmt* raw = nullptr;
  {
    auto l = (*db)->lease();
    auto s = l.prepare("SELECT v FROM t");
    ASSERT_TRUE(s);
    // One step of three rows leaves the statement in the middle of its result, which is what makes
    // it busy.
    ASSERT_TRUE(*(*s)->step());
    raw = (*s)->raw();
    EXPECT_TRUE(sqlite3_stmt_busy(raw));
  }
  // Reading the pointer here relies on the statement staying in the cache: the end of the lease
  // resets it but must not finalize it.
  EXPECT_FALSE(sqlite3_stmt_busy(raw));
}

}  // namespace
}  // namespace kiv::base
