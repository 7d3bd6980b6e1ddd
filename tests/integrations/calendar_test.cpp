// Calendar accounts and events against fakes of Google Calendar and
// Microsoft Graph (one local server serves both under their own paths).
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/integrations/fixture.h"
#include "tests/support/files.h"

namespace kiv::integrations {
namespace {

using kiv::testing::FakeGoogle;
using kiv::testing::form_values;
using kiv::testing::Recorded;
using kiv::testing::write_file;

// Fixture for the sign-in, token and event tests. The fake server held in google plays both
// providers: Microsoft's sign-in and API addresses are pointed at paths on it, so a test scripts
// either provider with answer() or google.on(), acts through svc, then reads back the requests
// with google.seen() and the stored tokens in secrets. Time is the variable now, in milliseconds,
// which tests move by hand.
class Calendars : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ::setenv("KIV_MICROSOFT_CLIENT_ID", "ms-client", 1);
    // The Google client id and secret come from this file in the data folder, while Microsoft's
    // client id comes from the environment. Both must be in place before a test connects an
    // account.
    write_file(data() + "/google-oauth.json", R"({"installed":{"client_id":"gid","client_secret":"gsec"}})");
    svc->MicrosoftAuth = google.base() + "/common/oauth2/v2.0";
    svc->MicrosoftAPI = google.base() + "/v1.0";
    // Runs when a request arrives, so a test can change google.refresh between two sign-ins. A
    // refresh token goes out for a code exchange alone; a later refresh gets just a new access
    // token, numbered by the shared counter google.issued.
    google.on("POST /common/oauth2/v2.0/token", [this](const Recorded& r) {
      auto f = form_values(r.body);
      std::string body = "{\"access_token\":\"ms-at-" + std::to_string(++google.issued) + "\",\"expires_in\":3600";
      if (f["grant_type"] == "authorization_code") body += ",\"refresh_token\":\"" + google.refresh + "\"";
      return FakeGoogle::json(200, body + "}");
    });
    // Who signed in: the service asks for these after the code exchange to learn the account's
    // address. Microsoft's mail is left empty to force the fallback to userPrincipalName.
    answer("GET /calendar/v3/calendars/primary", 200, R"({"id":"me@gmail.com"})");
    answer("GET /v1.0/me", 200, R"({"mail":"","userPrincipalName":"me@outlook.com"})");
  }
  // The variable belongs to the whole process, so it is removed here lest a later test find
  // Microsoft set up.
  void TearDown() override {
    ::unsetenv("KIV_MICROSOFT_CLIENT_ID");
    ServiceTest::TearDown();
  }
  // The handler outlives this call, so status and body are captured by value. Calling again with
  // the same key replaces the earlier answer, which tests use to change a provider's mind midway.
  void answer(const std::string& key, int status, const std::string& body) {
    google.on(key, [status, body](const Recorded&) { return FakeGoogle::json(status, body); });
  }
  // Connect and come back from the browser; the account added or renewed.
  base::Result<CalAccount> add(const std::string& provider) {
    auto url = svc->ConnectCalendar(provider);
    if (!url) return std::unexpected(url.error());
    // The callback has to bring back the state that ConnectCalendar put in its address, so it is
    // parsed out of the query. The code is a mere placeholder.
    auto q = form_values(url->substr(url->find('?') + 1));
    if (auto st = svc->CalendarCallback({{"state", {q["state"]}}, {"code", {"c"}}}); !st)
      return std::unexpected(st.error());
    // A new account is appended and a renewed one moves to the end, so the last entry is the one
    // just signed in.
    return svc->state().calendars.back();
  }
  // For tests where the sign-in is mere preparation. ASSERT needs a function returning void, so a
  // failure is recorded with EXPECT and a blank account is returned.
  CalAccount added(const std::string& provider) {
    auto a = add(provider);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : CalAccount{};
  }
};

// Pins the whole authorization address, parameter order included. The challenge and the state
// differ between sign-ins, so they are copied from the address under test and just their places
// are checked. Google sends a refresh token for access_type=offline, and prompt=consent makes it
// send one again on a repeated sign-in.
TEST_F(Calendars, AuthorizationAddresses) {
  auto g = svc->ConnectCalendar("google");
  ASSERT_TRUE(g) << g.error().message();
  auto q = form_values(g->substr(g->find('?') + 1));
  EXPECT_EQ(*g, google.base() +
                    "/o/oauth2/v2/auth?access_type=offline&client_id=gid&code_challenge=" + q["code_challenge"] +
                    "&code_challenge_method=S256&prompt=consent+select_account&redirect_uri=http%3A%2F%2F127.0.0.1%"
                    "3A47600%2Fv1%2Fcalendar%2Fcallback&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%"
                    "2Fauth%2Fcalendar.readonly+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events&state=" +
                    q["state"]);
  auto m = svc->ConnectCalendar("microsoft");
  ASSERT_TRUE(m) << m.error().message();
  q = form_values(m->substr(m->find('?') + 1));
  EXPECT_EQ(*m, google.base() + "/common/oauth2/v2.0/authorize?client_id=ms-client&code_challenge=" +
                    q["code_challenge"] +
                    "&code_challenge_method=S256&prompt=select_account&redirect_uri=http%3A%2F%2Flocalhost%3A47600%"
                    "2Fv1%2Fcalendar%2Fcallback&response_type=code&scope=offline_access+User.Read+Calendars."
                    "ReadWrite&state=" +
                    q["state"]);

  // Provider names are compared exactly, so another letter case is refused just like an unknown
  // name.
  for (std::string p : {"Google", "MICROSOFT", "", "apple"}) {
    auto r = svc->ConnectCalendar(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad request: provider must be google or microsoft") << p;
  }
  ::unsetenv("KIV_MICROSOFT_CLIENT_ID");
  // The client id is looked up at the time of the call: removing the variable takes effect on a
  // service that is already running, and CalendarStatus follows it.
  auto r = svc->ConnectCalendar("microsoft");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request: Microsoft sign-in is not set up in this build of Kiv");
  EXPECT_FALSE(svc->CalendarStatus().microsoft);
  EXPECT_TRUE(svc->CalendarStatus().google);

  svc->Redirect = "";
  r = svc->ConnectCalendar("apple");  // the missing redirect is told first
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon has no OAuth redirect configured");
}

// An account is recognised by provider and address, ignoring letter case. Signing in again keeps
// its id, so its stored token is overwritten in place, while the address spelling, added_at and
// its position in the list are renewed.
TEST_F(Calendars, SignInAddsThenRenewsAnAccount) {
  EXPECT_EQ(base::dump(base::ordered_json(svc->CalendarStatus())),
            R"({"accounts":[],"google":true,"microsoft":true})");
  CalAccount g = added("google");
  EXPECT_EQ(g.id.size(), 12u);
  EXPECT_EQ(g.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(g.email, "me@gmail.com");
  EXPECT_EQ(g.added_at, now);
  // A refresh token is kept under cal-<id>-<piece>, and a short one needs piece 0 alone.
  EXPECT_EQ(secrets.value("cal-" + g.id + "-0"), "rt-1");
  auto tok = form_values(google.seen("POST /token").back().body);
  EXPECT_EQ(tok["client_id"], "gid");
  EXPECT_EQ(tok["client_secret"], "gsec");
  // OAuth requires the redirect in the token request to equal the one in the authorization
  // address, so a change to one must be made to the other.
  EXPECT_EQ(tok["redirect_uri"], "http://127.0.0.1:47600/v1/calendar/callback");
  // The id of a Google user's primary calendar is the account's address, so no other field is
  // requested.
  EXPECT_EQ(google.seen("GET /calendar/v3/calendars/primary").back().query(), "fields=id");

  CalAccount m = added("microsoft");
  EXPECT_EQ(m.email, "me@outlook.com");  // userPrincipalName when mail is empty
  auto mtok = form_values(google.seen("POST /common/oauth2/v2.0/token").back().body);
  EXPECT_EQ(mtok["client_id"], "ms-client");
  // Microsoft's exchange carries no secret; the code challenge protects it instead. count() is
  // used because operator[] would create the missing key.
  EXPECT_EQ(mtok.count("client_secret"), 0u);
  EXPECT_EQ(mtok["redirect_uri"], "http://localhost:47600/v1/calendar/callback");
  auto me = google.seen("GET /v1.0/me").back();
  // This header makes Graph answer with UTC times and plain-text bodies. The listing depends on
  // it, since Graph's dateTime values have no offset of their own.
  EXPECT_EQ(me.header("prefer"), "outlook.timezone=\"UTC\", outlook.body-content-type=\"text\"");

  // The same Google account, its address now written in another case.
  answer("GET /calendar/v3/calendars/primary", 200, R"({"id":"Me@Gmail.com"})");
  google.refresh = "rt-2";
  now += 1000;
  CalAccount again = added("google");
  EXPECT_EQ(again.id, g.id);
  EXPECT_EQ(again.email, "Me@Gmail.com");
  EXPECT_EQ(again.added_at, now);
  auto list = svc->state().calendars;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, m.id);  // the renewed account moved to the end
  EXPECT_EQ(secrets.value("cal-" + g.id + "-0"), "rt-2");

  // Its cached access token from the sign-in serves the next request.
  size_t tokens = google.seen("POST /token").size();
  // With false the cached token may be used; true, as in the rotation test, forces a refresh. The
  // unchanged count of token requests proves the cache was hit.
  auto at = svc->calAccessToken(again, false);
  ASSERT_TRUE(at);
  EXPECT_EQ(google.seen("POST /token").size(), tokens);
}

// Breaks the sign-in at three successive stages: no refresh token, no answer about who signed in,
// and no way to save the state. In each case neither the account list nor the secret store may
// keep a trace.
TEST_F(Calendars, FailedSignInsChangeNothing) {
  google.refresh = "";
  auto r = add("google");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream error: the sign-in sent no refresh token");

  google.refresh = "rt-1";
  // The token exchange succeeds this time and the question after it fails, so the empty store
  // below shows that no token stays behind for an account that was not added.
  answer("GET /calendar/v3/calendars/primary", 403, R"({"error":{"message":"no calendar scope"}})");
  r = add("google");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream error: Google Calendar HTTP 403: no calendar scope");
  EXPECT_TRUE(secrets.items.empty());
  EXPECT_TRUE(svc->state().calendars.empty());

  // The state file cannot be written: the list comes back, the new
  // account's token goes again.
  answer("GET /calendar/v3/calendars/primary", 200, R"({"id":"me@gmail.com"})");
  CalAccount kept = added("google");
  // Puts a plain file where the data folder was, so any path below it fails with "Not a
  // directory". Unlike taking away permissions, this also works when the tests run as root.
  std::filesystem::rename(data(), data() + ".away");
  write_file(data(), "in the way");
  r = add("microsoft");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Not a directory"), std::string::npos) << r.error().message();
  auto list = svc->state().calendars;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kept.id);
  ASSERT_EQ(secrets.items.size(), 1u);
  EXPECT_TRUE(secrets.has("cal-" + kept.id + "-0"));
}

// A refresh token is split into at most three pieces of 1800 bytes, 5400 in all: 1801 bytes become
// pieces of 1800 and 1.
TEST_F(Calendars, RefreshTokenPieces) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // sizes of pieces 0.. after the store
  };
  // The order matters: all cases write to the same account without clearing the store, so storing
  // 10 bytes right after 5400 also checks that the old pieces 1 and 2 are deleted.
  const Case cases[] = {{1800, {1800}}, {1801, {1800, 1}}, {5400, {1800, 1800, 1800}}, {10, {10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string tok(c.size, 't');
    // The repeating alphabet makes the pieces differ: 1800 % 26 is 6, so piece 1 starts with 'g'
    // and piece 2 with 'm'. Pieces joined in the wrong order would not equal the token.
    for (size_t i = 0; i < tok.size(); ++i) tok[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(svc->setCalToken("acc", tok));
    for (size_t n = 0; n < 3; ++n) {
      std::string name = "cal-acc-" + std::to_string(n);
      if (n < c.pieces.size()) EXPECT_EQ(secrets.value(name).size(), c.pieces[n]);
      else EXPECT_FALSE(secrets.has(name));
    }
    auto back = svc->calToken("acc");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tok);
  }
  auto before = secrets.items;
  // One byte over three full pieces. The size is judged before anything is written, so the token
  // stored earlier survives untouched.
  auto r = svc->setCalToken("acc", std::string(5401, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refresh token of 5401 bytes is too long to store");
  EXPECT_EQ(secrets.items, before);

  // A gap ends the reading.
  secrets.items = {{"cal-gap-0", "first"}, {"cal-gap-2", "third"}};
  // Reading starts at piece 0 and stops at the first missing number, so "third" is not joined on.
  // Without piece 0 the account counts as not connected.
  EXPECT_EQ(*svc->calToken("gap"), "first");
  auto none = svc->calToken("none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrNotConnected));
  EXPECT_EQ(none.error().message(), "not connected: this calendar account has no sign-in; connect it again");
}

TEST_F(Calendars, ARenewalThatFailsPartWayKeepsAToken) {
  // A 3-piece token is replaced by a 1-piece one; every call fails in turn.
  std::string old_tok(5000, 'o');
  // Replacing three pieces by one takes three store calls: set piece 0, delete 1, delete 2. If the
  // first fails, the old token is still whole; if a later one fails, piece 0 already holds the new
  // token.
  for (int fail = 1; fail <= 3; ++fail) {
    SCOPED_TRACE(fail);
    secrets.items.clear();
    secrets.fail_at = 0;
    ASSERT_TRUE(svc->setCalToken("acc", old_tok));
    secrets.log.clear();
    secrets.calls = 0;
    // Set after the old token is in place and the call counter is back at 0, so the count covers
    // the replacement alone.
    secrets.fail_at = fail;
    EXPECT_FALSE(svc->setCalToken("acc", "new-token"));
    auto tok = svc->calToken("acc");
    ASSERT_TRUE(tok);
    // A prefix is enough because a failed delete of piece 1 leaves old text that is read back
    // behind the new token.
    EXPECT_TRUE(*tok == old_tok || tok->starts_with("new-token")) << tok->substr(0, 20);
  }
  secrets.fail_at = 0;
  secrets.log.clear();
  ASSERT_TRUE(svc->setCalToken("acc", "new-token"));
  // Piece 0 is written before the leftovers are deleted. The other way round, a failure between
  // the steps could leave a shortened old token.
  EXPECT_EQ(secrets.log, (std::vector<std::string>{"set cal-acc-0", "delete cal-acc-1", "delete cal-acc-2"}));
  EXPECT_EQ(*svc->calToken("acc"), "new-token");
}

TEST_F(Calendars, AccessTokensRefreshNearExpiryAndRotate) {
  CalAccount g = added("google");  // token at-1 cached for 3600 s
  size_t tokens = google.seen("POST /token").size();
  // Leaves 61 seconds of the token's 3600, and the cached one is still used. One second later 60
  // remain, and that already counts as expiring, so a refresh is made.
  now += 3600 * 1000 - 61000;
  ASSERT_TRUE(svc->calAccessToken(g, false));
  EXPECT_EQ(google.seen("POST /token").size(), tokens);
  now += 1000;
  google.on("POST /token", [](const Recorded&) {
    return FakeGoogle::json(200, R"({"access_token":"fresh","expires_in":3600,"refresh_token":"rt-rotated"})");
  });
  auto t = svc->calAccessToken(g, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "fresh");
  // The refresh was made with the old token, and the rotated one from the reply replaced it in the
  // store. Losing it would break the next refresh with a provider that retires used tokens.
  EXPECT_EQ(form_values(google.seen("POST /token").back().body)["refresh_token"], "rt-1");
  EXPECT_EQ(secrets.value("cal-" + g.id + "-0"), "rt-rotated");

  // The same refresh token again, or none: the store is not touched.
  for (std::string reply : {R"({"access_token":"a2","expires_in":3600,"refresh_token":"rt-rotated"})",
                            R"({"access_token":"a3","expires_in":3600})"}) {
    google.on("POST /token", [reply](const Recorded&) { return FakeGoogle::json(200, reply); });
    secrets.log.clear();
    // Forced with true, because the token from the previous step is still valid and would be
    // served from the cache.
    ASSERT_TRUE(svc->calAccessToken(g, true));
    EXPECT_TRUE(secrets.log.empty());
  }

  // 401 → one forced refresh and one repeat; a second 401 is the error.
  answer("GET /calendar/v3/calendars/primary/events", 401, R"({"error":{"message":"Invalid Credentials"}})");
  size_t before = google.seen("POST /token").size();
  // A failing account does not fail the listing: the call succeeds and the failure is put in
  // errors, without the "upstream error: " prefix that a failed sign-in shows.
  auto l = svc->CalendarEvents(now, now + 1000);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->errors.size(), 1u);
  EXPECT_EQ(l->errors[0].message, "Google Calendar HTTP 401: Invalid Credentials");
  EXPECT_EQ(google.seen("POST /token").size(), before + 1);
  EXPECT_EQ(google.seen("GET /calendar/v3/calendars/primary/events").size(), 2u);
}

constexpr int64_t kMar1 = 1740787200000;  // 2025-03-01T00:00:00Z

// Seven events go in and five come out: g3 and m3 are cancelled and dropped. The fake ignores the
// requested time span, so what is tested is the mapping, the merging and the order.
TEST_F(Calendars, ListingMapsBothProvidersIntoOneSortedList) {
  CalAccount g = added("google");
  CalAccount m = added("microsoft");
  std::string long_notes(9000, 'n');
  // g2 starts at 10:00+01:00, which is 09:00 UTC and thus equal to g4's start. All-day events have
  // a date in place of dateTime, and their end date is the day after the last one.
  answer("GET /calendar/v3/calendars/primary/events", 200, R"({"items":[
    {"id":"g1","summary":"Day off","start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"},"eventType":"outOfOffice"},
    {"id":"g2","summary":"Standup","status":"confirmed","start":{"dateTime":"2025-03-01T10:00:00+01:00"},
     "end":{"dateTime":"2025-03-01T09:15:00Z"},"eventType":"default","htmlLink":"https://cal/g2",
     "conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"},{"entryPointType":"video","uri":"https://meet/x"}]},
     "description":"<p>First</p><p>Fish &amp; chips&#33;</p>",
     "organizer":{"email":"boss@x"},
     "attendees":[{"email":"a@x","displayName":"A","responseStatus":"needsAction"},{"email":"b@x","responseStatus":"accepted"}]},
    {"id":"g3","summary":"Gone","status":"cancelled","start":{"dateTime":"2025-03-01T11:00:00Z"},"end":{"dateTime":"2025-03-01T12:00:00Z"}},
    {"id":"g4","summary":"same","start":{"dateTime":"2025-03-01T09:00:00Z"},"end":{"dateTime":"2025-03-01T10:00:00Z"},
     "description":")" + long_notes + R"("}]})");
  // Times without an offset are read as UTC, with any number of decimals: m2's ".5" becomes 500
  // ms.
  answer("GET /v1.0/me/calendarView", 200, R"({"value":[
    {"id":"m1","subject":"Holiday","isAllDay":true,"start":{"dateTime":"2025-03-01T00:00:00.0000000"},
     "end":{"dateTime":"2025-03-02T00:00:00.0000000"},"categories":["Red","Blue"]},
    {"id":"m2","subject":"Same","start":{"dateTime":"2025-03-01T09:00:00.5"},"end":{"dateTime":"2025-03-01T09:30:00"},
     "onlineMeetingUrl":"https://teams/old","body":{"content":"  text  "},"location":{"displayName":"Room 1"},
     "organizer":{"emailAddress":{"name":"","address":"org@x"}},
     "attendees":[{"emailAddress":{"name":"C","address":"c@x"},"status":{"response":"tentativelyAccepted"}},
                  {"emailAddress":{"address":"d@x"},"status":{"response":"none"}}]},
    {"id":"m3","subject":"Off","isCancelled":true,"start":{"dateTime":"2025-03-01T08:00:00"},"end":{"dateTime":"2025-03-01T09:00:00"}}]})");

  auto l = svc->CalendarEvents(kMar1, kMar1 + 86400000);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->errors.empty());
  ASSERT_EQ(l->events.size(), 5u);
  std::vector<std::string> order;
  for (auto& e : l->events) order.push_back(e.id);
  // Equal starts go by title, byte by byte: "Day off" < "Holiday", "Standup" < "same";
  // the Microsoft event half a second later comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"g1", "m1", "g2", "g4", "m2"}));
  // Returns a copy, or a blank event for an unknown id, so a missing event shows up as failed
  // checks below.
  auto find = [&](const std::string& id) {
    for (auto& e : l->events)
      if (e.id == id) return e;
    return CalEvent{};
  };
  CalEvent g1 = find("g1"), g2 = find("g2"), g4 = find("g4"), m1 = find("m1"), m2 = find("m2");
  EXPECT_EQ(g1.start, kMar1);
  EXPECT_EQ(g1.end, kMar1 + 86400000);
  EXPECT_TRUE(g1.all_day);
  // Google's eventType becomes a tag unless it is "default", which is why g2 has none. Microsoft's
  // categories are taken over as they are.
  EXPECT_EQ(g1.tags, std::vector<std::string>{"outOfOffice"});
  EXPECT_EQ(g2.start, kMar1 + 9 * 3600000);
  EXPECT_TRUE(g2.tags.empty());
  // The phone entry is listed first, so this shows the video entry is picked by its type.
  EXPECT_EQ(g2.meeting, "https://meet/x");
  EXPECT_EQ(g2.notes, "First\nFish & chips!");
  EXPECT_EQ(g2.organizer, "boss@x");
  ASSERT_EQ(g2.guests.size(), 2u);
  // Both providers' words for "no answer yet", needsAction and none, become an empty response, and
  // tentativelyAccepted becomes "tentative".
  EXPECT_EQ(g2.guests[0].response, "");
  EXPECT_EQ(g2.guests[1].response, "accepted");
  EXPECT_EQ(g4.notes, std::string(8000, 'n') + "\u2026");
  EXPECT_EQ(m1.start, kMar1);
  EXPECT_TRUE(m1.all_day);
  EXPECT_EQ(m1.tags, (std::vector<std::string>{"Red", "Blue"}));
  EXPECT_EQ(m2.start, kMar1 + 9 * 3600000 + 500);
  EXPECT_EQ(m2.meeting, "https://teams/old");
  EXPECT_EQ(m2.notes, "text");
  EXPECT_EQ(m2.organizer, "org@x");
  EXPECT_EQ(m2.guests[0].response, "tentative");
  EXPECT_EQ(m2.guests[1].response, "");
  // A false all_day and empty names or responses are left out of the JSON, so a reader must take a
  // missing key as false or empty.
  EXPECT_EQ(base::dump(base::ordered_json(m2)).find("\"all_day\""), std::string::npos);
  EXPECT_EQ(base::dump(base::ordered_json(m2.guests[1])), R"({"email":"d@x"})");

  auto gq = form_values(google.seen("GET /calendar/v3/calendars/primary/events").back().query());
  EXPECT_EQ(gq["timeMin"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(gq["timeMax"], "2025-03-02T00:00:00Z");
  EXPECT_EQ(gq["singleEvents"], "true");
  auto mreq = google.seen("GET /v1.0/me/calendarView").back();
  // rfind with position 0 is a prefix test. It checks that the dollar signs are sent escaped,
  // which the decoded form below can't show.
  EXPECT_EQ(mreq.query().rfind("%24orderby=start%2FdateTime&%24select=", 0), 0u) << mreq.query();
  auto mq = form_values(mreq.query());
  EXPECT_EQ(mq["startDateTime"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(mq["$top"], "500");
  (void)g;
  (void)m;
}

TEST_F(Calendars, ListingSortAndFailures) {
  CalAccount a = added("google");
  answer("GET /v1.0/me", 200, R"({"mail":"x@outlook.com"})");
  CalAccount b = added("microsoft");
  answer("GET /calendar/v3/calendars/primary/events", 200, R"({"items":[
    {"id":"1","summary":"b","start":{"dateTime":"2025-03-01T09:00:00Z"},"end":{"dateTime":"2025-03-01T10:00:00Z"}},
    {"id":"2","summary":"B","start":{"dateTime":"2025-03-01T09:00:00Z"},"end":{"dateTime":"2025-03-01T10:00:00Z"}},
    {"id":"3","summary":"a","start":{"dateTime":"2025-03-01T09:30:00Z"},"end":{"dateTime":"2025-03-01T10:00:00Z"}}]})");
  // The Microsoft account has lost its sign-in: listed in errors, the other's events still come.
  secrets.items.erase("cal-" + b.id + "-0");
  // Without this step the cached access token would still serve the Microsoft account, and its
  // missing refresh token would go unnoticed.
  now += 3600 * 1000;  // the access tokens of the sign-ins have run out
  auto l = svc->CalendarEvents(kMar1, kMar1 + 1);
  ASSERT_TRUE(l);
  std::vector<std::string> order;
  for (auto& e : l->events) order.push_back(e.title);
  // The first two start together and go by byte value, 'B' (0x42) before 'b' (0x62), the reverse
  // of how they arrived; "a" starts half an hour later.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "b", "a"}));
  ASSERT_EQ(l->errors.size(), 1u);
  EXPECT_EQ(l->errors[0].account, b.id);
  EXPECT_EQ(l->errors[0].message, "this calendar account has no sign-in; connect it again");

  // An answer over 4 MiB is that account's error.
  answer("GET /calendar/v3/calendars/primary/events", 200,
         "{\"items\":[],\"pad\":\"" + std::string(4 << 20, 'p') + "\"}");
  l = svc->CalendarEvents(kMar1, kMar1 + 1);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->errors.size(), 2u);
  bool capped = false;
  // Looks through both errors, so the test does not depend on the order in which the accounts are
  // reported.
  for (auto& e : l->errors) capped |= e.account == a.id && e.message.find("replied with more than 4194304 bytes") != std::string::npos;
  EXPECT_TRUE(capped);

  struct Span {
    int64_t from, to;
    bool ok;
  };
  // Both limits are inclusive. The LL suffix is needed because 62 * 86400000 is 5356800000, too
  // big for an int. In the last row the difference itself does not fit in int64_t, and it must
  // still be refused.
  const Span spans[] = {{kMar1, kMar1, false},
                        {kMar1, kMar1 + 1, true},
                        {kMar1, kMar1 + 62 * 86400000LL, true},
                        {kMar1, kMar1 + 62 * 86400000LL + 1, false},
                        {kMar1, kMar1 - 1, false},
                        {INT64_MIN, INT64_MAX, false}};
  secrets.items.clear();  // no requests needed to judge the span
  for (const auto& s : spans) {
    auto r = svc->CalendarEvents(s.from, s.to);
    EXPECT_EQ(bool(r), s.ok) << s.from << " " << s.to;
    if (!r) {
      EXPECT_EQ(r.error().message(), "bad request: from and to (unix ms) must span between 1 ms and 62 days");
    }
  }
  // The stored tokens were cleared above, so this also shows that an account with no pieces left
  // can be disconnected.
  svc->DisconnectCalendar(a.id).value();
  svc->DisconnectCalendar(b.id).value();
  l = svc->CalendarEvents(kMar1, kMar1 + 1);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->events.empty());
  EXPECT_TRUE(l->errors.empty());
}

TEST_F(Calendars, CreatingChecksThenSendsEachProvidersForm) {
  CalAccount g = added("google");
  CalAccount m = added("microsoft");
  struct Bad {
    NewCalEvent e;
    std::string want;
  };
  const std::string title_msg = "bad request: an event needs a title; title, place and notes take at most 8000 bytes each";
  // Most rows break several rules at once to fix the order of the checks: account, then title and
  // lengths, then end after start, then midnight. The first row, for example, also has an empty
  // title and ends before it starts, yet the account is what gets reported.
  const Bad bads[] = {
      {{"nope", "", 2, 1, true, "", ""}, "bad request: no such calendar account"},
      {{g.id, "   ", 2, 1, true, "", ""}, title_msg},
      {{g.id, std::string(8001, 't'), 1, 2, false, "", ""}, title_msg},
      {{g.id, "t", 1, 2, false, std::string(8001, 'l'), ""}, title_msg},
      {{g.id, "t", 2, 2, true, "", ""}, "bad request: the event must end after it starts"},
      {{g.id, "t", kMar1 - 3600000, kMar1 + 86400000, true, "", ""},
       "bad request: an all-day event starts and ends at midnight UTC"},
  };
  for (const auto& b : bads) {
    auto r = svc->CreateCalendarEvent(b.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.want);
  }

  google.on("POST /calendar/v3/calendars/primary/events", [](const Recorded& r) {
    return FakeGoogle::json(200, R"({"id":"new","summary":"Trip","start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"}})");
  });
  // The title is trimmed before it is sent. Midnight to midnight is one all-day event, with the
  // second date as its exclusive end.
  auto created = svc->CreateCalendarEvent({g.id, "  Trip ", kMar1, kMar1 + 86400000, true, "", ""});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->id, "new");
  EXPECT_TRUE(created->all_day);
  auto sent = google.seen("POST /calendar/v3/calendars/primary/events").back();
  // The body is compared as text, so key order, the empty strings for unset fields and the closing
  // line feed are all part of the check.
  EXPECT_EQ(sent.body, R"({"summary":"Trip","location":"","description":"","start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"}})"
                       "\n");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  google.on("POST /v1.0/me/events", [](const Recorded&) {
    // Graph answers a creation with 201, which must count as success just as Google's 200 does.
    return FakeGoogle::json(201, R"({"id":"ms","subject":"Trip","isAllDay":true,"start":{"dateTime":"2025-03-01T00:00:00.0000000"},"end":{"dateTime":"2025-03-02T00:00:00.0000000"}})");
  });
  created = svc->CreateCalendarEvent({m.id, "Trip", kMar1, kMar1 + 86400000, true, "Here", "Notes"});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->start, kMar1);
  sent = google.seen("POST /v1.0/me/events").back();
  // Microsoft gets full times with the zone in a separate field even for an all-day event, which
  // is marked by isAllDay.
  EXPECT_EQ(sent.body,
            R"({"subject":"Trip","isAllDay":true,"start":{"dateTime":"2025-03-01T00:00:00","timeZone":"UTC"},"end":{"dateTime":"2025-03-02T00:00:00","timeZone":"UTC"},"location":{"displayName":"Here"},"body":{"contentType":"text","content":"Notes"}})"
            "\n");

  // Refused for lack of permission: an account signed in without the calendar.events scope can
  // list but not create, so the error adds the advice to sign in again.
  answer("POST /calendar/v3/calendars/primary/events", 403, R"({"error":{"message":"Insufficient Permission"}})");
  auto denied = svc->CreateCalendarEvent({g.id, "x", kMar1, kMar1 + 60000, false, "", ""});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::is(denied.error(), ErrUpstream));
  EXPECT_EQ(denied.error().message(),
            "upstream error: Google Calendar HTTP 403: Insufficient Permission; if this account was added before Kiv "
            "could create events, remove it and add it again under Integrations");
  // This event also starts at midnight but is sent as a dateTime: the all_day flag chooses the
  // form, not the hour.
  EXPECT_NE(google.seen("POST /calendar/v3/calendars/primary/events").back().body.find(
                R"("start":{"dateTime":"2025-03-01T00:00:00Z"})"),
            std::string::npos);
}

TEST_F(Calendars, DisconnectDeletesPiecesAndForgetsTheAccount) {
  CalAccount g = added("google");
  CalAccount m = added("microsoft");
  // Disconnecting an unknown id succeeds and changes nothing, so repeating a disconnect does no
  // harm.
  ASSERT_TRUE(svc->DisconnectCalendar("unknown"));
  EXPECT_EQ(svc->state().calendars.size(), 2u);
  ASSERT_TRUE(svc->DisconnectCalendar(g.id));
  EXPECT_FALSE(secrets.has("cal-" + g.id + "-0"));
  auto list = svc->state().calendars;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, m.id);
  open();  // and so it stays on disk
  EXPECT_EQ(svc->state().calendars.size(), 1u);
}

TEST(CalendarText, PlainTextAndNotes) {
  // Tag names match in either case, and the end of one paragraph plus the start of the next give a
  // single line break, with none at the ends of the text.
  EXPECT_EQ(plainText("<p>one</p><P>two &amp; three</P>"), "one\ntwo & three");
  EXPECT_EQ(plainText("a<br>b<BR />c<br/>d"), "a\nb\nc\nd");
  EXPECT_EQ(plainText("<ul><li>x</li><li>y</li></ul>"), "x\ny");
  // Named, decimal and hexadecimal forms of the same letter agree: 233 and 0xE9 are both é. An
  // unknown name, a lone ampersand and a lone semicolon stay as written.
  EXPECT_EQ(plainText("<b>bold</b> &lt;tag&gt; &eacute;&#233;&#xE9; &unknown; & ;"),
            "bold <tag> \xc3\xa9\xc3\xa9\xc3\xa9 &unknown; & ;");
  // Numbers that are no valid character become U+FFFD: zero, the surrogate 0xD800, and 1114112,
  // which is one past the last code point 0x10FFFF.
  EXPECT_EQ(plainText("&#0; &#xD800; &#1114112;"), "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_EQ(plainText("&Omega;&sigmaf;&hellip;&euro;&diams;"), "\u03A9\u03C2\u2026\u20AC\u2666");
  std::string e8000;
  // Each é takes two bytes, so these 16000 bytes pass uncut: the limit of 8000 counts characters.
  // One more character and the text is cut back to 8000, with an ellipsis added after them.
  for (int i = 0; i < 8000; ++i) e8000 += "\xc3\xa9";
  EXPECT_EQ(calNotes(e8000), e8000);
  EXPECT_EQ(calNotes(e8000 + "x"), e8000 + "\u2026");
  EXPECT_EQ(calNotes("  \n  "), "");
}

}  // namespace
}  // namespace kiv::integrations
