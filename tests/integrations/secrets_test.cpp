// The keychain's service names. The store itself is tested on a real
// keyring (keyring_test.cpp).
#include <gtest/gtest.h>

#include "base/id.h"
#include "integrations/secrets.h"

namespace kiv::integrations {
namespace {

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
