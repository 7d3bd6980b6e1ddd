// The secret store on a real keyring: a private session bus with
// gnome-keyring on it, and the states a user's keyring can be in (unlocked,
// locked, absent). secret-tool on the same bus stands for the items that
// earlier versions of the daemon stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/id.h"
#include "integrations/errors.h"
#include "integrations/secrets.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace kiv::integrations {
namespace {

// Sets (or, with nullopt, removes) an environment variable for a scope.
class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvScope() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool have(const char* program) { return ::access(program, X_OK) == 0; }

// A started keyring whose bus this process uses, or a skip when the machine
// has no bus daemon or keyring to start.
#define START_KEYRING(kr)                                                                              \
  if (!have("/usr/bin/dbus-daemon") || !have("/usr/bin/gnome-keyring-daemon") ||                     \
      !have("/usr/bin/secret-tool"))                                                                  \
    GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon and secret-tool";                         \
  kiv::testing::Keyring kr;                                                                            \
  ASSERT_TRUE(kr.ready) << kr.error;                                                                   \
  EnvScope bus_##kr("DBUS_SESSION_BUS_ADDRESS", kr.address)

std::string tool_lookup(const kiv::testing::Keyring& kr, const std::string& service, const std::string& name) {
  auto r = kr.run({"secret-tool", "lookup", "service", service, "account", name});
  return r && r->code == 0 ? r->out : "<" + (r ? r->err : r.error().message()) + ">";
}

TEST(RealKeyring, StoresReadsReplacesAndClears) {
  START_KEYRING(kr);

  Keychain k(KeychainService("/tmp/kiv-keyring-test", ""));
  auto missing = k.Get("google");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNoSuchSecret)) << missing.error().message();

  std::string value = "{\"refresh_token\":\"\x01\xff secret\"}";
  ASSERT_TRUE(k.Set("google", value));
  ASSERT_TRUE(k.Set("google", value + "2"));  // replaces in place
  auto got = k.Get("google");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, value + "2");
  // Another service name does not see the item.
  Keychain other(KeychainService("/tmp/elsewhere", ""));
  EXPECT_FALSE(other.Get("google"));

  EXPECT_TRUE(k.Delete("google"));
  EXPECT_TRUE(k.Delete("google"));
  EXPECT_FALSE(k.Get("google"));
}

// Items are found by exactly two attributes and hold hexadecimal text: what
// secret-tool stored is read back, and what the store writes is what
// secret-tool finds, so secrets survive an update of the daemon either way.
TEST(RealKeyring, ItemsAreTheOnesSecretToolKeeps) {
  START_KEYRING(kr);
  Keychain k("dev.kiv.daemon.0123456789ab");

  auto r = kr.run({"secret-tool", "store", "--label=kivd linear", "service", k.Service, "account", "linear"},
                  base::hex_encode("lin_api_stored_before"));
  ASSERT_TRUE(r && r->code == 0) << (r ? r->err : r.error().message());
  auto got = k.Get("linear");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "lin_api_stored_before");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(k.Set("cal-0a1b-0", all));
  EXPECT_EQ(tool_lookup(kr, k.Service, "cal-0a1b-0"), base::hex_encode(all));
  auto listed = kr.run({"secret-tool", "search", "--all", "service", k.Service, "account", "cal-0a1b-0"});
  ASSERT_TRUE(listed && listed->code == 0);
  std::string item = listed->out + listed->err;  // the attributes come on standard error
  EXPECT_NE(item.find("label = kivd cal-0a1b-0\n"), std::string::npos) << item;
  size_t attrs = 0;
  for (size_t at = 0; (at = item.find("attribute.", at)) != std::string::npos; ++at) ++attrs;
  EXPECT_EQ(attrs, 2u) << item;
  got = k.Get("cal-0a1b-0");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, all);

  // The largest value fits; one byte more is refused before the keyring.
  ASSERT_TRUE(k.Set("big", std::string(1800, 's')));
  EXPECT_EQ(tool_lookup(kr, k.Service, "big").size(), 3600u);
  auto over = k.Set("big", std::string(1801, 's'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "secret big is 1801 bytes, the keychain path takes at most 1800");

  // An item of that name in another program's format.
  r = kr.run({"secret-tool", "store", "--label=other", "service", k.Service, "account", "google"}, "not hex");
  ASSERT_TRUE(r && r->code == 0);
  auto odd = k.Get("google");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "keychain item is not in kivd's format");
}

// A locked keyring still lists its items but will not hand them out. A
// stored secret must then read as unavailable, not as missing (which would
// show the integration as signed out), and a delete that the keyring
// refused must not pass for a sign-out.
TEST(RealKeyring, ALockedKeyringIsNeitherEmptyNorCleared) {
  START_KEYRING(kr);
  Keychain k("dev.kiv.daemon.locked000000");
  ASSERT_TRUE(k.Set("linear", "lin_api_key"));
  ASSERT_TRUE(k.Set("google", "{}"));
  ASSERT_TRUE(kr.lock());

  auto expect_locked = [](const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrKeyringUnavailable)) << e.message();
    EXPECT_FALSE(base::is(e, ErrNoSuchSecret)) << e.message();
    EXPECT_NE(e.message().find("the keyring is locked"), std::string::npos) << e.message();
  };
  auto g = k.Get("linear");
  ASSERT_FALSE(g);
  expect_locked(g.error());
  auto s = k.Set("linear", "lin_api_other");
  ASSERT_FALSE(s);
  expect_locked(s.error());
  s = k.Set("linear-oauth", "{}");
  ASSERT_FALSE(s);
  expect_locked(s.error());
  auto d = k.Delete("google");
  ASSERT_FALSE(d);
  expect_locked(d.error());
  auto listed = kr.run({"secret-tool", "search", "--all", "service", k.Service, "account", "google"});
  ASSERT_TRUE(listed);
  EXPECT_NE((listed->out + listed->err).find("attribute.account = google"), std::string::npos)
      << "the item is still stored";

  // A name that was never stored is missing, locked or not.
  g = k.Get("linear-oauth");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::is(g.error(), ErrNoSuchSecret)) << g.error().message();
  EXPECT_TRUE(k.Delete("linear-oauth"));
}

// No keyring to reach at all: every operation says so with the one error
// kind, and a bad name is still refused first.
TEST(NoKeyring, EveryOperationIsUnavailable) {
  kiv::testing::TempDir dir("kiv-nobus");
  struct Case {
    const char* name;
    std::optional<std::string> bus;
    const char* detail;
  };
  const Case cases[] = {
      {"no bus address", std::nullopt, "DBUS_SESSION_BUS_ADDRESS is not set"},
      {"a bus that is gone", "unix:path=" + dir.str() + "/gone", "cannot reach the desktop session bus"},
  };
  EnvScope run("XDG_RUNTIME_DIR", dir.str());  // holds no bus socket
  Keychain k("dev.kiv.daemon.nobus0000000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    auto g = k.Get("linear");
    ASSERT_FALSE(g);
    EXPECT_TRUE(base::is(g.error(), ErrKeyringUnavailable)) << g.error().message();
    EXPECT_NE(g.error().message().find(c.detail), std::string::npos) << g.error().message();
    auto s = k.Set("linear", "v");
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::is(s.error(), ErrKeyringUnavailable)) << s.error().message();
    auto d = k.Delete("linear");
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::is(d.error(), ErrKeyringUnavailable)) << d.error().message();

    for (std::string name : {std::string(), std::string("Upper"), std::string("a b"), std::string(41, 'a'),
                             std::string("dot.name"), std::string("\xc3\xbc")}) {
      SCOPED_TRACE(name);
      auto bad = k.Get(name);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message().rfind("bad secret name", 0), 0u) << bad.error().message();
      EXPECT_FALSE(k.Set(name, "v"));
      EXPECT_FALSE(k.Delete(name));
    }
  }
}

// The shared keyring connection follows the bus: after one keyring has gone
// away, the next one is used, not the closed connection.
TEST(RealKeyring, ABusThatWentAwayIsLeftForTheNextOne) {
  if (!have("/usr/bin/dbus-daemon") || !have("/usr/bin/gnome-keyring-daemon"))
    GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  Keychain k("dev.kiv.daemon.twobuses0000");
  {
    kiv::testing::Keyring first;
    ASSERT_TRUE(first.ready) << first.error;
    EnvScope bus("DBUS_SESSION_BUS_ADDRESS", first.address);
    ASSERT_TRUE(k.Set("linear", "first"));
  }
  kiv::testing::Keyring second;
  ASSERT_TRUE(second.ready) << second.error;
  EnvScope bus("DBUS_SESSION_BUS_ADDRESS", second.address);
  auto g = k.Get("linear");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::is(g.error(), ErrNoSuchSecret)) << g.error().message();
  ASSERT_TRUE(k.Set("linear", "second"));
  EXPECT_EQ(k.Get("linear").value_or(""), "second");
}

}  // namespace
}  // namespace kiv::integrations
