// Publishing through the daemon: marking a folder over the API wakes the
// publish loop at once (its 30 s tick is far off), and the folder's note
// reaches the fake Drive named by the endpoint flags.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/fake_drive.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

TEST(KivdPublish, MarkingAFolderUploadsItsNoteAfterTheWakeUp) {
  Sandbox sb;
  ASSERT_TRUE(sb.start_keyring()) << sb.keyring->error;
  FakeGoogle google;
  FakeDrive drive{google};
  write_file(sb.notes / "proj" / "plan.md", "---\ntags: [x]\n---\n# Plan\n\nFirst step.\n");
  auto args = sb.dirs();
  for (std::string a : std::vector<std::string>{"-google-api-url", google.base(), "-google-oauth-url", google.base()})
    args.push_back(a);
  Daemon d(sb, args);
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  std::string tok = token_of(sb);

  auto r = http(sb.addr, "PUT", "/v1/integrations/drive", tok, R"({"client_id":"cid","client_secret":"sec"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = base::json::parse(r.body)["auth_url"];
  auto q = form_values(url.substr(url.find('?') + 1));
  ASSERT_EQ(http(sb.addr, "GET", "/v1/drive/callback?state=" + q["state"] + "&code=c", "").status, 200);

  // The note is marked once the vault's first scan has indexed it.
  auto until = std::chrono::steady_clock::now() + 30s;
  do {
    r = http(sb.addr, "POST", "/v1/drive/publish", tok, R"({"paths":["proj/"]})");
    if (r.status != 404) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json::parse(r.body)["items"][0]["path"], "proj/plan.md");

  std::vector<Recorded> uploads;
  until = std::chrono::steady_clock::now() + 30s;
  while ((uploads = google.seen("POST /upload/drive/v3/files")).size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(uploads.size(), 2u) << d.err();
  EXPECT_EQ(FakeDrive::parts(uploads[0]).content, "# Plan\n\nFirst step.\n");
  EXPECT_EQ(drive.named("proj/plan.md").size(), 1u);

  // The status row shows the Doc once the pass stored it.
  until = std::chrono::steady_clock::now() + 30s;
  std::string doc_url;
  while (doc_url.empty() && std::chrono::steady_clock::now() < until) {
    r = http(sb.addr, "GET", "/v1/drive/publish", tok);
    doc_url = base::json::parse(r.body)["items"][0]["doc_url"];
    if (doc_url.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(doc_url.starts_with("https://drive.example/")) << r.body;

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
}  // namespace kiv::testing
