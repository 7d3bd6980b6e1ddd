// The secret store on the real secret-tool, against a private bus and
// keyring: the verbs and exit statuses the store relies on hold there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "integrations/errors.h"
#include "integrations/secrets.h"
#include "tests/support/keyring.h"

namespace kiv::integrations {
namespace {

TEST(RealKeyring, StoresReadsReplacesAndClears) {
  kiv::testing::Keyring kr;
  ASSERT_TRUE(kr.ready) << kr.error;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kr.address.c_str(), 1);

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
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace kiv::integrations
