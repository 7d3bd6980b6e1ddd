// Usage summaries through the built daemon: a fake agy reports its usage
// when the first client connects; the summary, the broadcasts and the routes.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

TEST(KivdUsage, FirstClientGetsTheReportedUsageAndANotice) {
  Sandbox sb;
  write_script(sb.root / "bin" / "agy",
               "#!/bin/sh\n"
               R"(echo '{"command":{"name":"usage","data":{"groups":[{"buckets":[{"id":"gemini","remaining_fraction":0.1}]}]}}}')"
               "\n");
  write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();

  WsClient ws(sb.addr);
  ASSERT_TRUE(ws.ok());
  ws.send({{"t", "hello"}, {"token", token_of(sb)}, {"client_id", "c"}});
  ASSERT_EQ(ws.read_until("welcome").opcode, 1);
  auto notice = ws.read_until("notify");
  ASSERT_EQ(notice.opcode, 1) << d.err();
  EXPECT_EQ(notice.payload,
            R"J({"kind":"near_limit","profile":"antigravity","t":"notify","text":"Default (antigravity): gemini window at 90% (reported)"})J" "\n");

  auto got = http(sb.addr, "GET", "/v1/usage", token_of(sb));
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = base::parse_first_value(got.body);
  ASSERT_TRUE(v && (*v)["usage"].is_array()) << got.body;
  bool found = false;
  for (auto& u : (*v)["usage"]) {
    EXPECT_NE(u["provider"], "shell");
    if (u["profile"] != "antigravity") continue;
    found = true;
    EXPECT_EQ(u["status"], "near_limit");
    EXPECT_EQ(u["windows"][0]["name"], "gemini");
  }
  EXPECT_TRUE(found) << got.body;
  auto refresh = http(sb.addr, "POST", "/v1/usage/refresh", token_of(sb));
  EXPECT_EQ(refresh.status, 202);
  EXPECT_TRUE(refresh.body.empty());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
}  // namespace kiv::testing
