// The small decoders that several modules share: percent escapes, hexadecimal
// text, code points to UTF-8, and one member of JSON text as it was written.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/id.h"
#include "base/query.h"
#include "base/raw_member.h"
#include "base/utf8.h"

namespace kiv::base {
namespace {

// Runs each input with the given meaning of a plus sign and compares either the decoded bytes or
// the refusal. A percent sign must be followed by two hexadecimal digits, so "%4" and "100%" are
// refused, and "%%41" fails because the second percent sign is no digit.
TEST(PercentDecode, QueryAndPathText) {
  struct Case {
    const char* in;
    // Affects a literal plus only: "a+b%2B" becomes "a b+" with it and "a+b+" without, as the
    // escaped plus stays a plus either way.
    bool plus_is_space;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"%41b", false, "Ab"},
      {"%4a%4A", false, "JJ"},
      {"a+b%2B", true, "a b+"},
      {"a+b%2B", false, "a+b+"},
      {"%00%ff", false, std::string("\0\xff", 2)},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"100%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%g4", true, std::nullopt},
      {"ok%zz", false, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.plus_is_space ? " (query)" : " (path)"));
    // Starts with text in it, so a decoder that appended to its output instead of replacing it
    // would fail. What is left in it after a refusal is not checked.
    std::string out = "left over";
    bool ok = percent_decode(c.in, out, c.plus_is_space);
    ASSERT_EQ(ok, c.want.has_value());
    if (ok) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

TEST(Hex, DigitsAndDecoding) {
  for (char c : std::string("0123456789abcdefABCDEF"))
    EXPECT_EQ(hex_digit(c), std::stoi(std::string(1, c), nullptr, 16)) << c;
  // Mostly the direct neighbours of the valid ranges: '/' and ':' enclose the digits, '@' and 'G'
  // the capitals, '`' and 'g' the small letters. The length of 10 is given because the text
  // contains a NUL.
  for (char c : std::string("gG/:@`\0 x-", 10)) EXPECT_EQ(hex_digit(c), -1) << static_cast<int>(c);

  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // "abc" is refused for its odd length. "+1" and "12 4" have even lengths, so there it is the
  // sign or the space that is refused, which a lenient number parser might let through.
  const Case cases[] = {
      {"", ""},
      {"00ff7F", std::string("\0\xff\x7f", 3)},
      {"DeadBeef", "\xde\xad\xbe\xef"},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"+1", std::nullopt},
      {"12 4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool ok = hex_decode(c.in, out);
    ASSERT_EQ(ok, c.want.has_value());
    if (ok) {
      EXPECT_EQ(out, *c.want);
    }
  }
  // All 256 byte values go through encoder and decoder, so NUL and bytes above 0x7F must survive
  // the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(hex_decode(hex_encode(all), back));
  EXPECT_EQ(back, all);
}

TEST(Utf8, AppendEncodesEveryLengthAndReplacesWhatUtf8CannotCarry) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  // The rows sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000. For 0x20AC the bits split into 0010, 000010 and 101100, giving e2 82 ac.
  // Surrogates and values above 0x10FFFF become ef bf bd, which is U+FFFD.
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20AC, "\xe2\x82\xac"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    // The leading "x" shows that existing text is kept, and it is why the read back starts at
    // offset 1.
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want);
    // What it writes reads back as the same character.
    char32_t back = 0;
    EXPECT_EQ(utf8_at(out, 1, back), c.want.size());
    bool replaced = c.cp > 0x10FFFF || (c.cp >= 0xD800 && c.cp <= 0xDFFF);
    EXPECT_EQ(back, replaced ? 0xFFFD : c.cp);
  }
}

TEST(RawMember, SlicesTheValueAsWritten) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"id": 1e2 ,"x":0})", "id", "1e2"},
      {R"({"id":"\u0037"})", "id", R"("\u0037")"},
      {R"({ "e" : [1, 2,  3] })", "e", "[1, 2,  3]"},
      {R"({"a":{"b":"}],{["},"e":{"n":[{}]}})", "e", R"({"n":[{}]})"},
      {R"({"s":"say \"}\"","e":true})", "e", "true"},
      {R"({"e":null})", "e", "null"},
      // An exact key before one that differs in case; else the lowest in byte order.
      {R"({"ERROR":1,"error":2,"Error":3})", "error", "2"},
      {R"({"eRRor":1,"ERROR":2})", "error", "2"},
      // Repeats: the last wins, as it does for the parser.
      {R"({"e":1,"e":2})", "e", "2"},
      {R"({"\u0065":5})", "e", "5"},
      {R"({"a":{"e":1}})", "e", std::nullopt},
      {R"({})", "e", std::nullopt},
      {R"([{"e":1}])", "e", std::nullopt},
      {"", "e", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.key);
    auto got = raw_member(c.text, c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Error, TaggedFailureKeepsTheSentinelWithoutItsText) {
  static constexpr Sentinel ErrReport{"usage report"};
  // The sentinel's own text is not added to the message; the tag is found through is() alone, and
  // wrap must keep it while putting its prefix in front.
  Error e = failf_tagged(ErrReport, "agy /usage: no usage report ({})", "EOF").error();
  EXPECT_EQ(e.message(), "agy /usage: no usage report (EOF)");
  EXPECT_TRUE(is(e, ErrReport));
  EXPECT_EQ(e.wrap("usage p1").message(), "usage p1: agy /usage: no usage report (EOF)");
  EXPECT_TRUE(is(e.wrap("usage p1"), ErrReport));
}

}  // namespace
}  // namespace kiv::base
