// The daemon's integrations from the outside: its state file at start-up,
// and a Drive sign-in, search and import against the fake Google named by
// the endpoint flags, with the secret kept in a real (private) keyring.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/fake_google.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

std::string token(const Sandbox& sb) {
  std::string t = read_file(sb.data / "daemon.token");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// A damaged state file must not be overwritten by an empty state: the
// daemon refuses to start and leaves it for the user.
TEST(KivdIntegrations, TruncatedStateFileStopsTheStart) {
  Sandbox sb;
  fs::create_directories(sb.data);
  write_file(sb.data / "integrations.json", "{\"drive_user\": \"a@");
  Ran r = run_kivd(sb, sb.dirs());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("invalid JSON"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(sb.data / "integrations.json"), "{\"drive_user\": \"a@");
}

TEST(KivdIntegrations, DriveSignInSearchAndImport) {
  Sandbox sb;
  ASSERT_TRUE(sb.start_keyring()) << sb.keyring->error;
  FakeGoogle google;
  auto args = sb.dirs();
  for (std::string a : std::vector<std::string>{"-google-api-url", google.base(), "-google-oauth-url", google.base()})
    args.push_back(a);
  Daemon d(sb, args);
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();

  auto r = http(sb.addr, "PUT", "/v1/integrations/drive", token(sb), R"({"client_id":"cid","client_secret":"sec"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = base::json::parse(r.body)["auth_url"];
  EXPECT_EQ(url.rfind(google.base() + "/o/oauth2/v2/auth?", 0), 0u) << url;
  auto q = form_values(url.substr(url.find('?') + 1));
  EXPECT_EQ(q["redirect_uri"], "http://" + sb.addr + "/v1/drive/callback");

  auto page = http(sb.addr, "GET", "/v1/drive/callback?state=" + q["state"] + "&code=c", "");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Google Drive connected"), std::string::npos);

  google.on("GET /drive/v3/files", [](const Recorded&) {
    return FakeGoogle::json(200, R"({"files":[{"id":"d1","name":"Plan","mimeType":"application/vnd.google-apps.document"}]})");
  });
  google.on("GET /drive/v3/files/d1", [](const Recorded&) {
    return FakeGoogle::json(200, R"({"id":"d1","name":"Plan","mimeType":"application/vnd.google-apps.document"})");
  });
  google.on("GET /drive/v3/files/d1/export", [](const Recorded&) { return FakeGoogle::json(200, "# Plan"); });
  r = http(sb.addr, "GET", "/v1/drive/search?q=plan", token(sb));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json::parse(r.body)["files"][0]["id"], "d1");
  r = http(sb.addr, "POST", "/v1/drive/import", token(sb), R"({"file_id":"d1","path":"plan.md"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(sb.notes / "plan.md"), "---\ndrive_id: d1\ndrive_url: \"\"\n---\n\n# Plan");
  // The refresh token is in the keyring, not in the state file.
  std::string state = read_file(sb.data / "integrations.json");
  EXPECT_NE(state.find("\"drive_user\": \"me@example.com\""), std::string::npos) << state;
  EXPECT_EQ(state.find("rt-1"), std::string::npos);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
}  // namespace kiv::testing
