// One-use sign-in attempts, the PKCE challenge, the token endpoint's errors
// and where a Google client comes from.
#include <openssl/sha.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/id.h"
#include "tests/integrations/fixture.h"
#include "tests/support/files.h"

namespace kiv::integrations {
namespace {

using kiv::testing::FakeGoogle;
using kiv::testing::write_file;

// Builds the callback's query map, in which each key holds a list of values. An empty code or
// error leaves its key out altogether, so query(s, "") stands for a callback without a code, not
// one with a blank code. The state key is set in either case.
Query query(std::string state, std::string code = "c0de", std::string error = "") {
  Query q;
  q["state"] = {std::move(state)};
  if (!code.empty()) q["code"] = {std::move(code)};
  if (!error.empty()) q["error"] = {std::move(error)};
  return q;
}

TEST_F(ServiceTest, TakeAuthConsumesOnlyAValidAttemptOfItsKind) {
  pendingAuth drive{.kind = "drive"}, cal{.kind = "calendar"}, old{.kind = "drive"}, refused{.kind = "drive"},
      nocode{.kind = "drive"};
  // startAuth writes the new state and verifier into its argument, which is how the cases below
  // can name each attempt.
  svc->startAuth(drive);
  svc->startAuth(cal);
  svc->startAuth(refused);
  svc->startAuth(nocode);
  // An attempt lives for 10 minutes, so one started 11 minutes back has been expired for one
  // minute once the clock is restored. It has to be the last one started: a later start would
  // sweep it, and the count would be 4, not 5.
  now -= 11 * 60 * 1000;
  svc->startAuth(old);  // started 11 minutes ago
  now += 11 * 60 * 1000;
  ASSERT_EQ(svc->pendingCount(), 5u);

  struct Case {
    const char* name;
    Query q;
    std::string want;  // "" for success
    size_t pending_after;
  };
  // The cases share one service and run in order, so pending_after carries over from row to row. A
  // state that is unknown, expired or of another kind removes nothing. A matching state is used up
  // even when the provider reports an error or the code is missing: 5, then 4, 3 and 2 after the
  // valid one.
  const Case cases[] = {
      {"unknown state", query("nope"), "bad request: unknown or expired OAuth state; start Connect again", 5},
      {"no state", Query{{"code", {"x"}}}, "bad request: unknown or expired OAuth state; start Connect again", 5},
      {"another kind's state", query(cal.state), "bad request: unknown or expired OAuth state; start Connect again",
       5},
      {"expired", query(old.state), "bad request: unknown or expired OAuth state; start Connect again", 5},
      {"provider error", query(refused.state, "", "access_denied\nmore"), "bad request: access_denied", 4},
      {"same state again", query(refused.state), "bad request: unknown or expired OAuth state; start Connect again",
       4},
      {"no code", query(nocode.state, ""), "bad request: no authorization code", 3},
      {"valid", query(drive.state), "", 2},
      {"replayed", query(drive.state), "bad request: unknown or expired OAuth state; start Connect again", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = svc->takeAuth("drive", c.q);
    if (c.want.empty()) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->verifier, drive.verifier);
    } else {
      ASSERT_FALSE(a);
      EXPECT_TRUE(base::is(a.error(), ErrBadRequest));
      EXPECT_EQ(a.error().message(), c.want);
    }
    EXPECT_EQ(svc->pendingCount(), c.pending_after);
  }
  // The calendar's attempt is still there for its own callback; the next
  // start sweeps the expired one.
  EXPECT_TRUE(svc->takeAuth("calendar", query(cal.state)));
  // Only the expired attempt is left by now, so sweeping it and adding this one gives 1.
  pendingAuth again{.kind = "drive"};
  svc->startAuth(again);
  EXPECT_EQ(svc->pendingCount(), 1u);
}

TEST_F(ServiceTest, ChallengeIsS256OfTheVerifier) {
  pendingAuth a{.kind = "drive"};
  std::string challenge = svc->startAuth(a);
  // 32 bytes in base64 take 43 characters without padding.
  EXPECT_EQ(a.state.size(), 43u);
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.state, a.verifier);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.verifier.data()), a.verifier.size(), md);
  std::string b64 = base::base64_encode(std::string(reinterpret_cast<char*>(md), sizeof md));
  // Turns the standard base64 alphabet into the URL one, then cuts the padding. A 32-byte digest
  // encodes to 44 characters ending in one '=', so 43 remain to compare.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  b64.erase(b64.find_last_not_of('=') + 1);
  EXPECT_EQ(challenge, b64);
  EXPECT_EQ(a.expires, now + 600000);
}

TEST_F(ServiceTest, TokenEndpointErrors) {
  google.on("POST /token", [](const kiv::testing::Recorded&) {
    return FakeGoogle::json(400, "{\"error\":\"invalid_grant\",\"error_description\":\"Token has been revoked.\"}");
  });
  auto t = svc->tokenRequest(svc->GoogleToken, "Google", {{"grant_type", "refresh_token"}});
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::is(t.error(), ErrNotConnected));
  EXPECT_EQ(t.error().message(),
            "not connected: Google refused the grant (Token has been revoked.); connect again. Refresh tokens of "
            "an OAuth app in Testing status expire after 7 days");
  // The endpoint and its answer are the same as before. Only the provider's name differs, and with
  // it the hint about 7 days goes, as that is said for Google alone.
  t = svc->tokenRequest(svc->GoogleToken, "Linear", {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "not connected: Linear refused the grant (Token has been revoked.); connect again");

  // Replaces the handler above. A 200 whose body holds no token is still a failure, and it is
  // blamed on the provider, not on the connection.
  google.on("POST /token", [](const kiv::testing::Recorded&) { return FakeGoogle::json(200, "{}"); });
  t = svc->tokenRequest(svc->GoogleToken, "Google", {});
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::is(t.error(), ErrUpstream));
  EXPECT_EQ(t.error().message(), "upstream error: Google token endpoint: HTTP 200  ");
}

class GoogleClientOrder : public ServiceTest {
 protected:
  // Environment variables belong to the whole process, so they are cleared here, where a failed
  // assertion cannot skip it, and do not reach later tests.
  void TearDown() override {
    ::unsetenv("KIV_GOOGLE_CLIENT_ID");
    ::unsetenv("KIV_GOOGLE_CLIENT_SECRET");
    ServiceTest::TearDown();
  }
};

TEST_F(GoogleClientOrder, EnvironmentThenFileThenStoredClient) {
  // Asks the service afresh at each call, so a changed file, variable or secret shows without
  // reopening it.
  auto pair = [&] {
    auto p = svc->GoogleClient();
    return p.id + "/" + p.secret;
  };
  EXPECT_EQ(pair(), "/");
  secrets.items["google-client"] = R"({"client_id":"stored","client_secret":"s0","refresh_token":""})";
  EXPECT_EQ(pair(), "stored/s0");
  write_file(data() + "/google-oauth.json", R"({"installed":{"client_id":"file","client_secret":""}})");
  EXPECT_EQ(pair(), "file/");  // a file's client may come without a secret
  ::setenv("KIV_GOOGLE_CLIENT_ID", "env", 1);
  EXPECT_EQ(pair(), "file/");  // the environment counts only with both
  ::setenv("KIV_GOOGLE_CLIENT_SECRET", "envsecret", 1);
  EXPECT_EQ(pair(), "env/envsecret");
  ::unsetenv("KIV_GOOGLE_CLIENT_ID");
  // With the id unset the environment is incomplete again, and a file with an empty client_id is
  // passed over too, so the lookup falls through to the stored client. The truncated file below is
  // likewise skipped and not reported.
  write_file(data() + "/google-oauth.json", R"({"installed":{"client_id":""}})");
  EXPECT_EQ(pair(), "stored/s0");
  write_file(data() + "/google-oauth.json", "{trunc");
  EXPECT_EQ(pair(), "stored/s0");
}

}  // namespace
}  // namespace kiv::integrations
