#include "base/path.h"

#include <gtest/gtest.h>

namespace kiv::base {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},             // nothing above the root
      {"/../a/../../b", "/b"},
      {"..", ".."},             // a relative path keeps what it cannot resolve
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../d/", "/a/b/d"},
      {"a/...", "a/..."},       // only ".." is special
      {".hidden/./x", ".hidden/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace kiv::base
