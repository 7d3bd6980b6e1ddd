// Without a libcurl that loads, every caller said something of its own ("curl:
// cannot create a handle", "cannot create a transfer", "cannot parse
// addresses", "not a valid address") and the one log line named the first
// library file with the last one's error. Now each says which files were
// tried and why each failed, and the log says it once. This program is its
// own process so that no other test loads the real library first.
#include <gtest/gtest.h>

#include "base/curl_lib.h"
#include "integrations/errors.h"
#include "mcp/client.h"
#include "tests/integrations/fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace kiv::integrations {
namespace {

using kiv::testing::write_file;

TEST_F(ServiceTest, EveryCurlCallerNamesTheLibraryFilesThatFailed) {
  const std::string lib = (dir.path / "libcurl.so.4").string();
  write_file(lib, "");  // found, but no library
  base::set_curl_candidates({"libkiv-absent.so.9", lib});
  const std::string want = "libcurl cannot be loaded: libkiv-absent.so.9: cannot open shared object file: "
                           "No such file or directory; " + lib + ": file too short";

  kiv::testing::LogCapture log;
  write_file(data() + "/daemon.token", std::string(64, 'a'));
  auto mcp = mcp::NewClient("127.0.0.1:9", data()).Do("GET", "/v1/sessions");
  OutRequest req;
  req.url = "http://127.0.0.1:9/p";
  auto sent = svc->send(req, 100);
  auto file = svc->LinearFile(svc->LinearFiles + "a/b.png", 100);

  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error().message(), want);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::is(sent.error(), ErrUpstream));
  EXPECT_EQ(sent.error().message(), "upstream error: " + want);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), want);

  EXPECT_EQ(log.count(want), 1u) << log.text();
  EXPECT_EQ(log.count("cannot be loaded"), 1u) << log.text();
}

}  // namespace
}  // namespace kiv::integrations
