// Google Drive against the fake Google: the whole sign-in, what a failed one
// leaves behind, the authorised request routine, search, reading, import and
// sign-out.
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/integrations/fixture.h"
#include "tests/support/files.h"
#include "vault/vault.h"

namespace kiv::integrations {
namespace {

using kiv::testing::FakeGoogle;
using kiv::testing::form_values;
using kiv::testing::Recorded;
using kiv::testing::write_file;

// Each test scripts HTTP replies, calls the service, then checks the returned value, the requests
// the server recorded and what is left in the secret store and saved state. Tests that need an
// account sign in first through connected(), and answer() then fixes the reply for one method and
// path. Recorded requests add up through a test, sign-in included, so one token request is already
// on record after connected(), and later checks often take the last entry. Expiry is reached by
// moving the fixture's clock, not by waiting.
class Drive : public ServiceTest {
 protected:
  // A failed ASSERT returns from this helper alone, so the calling test is marked failed but still
  // runs on without an account.
  void connected() {
    auto st = signIn();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Status and body are captured by value because the handler runs long after this call has
  // returned. Setting a key again replaces its former handler.
  void answer(const std::string& key, int status, const std::string& body) {
    google.on(key, [status, body](const Recorded&) { return FakeGoogle::json(status, body); });
  }
};

TEST_F(Drive, SignInFromConsentPageToNamedAccount) {
  // Connecting only builds the consent URL. The challenge and state can't be known beforehand, so
  // they are read back from the URL and spliced into the expected text, while the order and
  // escaping of all parameters are compared exactly.
  auto url = svc->ConnectDrive("cid", "csecret");
  ASSERT_TRUE(url) << url.error().message();
  auto q = form_values(url->substr(url->find('?') + 1));
  std::string expect = google.base() +
                       "/o/oauth2/v2/auth?access_type=offline&client_id=cid&code_challenge=" +
                       q["code_challenge"] +
                       "&code_challenge_method=S256&prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A47600%2Fv1%"
                       "2Fdrive%2Fcallback&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive."
                       "readonly+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=" +
                       q["state"];
  EXPECT_EQ(*url, expect);

  // The state ties the callback to the attempt that ConnectDrive left pending. The same query is
  // kept to be played again at the end.
  Query cb{{"state", {q["state"]}}, {"code", {"the-code"}}};
  auto st = svc->DriveCallback(cb);
  ASSERT_TRUE(st) << st.error().message();
  auto tok = google.seen("POST /token");
  ASSERT_EQ(tok.size(), 1u);
  auto form = form_values(tok[0].body);
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["client_id"], "cid");
  EXPECT_EQ(form["client_secret"], "csecret");
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], "http://127.0.0.1:47600/v1/drive/callback");
  // The PKCE verifier goes out only with the code exchange. Hashing it must give the challenge
  // already shown on the consent page, or Google would refuse the code.
  EXPECT_EQ(pkce_challenge(form["code_verifier"]), q["code_challenge"]);
  auto about = google.seen("GET /drive/v3/about");
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].header("authorization"), "Bearer at-1");

  // Two entries are written: "google" holds the live sign-in with its refresh token, and
  // "google-client" the client alone with an empty token, so that signing out can drop the first
  // and keep the second.
  EXPECT_EQ(secrets.value("google"), R"({"client_id":"cid","client_secret":"csecret","refresh_token":"rt-1"})");
  EXPECT_EQ(secrets.value("google-client"), R"({"client_id":"cid","client_secret":"csecret","refresh_token":""})");
  EXPECT_EQ(svc->state().drive_user, "me@example.com");
  EXPECT_EQ(svc->state().drive_client, "cid");
  Status s = svc->DriveStatus();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.user, "me@example.com");

  // The access token from the sign-in serves the next request.
  answer("GET /drive/v3/files", 200, R"({"files":[]})");
  ASSERT_TRUE(svc->DriveSearch(""));
  EXPECT_EQ(google.seen("POST /token").size(), 1u);

  // The same callback again: the attempt was used.
  st = svc->DriveCallback(cb);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad request: unknown or expired OAuth state; start Connect again");
}

TEST_F(Drive, ConnectRefusals) {
  // With no redirect set, a client that passes validation still stops at a later, different error,
  // which shows where the checks on id and secret end.
  svc->Redirect = "";
  auto r = svc->ConnectDrive("", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request: Google sign-in is not set up in this build of Kiv");
  const std::string required =
      "bad request: client_id and client_secret (of a Google OAuth client of type Desktop app) are required";
  // Half a pair is refused, and so are a space or line break inside a value and an id of 513
  // characters. Only when both are empty is the built-in client looked for, hence the other
  // message above.
  for (auto [id, secret] : std::vector<std::pair<std::string, std::string>>{
           {"cid", ""}, {"", "sec"}, {"c id", "sec"}, {"cid", "s\ne"}, {std::string(513, 'c'), "sec"}}) {
    r = svc->ConnectDrive(id, secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), required) << id;
  }
  // 512 characters is the longest id accepted: this one gets past validation and fails on the
  // missing redirect instead.
  r = svc->ConnectDrive(std::string(512, 'c'), "sec");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon has no OAuth redirect configured");
  // No refused attempt may leave a state behind that a callback could later match.
  EXPECT_EQ(svc->pendingCount(), 0u);
}

TEST_F(Drive, OneClickWithAClientThatHasNoSecret) {
  // The file is written after the fixture has built the service, so the client must be looked up
  // when asked for, not just at start.
  write_file(data() + "/google-oauth.json", R"({"installed":{"client_id":"desktop","client_secret":""}})");
  EXPECT_TRUE(svc->DriveStatus().one_click);
  // Empty id and secret choose the client from the file.
  auto st = signIn("", "");
  ASSERT_TRUE(st) << st.error().message();
  auto form = form_values(google.seen("POST /token")[0].body);
  EXPECT_EQ(form["client_id"], "desktop");
  EXPECT_EQ(form.count("client_secret"), 0u);  // left out, not sent empty
}

TEST_F(Drive, AFailedSignInStoresNothing) {
  // An earlier account is put in the state without any secret, so that an overwrite by the failed
  // sign-ins below would show.
  ASSERT_TRUE(svc->changeState([](State& s) {
    s.drive_user = "old@example.com";
    s.drive_client = "cid";
    s.drive_folder = "F";
  }));
  // Without a refresh token the sign-in could not outlive its first access token, so the callback
  // fails as a whole.
  google.refresh = "";
  auto st = signIn();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upstream error: Google sent no refresh token");
  EXPECT_TRUE(secrets.items.empty());

  // Now the code exchange succeeds and the account lookup after it fails. Secrets and state may
  // therefore be written only once both have worked.
  google.refresh = "rt-2";
  answer("GET /drive/v3/about", 403, R"({"error":{"message":"Insufficient scope\nline two"}})");
  st = signIn();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrUpstream));
  // Just the first line of Google's message is passed on; "line two" is cut off at the line break.
  EXPECT_EQ(st.error().message(), "upstream error: Google Drive HTTP 403: Insufficient scope");
  EXPECT_TRUE(secrets.items.empty());
  State s = svc->state();
  EXPECT_EQ(s.drive_user, "old@example.com");
  EXPECT_EQ(s.drive_folder, "F");
  EXPECT_FALSE(svc->DriveStatus().connected);
}

TEST_F(Drive, AnotherAccountOrClientForgetsTheFormerDocuments) {
  // Fills everything that refers to files in one account's Drive: both folder ids, the exported
  // documents and the raw backups.
  auto seed = [&] {
    ASSERT_TRUE(svc->changeState([](State& s) {
      s.drive_folder = "F";
      s.backup_folder = "B";
      s.docs["a.md"] = Doc{.doc_id = "D", .doc_url = "", .etag = "", .synced_at = 0, .error = "", .v = 0};
      s.backup["a.md"] = Raw{.id = "R", .etag = "", .doc = ""};
    }));
  };
  connected();
  seed();
  // Signing in again with nothing changed must keep these ids, or the next export would lose track
  // of its existing documents.
  connected();  // same account, same client
  State s = svc->state();
  EXPECT_EQ(s.drive_folder, "F");
  EXPECT_EQ(s.backup_folder, "B");
  EXPECT_EQ(s.docs.size(), 1u);
  EXPECT_EQ(s.backup.size(), 1u);

  // Under the drive.file scope an app reaches just the files it made or was given, so ids from one
  // client are of no use to another even for the same user.
  ASSERT_TRUE(signIn("cid2", "csecret"));  // same account through another client
  s = svc->state();
  EXPECT_EQ(s.drive_folder, "");
  EXPECT_EQ(s.backup_folder, "");
  EXPECT_TRUE(s.docs.empty());
  EXPECT_TRUE(s.backup.empty());

  seed();
  // The client stays cid2 here, so the changed address alone must cause the clearing.
  google.email = "other@example.com";
  ASSERT_TRUE(signIn("cid2", "csecret"));
  s = svc->state();
  EXPECT_EQ(s.drive_user, "other@example.com");
  EXPECT_EQ(s.drive_folder, "");
  EXPECT_TRUE(s.docs.empty());
}

TEST_F(Drive, A401IsRetriedOnceWithAFreshToken) {
  connected();
  // The handler counts through a reference, so it must be replaced or unused once this variable is
  // gone.
  int calls = 0;
  google.on("GET /drive/v3/files", [&calls](const Recorded& r) {
    // The first token is refused; the refreshed one works.
    ++calls;
    if (r.header("authorization") == "Bearer at-1") return FakeGoogle::json(401, R"({"error":{"message":"expired"}})");
    return FakeGoogle::json(200, R"({"files":[{"id":"f1","name":"N","mimeType":"text/plain"}]})");
  });
  auto files = svc->DriveSearch("x");
  ASSERT_TRUE(files) << files.error().message();
  // One refused call and one repeat make two. The refresh between them goes to /token and is not
  // counted here.
  EXPECT_EQ(calls, 2);
  // The first token request on record is the code exchange of the sign-in, so the refresh is the
  // last one.
  auto refresh = form_values(google.seen("POST /token").back().body);
  EXPECT_EQ(refresh["grant_type"], "refresh_token");
  EXPECT_EQ(refresh["refresh_token"], "rt-1");
  EXPECT_EQ(refresh["client_secret"], "csecret");

  // Every token is refused now, so the second 401 must come back as the error rather than start
  // another refresh.
  answer("GET /drive/v3/files", 401, R"({"error":{"message":"still no"}})");
  files = svc->DriveSearch("x");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "upstream error: Google Drive HTTP 401: still no");

  auto f = svc->DriveRead("gone");  // the fake answers 404 for unknown paths
  ASSERT_FALSE(f);
  // A 404 is mapped to the vault's own not-found error, unlike other HTTP failures, which count as
  // upstream errors.
  EXPECT_TRUE(base::is(f.error(), vault::ErrNotFound));
  EXPECT_EQ(f.error().message(), "not found: Google Drive HTTP 404: File not found: x.");
}

TEST_F(Drive, TokenIsRefreshedOnlyNearItsExpiry) {
  connected();
  answer("GET /drive/v3/files", 200, R"({"files":[]})");
  // The token lasts 3600 s, so after 3539 s it has 61 s left and is still used as it is.
  now += 3600 * 1000 - 61000;  // 61 s left
  ASSERT_TRUE(svc->DriveSearch(""));
  EXPECT_EQ(google.seen("POST /token").size(), 1u);
  // At exactly 60 s left the token is replaced before the request, so the margin includes its
  // boundary.
  now += 1000;  // 60 s left
  ASSERT_TRUE(svc->DriveSearch(""));
  EXPECT_EQ(google.seen("POST /token").size(), 2u);
}

TEST_F(Drive, SearchEscapesQuotesAndBackslashes) {
  connected();
  answer("GET /drive/v3/files",
         200, R"({"files":[{"id":"f1","name":"Plan","mimeType":"application/vnd.google-apps.document",
         "webViewLink":"https://docs/f1","modifiedTime":"2026-01-02T03:04:05.678Z"},
         {"id":"f2","name":"Odd","modifiedTime":"yesterday"}]})");
  // The input is trimmed first. Then it's a\b becomes it\'s a\\b, since a bare quote would end the
  // string literal in Drive's query language and a bare backslash would escape what follows it.
  auto files = svc->DriveSearch("  it's a\\b ");
  ASSERT_TRUE(files) << files.error().message();
  auto q = form_values(google.seen("GET /drive/v3/files").back().query());
  EXPECT_EQ(q["q"], "(name contains 'it\\'s a\\\\b' or fullText contains 'it\\'s a\\\\b') and trashed = false");
  EXPECT_EQ(q["pageSize"], "50");
  EXPECT_EQ(q["fields"], "files(id,name,mimeType,webViewLink,modifiedTime)");
  // Drive does not support sorting together with fullText terms, so no order is sent when there is
  // text to search for.
  EXPECT_EQ(q.count("orderBy"), 0u);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].url, "https://docs/f1");
  EXPECT_EQ((*files)[0].modified_at, 1767323045678);
  // A time that can't be parsed does not drop the file or fail the search; it yields this fixed
  // value. Missing type and link become empty strings in the JSON below.
  EXPECT_EQ((*files)[1].modified_at, -62135596800000);
  EXPECT_EQ(base::dump(base::ordered_json((*files)[1])),
            R"({"id":"f2","name":"Odd","mime":"","url":"","modified_at":-62135596800000})");

  // An empty search leaves out the name and text clause and lists the most recently modified files
  // first.
  ASSERT_TRUE(svc->DriveSearch(""));
  q = form_values(google.seen("GET /drive/v3/files").back().query());
  EXPECT_EQ(q["q"], "trashed = false");
  EXPECT_EQ(q["orderBy"], "modifiedTime desc");
}

TEST_F(Drive, ReadChoosesExportOrDownloadByType) {
  connected();
  struct Case {
    std::string mime;
    std::string want_target;  // "" when the read is refused
    std::string want_text;
  };
  // Google's own formats have no bytes to download and are exported as Markdown, CSV or plain
  // text. Text and JSON files are downloaded as they are, and a PDF is refused.
  const Case cases[] = {
      {"application/vnd.google-apps.document", "/drive/v3/files/f1/export?mimeType=text%2Fmarkdown", "# Doc"},
      {"application/vnd.google-apps.spreadsheet", "/drive/v3/files/f1/export?mimeType=text%2Fcsv", "# Doc"},
      {"application/vnd.google-apps.presentation", "/drive/v3/files/f1/export?mimeType=text%2Fplain", "# Doc"},
      {"text/plain", "/drive/v3/files/f1?alt=media", "ok\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"application/json", "/drive/v3/files/f1?alt=media", "ok\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"application/pdf", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // Metadata and download share one path, so the handler tells them apart by alt=media. In the
    // download, the run ff fe fd turns into a single U+FFFD, "a" is kept, and the lone c3 at the
    // end turns into another.
    google.on("GET /drive/v3/files/f1", [&c](const Recorded& r) {
      if (r.query().find("alt=media") != std::string::npos)
        return FakeGoogle::json(200, "ok\xff\xfe\xfd" "a\xc3");  // one run, then a cut character
      return FakeGoogle::json(200, R"({"id":"f1","name":"Report","mimeType":")" + c.mime + "\"}");
    });
    answer("GET /drive/v3/files/f1/export", 200, "# Doc");
    auto t = svc->DriveRead("f1");
    if (c.want_target.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "bad request: Report is application/pdf, not a document kivd can read as text");
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    // The content request comes after the metadata request, so it is the last one recorded.
    EXPECT_EQ(google.seen().back().target(), c.want_target);
    EXPECT_EQ(t->content, c.want_text);
    EXPECT_EQ(t->file.mime, c.mime);
  }
  auto meta = google.seen("GET /drive/v3/files/f1").front();
  EXPECT_EQ(meta.query(), "fields=id%2Cname%2CmimeType%2CwebViewLink%2CmodifiedTime");

  // These ids would change the path or query of the URL they are put in. The unchanged request
  // count shows that they are refused before anything is sent.
  size_t before = google.seen().size();
  for (std::string bad : {"", "../x", "a b", "f1?alt=media"}) {
    auto t = svc->DriveRead(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "bad request: bad Drive file id");
  }
  EXPECT_EQ(google.seen().size(), before);
}

TEST_F(Drive, ImportMakesANewNoteFromADoc) {
  connected();
  answer("GET /drive/v3/files/d1", 200,
         R"({"id":"d1","name":"Plan","mimeType":"application/vnd.google-apps.document","webViewLink":"https://x/d?a=1&b=<2>"})");
  answer("GET /drive/v3/files/d1/export", 200, "# Plan\n\nBody");
  auto n = svc->DriveImport("d1", "imported/plan.md");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Content,
            "---\ndrive_id: d1\ndrive_url: \"https://x/d?a=1\\u0026b=\\u003c2\\u003e\"\n---\n\n# Plan\n\nBody");
  // Importing to a path that is taken reports a conflict and does not replace the note.
  auto again = svc->DriveImport("d1", "imported/plan.md");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), vault::ErrConflict));

  answer("GET /drive/v3/files/s1", 200, R"({"id":"s1","name":"Sheet","mimeType":"application/vnd.google-apps.spreadsheet"})");
  // Import is stricter than reading: a spreadsheet can be read as CSV but is not made into a note.
  auto sheet = svc->DriveImport("s1", "s.md");
  ASSERT_FALSE(sheet);
  EXPECT_EQ(sheet.error().message(), "bad request: Sheet is not a Google Doc (application/vnd.google-apps.spreadsheet)");
}

TEST_F(Drive, DisconnectRevokesInTheBodyAndKeepsTheClient) {
  auto st = svc->DisconnectDrive();  // not connected: nothing to do
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(google.seen("POST /revoke").empty());

  connected();
  // Google's 400 means that the token is no longer valid, which is the aim of revoking, so signing
  // out goes on and succeeds.
  answer("POST /revoke", 400, R"({"error":"invalid_token"})");
  st = svc->DisconnectDrive();
  ASSERT_TRUE(st) << st.error().message();
  auto rv = google.seen("POST /revoke");
  ASSERT_EQ(rv.size(), 1u);
  // The refresh token travels in the body and not in the URL, where logs would be likelier to keep
  // it.
  EXPECT_EQ(rv[0].query(), "");
  EXPECT_EQ(rv[0].body, "token=rt-1");
  EXPECT_EQ(rv[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(secrets.has("google"));
  EXPECT_TRUE(secrets.has("google-client"));
  Status s = svc->DriveStatus();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.reason, "Google Drive is not connected");
  EXPECT_TRUE(s.one_click);  // the stored client signs in again with one click
  auto search = svc->DriveSearch("x");
  ASSERT_FALSE(search);
  EXPECT_TRUE(base::is(search.error(), ErrNotConnected));

  connected();
  // After a 503 it is unknown whether the token still works. The secret is kept so that signing
  // out can be tried again with the same token.
  answer("POST /revoke", 503, "{}");
  st = svc->DisconnectDrive();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upstream error: Google revoke: HTTP 503");
  EXPECT_TRUE(secrets.has("google"));
}

TEST_F(Drive, StatusShowsTheExportFolder) {
  connected();
  ASSERT_TRUE(svc->changeState([](State& s) { s.drive_folder = "fold1"; }));
  Status s = svc->DriveStatus();
  EXPECT_EQ(s.export_folder, "https://drive.google.com/drive/folders/fold1");
  // The whole JSON is compared: while connected, neither reason nor one_click appears in it.
  EXPECT_EQ(base::dump(base::ordered_json(s)),
            R"({"connected":true,"user":"me@example.com","export_folder":"https://drive.google.com/drive/folders/fold1"})");
}

}  // namespace
}  // namespace kiv::integrations
