// The Drive routes and the OAuth callback page, with the integrations
// service on an in-memory secret store and the fake Google.
#include <gtest/gtest.h>

#include "integrations/service.h"
#include "integrated_fixture.h"
#include "tests/support/fake_google.h"
#include "tests/support/memory_secrets.h"

namespace kiv::api::testing_api {
namespace {

using kiv::testing::FakeGoogle;
using kiv::testing::form_values;

// Plays both sides of a sign-in against a real server: the KIV client, which sends its daemon
// token, and the browser, which has none. The base fixture's SetUp calls configure() just before
// the server listens, so every outside call to Google ends at the fake. connect() starts an
// attempt and returns its state, and browser() brings that state back to the callback, which
// finishes the sign-in. Service state carries on from one step of a test to the next, so the order
// of the steps matters.
class IntegrationRoutes : public IntegratedServerTest {
 protected:
  // Runs inside the base SetUp, when the fixture is fully built, so the google member already has
  // its address.
  void configure(integrations::Service& i) override {
    i.GoogleAPI = google.base();
    i.SetGoogleOAuth(google.base());
    // Nothing listens on this port for the tests. They take the state out of the sign-in address
    // and call the callback on the server's real port themselves.
    i.Redirect = "http://127.0.0.1:47600/v1/drive/callback";
  }
  // A started sign-in's state.
  std::string connect() {
    auto r = call("PUT", "/v1/integrations/drive", R"({"client_id":"cid","client_secret":"sec"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = r.json()["auth_url"];
    // Everything after the question mark is parsed as a form. Without one, find gives npos, and
    // npos + 1 is 0, so the whole address would be parsed.
    return form_values(url.substr(url.find('?') + 1))["state"];
  }
  apitest::HttpReply browser(const std::string& target) {
    auto r = apitest::get(port, target, "");  // a browser has no daemon token
    EXPECT_TRUE(r) << r.error().message();
    // EXPECT does not leave the function, so a failed transfer has to yield an empty reply here
    // instead of reading a result that is not there.
    return r ? *r : apitest::HttpReply{};
  }

  // The service that holds this address is destroyed in the base TearDown, before the members of
  // the fixture, so the fake outlives it.
  FakeGoogle google;
};

TEST_F(IntegrationRoutes, CallbackPageForSuccessAndFailure) {
  std::string state = connect();
  // Google adds parameters of its own, such as scope, and they must not disturb the callback.
  auto ok = browser("/v1/drive/callback?state=" + state + "&code=abc&scope=x");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "<!doctype html><meta charset=utf-8><title>Google Drive connected</title><h1>Google Drive "
            "connected</h1><p>You can close this tab and go back to KIV.</p>");
  EXPECT_EQ(ok.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(ok.header("Referrer-Policy"), "no-referrer");
  // The callback finishes the sign-in before it answers, so the account is already known once the
  // page has arrived.
  EXPECT_EQ(integ->state().drive_user, "me@example.com");

  // The same address opened again: the attempt was used once.
  auto again = browser("/v1/drive/callback?state=" + state + "&code=abc");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            "<!doctype html><meta charset=utf-8><title>Google Drive not connected</title><h1>Google Drive not "
            "connected</h1><p>unknown or expired OAuth state; start Connect again</p>");

  // What the provider sends back is shown as text, never as markup.
  state = connect();
  // The error decodes to <script>alert('x')</script>. The last parameter, %zz, is no valid escape
  // and must not keep the error before it from being read.
  auto bad = browser("/v1/drive/callback?state=" + state + "&error=%3Cscript%3Ealert(%27x%27)%3C/script%3E&e=%zz");
  EXPECT_EQ(bad.status, 400);
  // Quotes are escaped along with the angle brackets: ' becomes &#39;.
  EXPECT_NE(bad.body.find("<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.body.find("<script"), std::string::npos);
}

TEST_F(IntegrationRoutes, DriveRoutes) {
  // An unknown field refuses the whole request although both credentials are there, and
  // pendingCount shows that no attempt was started.
  auto r = call("PUT", "/v1/integrations/drive", R"({"client_id":"cid","client_secret":"sec","extra":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["code"], "bad_request");
  EXPECT_EQ(integ->pendingCount(), 0u);
  r = call("PUT", "/v1/integrations/drive", R"({"CLIENT_ID":"cid"})");
  EXPECT_EQ(r.status, 400);
  // The complaint is about missing values and not an unknown field, so CLIENT_ID was matched
  // without regard to case.
  EXPECT_EQ(r.json()["error"]["message"],
            "bad request: client_id and client_secret (of a Google OAuth client of type Desktop app) are required");

  r = call("GET", "/v1/drive/search?q=x", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"]["code"], "not_connected");
  EXPECT_EQ(r.json()["error"]["message"], "not connected: Google Drive is not connected");

  // Everything below needs the connection, hence ASSERT.
  ASSERT_EQ(browser("/v1/drive/callback?state=" + connect() + "&code=abc").status, 200);
  google.on("GET /drive/v3/files", [](const kiv::testing::Recorded&) {
    return FakeGoogle::json(200, R"({"files":[{"id":"f1","name":"<b>","mimeType":"text/plain"}]})");
  });
  r = call("GET", "/v1/drive/search?q=x", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"files\":[{\"id\":\"f1\",\"name\":\"\\u003cb\\u003e\",\"mime\":\"text/plain\",\"url\":\"\","
                    "\"modified_at\":-62135596800000}]}\n");
  google.on("GET /drive/v3/files/f1", [](const kiv::testing::Recorded& q) {
    // One path serves two requests: with alt=media the content, without it the metadata. The route
    // joins both in one reply.
    if (q.query() == "alt=media") return FakeGoogle::json(200, "plain text");
    return FakeGoogle::json(200, R"({"id":"f1","name":"n","mimeType":"text/plain"})");
  });
  r = call("GET", "/v1/drive/file?id=f1", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["content"], "plain text");
  EXPECT_EQ(r.json()["file"]["id"], "f1");
  r = call("GET", "/v1/drive/file", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "bad request: bad Drive file id");

  google.on("GET /drive/v3/files/d1", [](const kiv::testing::Recorded&) {
    return FakeGoogle::json(200, R"({"id":"d1","name":"n","mimeType":"application/vnd.google-apps.document"})");
  });
  // A Google document has no bytes of its own to download, so its text comes from the export
  // address.
  google.on("GET /drive/v3/files/d1/export", [](const kiv::testing::Recorded&) { return FakeGoogle::json(200, "hi"); });
  r = call("POST", "/v1/drive/import", R"({"file_id":"d1","path":"in/d.md"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], "in/d.md");
  r = call("POST", "/v1/drive/import", R"({"file_id":"d1","path":"in/d.md"})");
  // The first import created in/d.md, and a second one to the same path is a conflict, not an
  // overwrite.
  EXPECT_EQ(r.status, 409);

  r = call("DELETE", "/v1/integrations/drive", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"connected\":false,\"user\":\"\"}\n");
  // Disconnecting also withdraws the grant at Google, with exactly one request.
  EXPECT_EQ(google.seen("POST /revoke").size(), 1u);
}

TEST_F(IntegrationRoutes, OnlyTheCallbackGoesWithoutToken) {
  EXPECT_EQ(browser("/v1/drive/search?q=x").status, 401);
  // The 400 shows that the request got past the token check and was refused for its missing state.
  EXPECT_EQ(browser("/v1/drive/callback").status, 400);
}

TEST_F(IntegrationRoutes, CalendarRoutes) {
  auto r = call("GET", "/v1/calendar/accounts", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"accounts\":[],\"google\":false,\"microsoft\":false}\n");
  r = call("POST", "/v1/calendar/accounts", R"({"provider":"google"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "bad request: Google sign-in is not set up in this build of Kiv");
  r = call("POST", "/v1/calendar/accounts", R"({"Provider":"google","extra":true})");
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording free to
  // change.
  EXPECT_EQ(r.json()["error"]["message"].get<std::string>().rfind("invalid JSON body: ", 0), 0u);
  r = call("DELETE", "/v1/calendar/accounts/0123456789ab", "");
  // Removing an account that does not exist succeeds and returns the unchanged list.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"accounts\":[],\"google\":false,\"microsoft\":false}\n");

  struct Span {
    std::string query;
    int status;
  };
  // A missing or unreadable bound counts as 0, so "to=1" is the span 0 to 1 and passes, while the
  // empty query is 0 to 0 and fails. Numbers too large are clamped and do not wrap round. %2B is
  // an escaped plus, since a bare one would mean a space.
  const Span spans[] = {
      {"from=abc&to=5", 200},                      // from reads as 0
      {"from=-5&to=%2B5", 200},                    // signs
      {"from=1&to=99999999999999999999", 400},     // to becomes the largest value
      {"from=-99999999999999999999&to=1", 400},    // from the smallest
      {"to=1", 200},
      {"", 400},
  };
  for (const auto& s : spans) {
    r = call("GET", "/v1/calendar/events?" + s.query, "");
    EXPECT_EQ(r.status, s.status) << s.query << " " << r.body;
    if (s.status == 200) {
      EXPECT_EQ(r.body, "{\"events\":[],\"errors\":[]}\n");
    }
  }

  r = call("POST", "/v1/calendar/events",
           R"({"account":"x","title":"t","start":1,"end":2,"all_day":false,"location":"","notes":"","more":1})");
  EXPECT_EQ(r.status, 400);
  // The same body without the unknown field gets as far as the account lookup.
  r = call("POST", "/v1/calendar/events",
           R"({"account":"x","title":"t","start":1,"end":2,"all_day":false,"location":"","notes":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "bad request: no such calendar account");

  auto page = browser("/v1/calendar/callback?state=nope&code=c");
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("<title>Calendar not connected</title>"), std::string::npos);
}

TEST_F(IntegrationRoutes, PublishAndRestoreRoutes) {
  ASSERT_TRUE(vault->Save("a/one.md", "# One\n", ""));
  auto r = call("GET", "/v1/drive/publish", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"items\":[],\"all\":false}\n");

  r = call("POST", "/v1/drive/publish", R"({"paths":["a/"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  // Publishing while disconnected is accepted: the mark is kept and the reason appears on the
  // item.
  EXPECT_EQ(r.body,
            "{\"items\":[{\"path\":\"a/one.md\",\"doc_url\":\"\",\"synced_at\":0,\"error\":\"Google Drive is not "
            "connected\"}],\"all\":false}\n");
  // An empty path stands for the whole vault and turns "all" on.
  r = call("POST", "/v1/drive/publish", R"({"PATHS":[""]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["all"], true);
  r = call("GET", "/v1/drive/publish", "");
  EXPECT_EQ(r.json()["all"], true);
  // The note is now covered by two marks, "a" and the empty one, but is listed once.
  EXPECT_EQ(r.json()["items"].size(), 1u);

  struct Bad {
    std::string method, body;
    int status;
    std::string code;
  } bad[] = {
      {"POST", R"({"paths":["a"],"more":1})", 400, "bad_request"},
      {"POST", R"({"paths":"a"})", 400, "bad_request"},
      {"POST", R"({})", 400, "bad_request"},
      {"POST", R"({"paths":["/a"]})", 400, "bad_request"},
      {"POST", R"({"paths":["b.md"]})", 404, "not_found"},
      {"DELETE", R"({"paths":["a"],"x":[]})", 400, "bad_request"},
      {"DELETE", R"({"paths":[]})", 400, "bad_request"},
  };
  for (const auto& b : bad) {
    r = call(b.method, "/v1/drive/publish", b.body);
    EXPECT_EQ(r.status, b.status) << b.body << " " << r.body;
    EXPECT_EQ(r.json()["error"]["code"], b.code) << b.body;
  }
  // None of the refused requests changed the marks. "a/" was stored without its slash, and the
  // empty mark comes first although it was added second.
  EXPECT_EQ(integ->state().marks, (std::vector<std::string>{"", "a"}));

  r = call("DELETE", "/v1/drive/publish", R"({"paths":["", "a"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"items\":[],\"all\":false}\n");

  r = call("POST", "/v1/drive/restore", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"]["message"], "not connected: Google Drive is not connected");
  ASSERT_EQ(browser("/v1/drive/callback?state=" + connect() + "&code=abc").status, 200);
  google.on("GET /drive/v3/files", [](const kiv::testing::Recorded&) { return FakeGoogle::json(200, R"({"files":[]})"); });
  r = call("POST", "/v1/drive/restore", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"]["message"], "not found: this Google account has no Kiv backup yet");
  // Queries that carry pageToken get an empty list, all others the folder. The match is
  // case-sensitive, so a nextPageToken in the query does not count.
  google.on("GET /drive/v3/files", [](const kiv::testing::Recorded& q) {
    if (q.query().find("pageToken") != std::string::npos) return FakeGoogle::json(200, R"({"files":[]})");
    return FakeGoogle::json(200, R"({"files":[{"id":"fold"}]})");
  });
  r = call("POST", "/v1/drive/restore", "");
  EXPECT_EQ(r.status, 200) << r.body;
  // A backup folder with nothing in it is a success with zero counts, unlike the missing folder
  // above, which is a 404.
  EXPECT_EQ(r.body, "{\"notes\":0,\"attachments\":0,\"kept\":0}\n");
}

}  // namespace
}  // namespace kiv::api::testing_api
