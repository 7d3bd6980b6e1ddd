#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kiv::base {
namespace {

// Error messages show names the way Go's %q does, so logs and clients see
// the same text whichever module reported the name.
TEST(Quote, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"Grüße", "\"Grüße\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},                       // a cut-off character: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},               // an encoded surrogate is no character
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},   // a format character
      {"\xc2\x85", R"("\u0085")"},                         // a C1 control
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},                  // a space other than ' '
      {"\xee\x80\x80", R"("\ue000")"},                     // private use does not print
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},             // nor in the supplementary planes
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},        // an emoji prints
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

}  // namespace
}  // namespace kiv::base
