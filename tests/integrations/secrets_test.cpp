// The secret store over a fake secret-tool that keeps items as files and
// logs its arguments and input, so the tests see exactly what the daemon
// hands the tool.
#include <gtest/gtest.h>

#include "base/id.h"
#include "integrations/errors.h"
#include "integrations/secrets.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::integrations {
namespace {

using namespace std::chrono_literals;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using kiv::testing::write_script;

class FakeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir.str();
    std::filesystem::create_directories(dir.path / "items");
    write_script(dir.path / "secret-tool",
                 "#!/bin/sh\n"
                 "d=" + d + "\n"
                 "printf '%s\\n' \"$*\" >> $d/argv.log\n"
                 "mode=$(cat $d/mode 2>/dev/null)\n"
                 "case \"$mode\" in\n"
                 "  loud) echo 'boom: no bus' >&2; echo second line >&2; exit 3;;\n"
                 "  hang) exec sleep 30;;\n"
                 "  nonhex) [ \"$1\" = lookup ] && { echo 'zz-not-hex'; exit 0; };;\n"
                 "esac\n"
                 "for a; do name=$a; done\n"  // the account is the last argument
                 "case \"$1\" in\n"
                 "  store) cat > $d/items/$name; cat $d/items/$name >> $d/stdin.log; exit 0;;\n"
                 "  lookup) [ -f $d/items/$name ] || exit 1; cat $d/items/$name; exit 0;;\n"
                 "  clear) [ -f $d/items/$name ] || exit 1; rm $d/items/$name; exit 0;;\n"
                 "esac\n"
                 "exit 9\n");
  }
  Keychain store(std::chrono::milliseconds limit = 15s) {
    return Keychain("svc.test", (dir.path / "secret-tool").string(), limit);
  }
  std::string argv_log() { return read_file(dir.path / "argv.log"); }
  void mode(const std::string& m) { write_file(dir.path / "mode", m); }

  TempDir dir{"kiv-secrets"};
};

TEST_F(FakeTool, NamesAreCheckedBeforeTheToolRuns) {
  auto k = store();
  for (std::string name : std::vector<std::string>{"", "Upper", "a b", std::string(41, 'a'), "dot.name", "sl/ash", "\xc3\xbc"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(k.Set(name, "v"));
    auto g = k.Get(name);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().message().find("bad secret name"), std::string::npos);
    EXPECT_FALSE(k.Delete(name));
  }
  EXPECT_EQ(argv_log(), "");
  EXPECT_TRUE(k.Set(std::string(40, 'a'), "v"));
  EXPECT_TRUE(k.Set("cal-0a1b-2", "v"));
}

TEST_F(FakeTool, ValuesRoundTripAsHexAndNeverReachTheArguments) {
  auto k = store();
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(k.Set("bytes", all));
  auto g = k.Get("bytes");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, all);
  // Stored as lower-case hex, handed over on standard input without a newline.
  EXPECT_EQ(read_file(dir.path / "items" / "bytes"), base::hex_encode(all));

  std::string big(1800, 's');
  ASSERT_TRUE(k.Set("big", big));
  EXPECT_EQ(read_file(dir.path / "items" / "big").size(), 3600u);
  auto over = k.Set("big", std::string(1801, 's'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "secret big is 1801 bytes, the keychain path takes at most 1800");

  std::string log = argv_log();
  EXPECT_NE(log.find("store --label=kivd bytes service svc.test account bytes"), std::string::npos) << log;
  EXPECT_EQ(log.find(base::hex_encode(all).substr(0, 40)), std::string::npos);
  EXPECT_EQ(log.find("ssssssss"), std::string::npos);
  EXPECT_EQ(log.find(base::hex_encode("ssss")), std::string::npos);
}

TEST_F(FakeTool, MissingItemsAndDeletes) {
  auto k = store();
  auto g = k.Get("nothing");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::is(g.error(), ErrNoSuchSecret));

  ASSERT_TRUE(k.Set("once", "x"));
  EXPECT_TRUE(k.Delete("once"));
  EXPECT_TRUE(k.Delete("once"));  // nothing matched: still success
  EXPECT_FALSE(k.Get("once"));
}

TEST_F(FakeTool, ToolFailuresAreWordedWithTheirExitAndFirstLine) {
  auto k = store();
  ASSERT_TRUE(k.Set("item", "x"));
  mode("nonhex");
  auto g = k.Get("item");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "keychain item is not in kivd's format");
  EXPECT_FALSE(base::is(g.error(), ErrNoSuchSecret));

  mode("loud");
  g = k.Get("item");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "keychain read failed (secret-tool exit 3: boom: no bus)");
  EXPECT_FALSE(base::is(g.error(), ErrNoSuchSecret));
  auto s = k.Set("item", "y");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "keychain write failed (secret-tool exit 3: boom: no bus)");
  auto d = k.Delete("item");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "keychain delete failed (secret-tool exit 3: boom: no bus)");
}

TEST_F(FakeTool, AToolThatHangsIsKilledAtItsLimit) {
  mode("hang");
  auto k = store(300ms);
  auto g = k.Get("item");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message().rfind("keychain read failed (secret-tool exit -1", 0), 0) << g.error().message();
}

TEST(KeychainService, NamesTheDefaultDirectoryPlainly) {
  EXPECT_EQ(KeychainService("/home/u/.kiv", "/home/u/.kiv"), "dev.kiv.daemon");
  std::string other = KeychainService("/tmp/other", "/home/u/.kiv");
  EXPECT_EQ(other, "dev.kiv.daemon." + base::sha256_hex("/tmp/other").substr(0, 12));
  // Compared as typed: a trailing slash is another directory.
  EXPECT_NE(KeychainService("/home/u/.kiv/", "/home/u/.kiv"), "dev.kiv.daemon");
  EXPECT_NE(KeychainService("/home/u/.kiv", ""), "dev.kiv.daemon");
}

}  // namespace
}  // namespace kiv::integrations
