// Linear against a fake Linear on 127.0.0.1: the GraphQL client's error
// reading, the API-key and OAuth sign-ins, the token cache, the MCP client
// and its answer readers, the issue operations and the file fetch.
#include <gtest/gtest.h>

#include "fixture.h"
#include "tests/support/fake_linear.h"

namespace kiv::integrations {
namespace {

using kiv::testing::FakeLinear;
using kiv::testing::form_values;
using kiv::testing::http_reply;
using kiv::testing::Recorded;

// Each test signs in, refreshes or calls tools through svc and then checks three things: what the
// call returned, what the fake server recorded and what the in-memory secrets hold. GoogleTest
// builds a new fixture for every test, so replies set with lin.on() and recorded requests do not
// carry over to the next one. Within one test both persist: a handler stays until it is replaced,
// and the request list keeps growing.
class LinearTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // wire() writes through svc, which belongs to the base fixture, so the base set-up has to come
    // first.
    wire();
  }
  // Points the three Linear addresses of the service at the same fake server, so one request log
  // covers GraphQL, sign-in, MCP and files. The file address is a prefix that ends in a slash.
  void wire() {
    svc->LinearURL = lin.base() + "/graphql";
    svc->LinearMCPURL = lin.base();
    svc->LinearFiles = lin.base() + "/files/";
  }
  // A finished OAuth sign-in; the state of the started attempt.
  std::string start_oauth() {
    // A failure here is recorded with EXPECT because ASSERT macros cannot be used in a function
    // that returns a value. The state is then returned empty and the caller goes on to fail at its
    // own check.
    auto url = svc->ConnectLinearOAuth();
    EXPECT_TRUE(url) << url.error().message();
    return url ? form_values(url->substr(url->find('?') + 1))["state"] : "";
  }
  // Runs a whole sign-in: it starts an attempt, reads the state out of the authorize URL and hands
  // it back with a code. The state has to come from an attempt started on the same svc, so a fixed
  // string would not do.
  base::Status callback() { return svc->LinearCallback({{"state", {start_oauth()}}, {"code", {"the-code"}}}); }
  static base::json body(const Recorded& r) { return base::json::parse(r.body); }

  FakeLinear lin;
};

// Each row fails, and the row fixes both the error kind and the exact text. An authentication type
// or code, or HTTP 401 or 403, is a bad request; the rest is an upstream error. The wording
// follows the credential: a Bearer value gives "the sign-in", a bare one "the API key". Of several
// errors the first is reported, and of its message only the first line.
TEST_F(LinearTest, GraphQLReplies) {
  struct Case {
    const char* name;
    std::string auth;
    int status;
    std::string body;
    const base::Sentinel* want;
    std::string message;
  };
  const std::string key = "lin_api_0123456789";
  // Linear may echo the credential in its message, so it is replaced before the text is shown. The
  // limit is 8 bytes: "abcdefgh" becomes [redacted], while "abcdefg" stays, since replacing very
  // short strings would also hit ordinary words. For a Bearer value the token is matched without
  // its "Bearer " prefix.
  const Case cases[] = {
      {"auth type", key, 200,
       R"({"errors":[{"message":"key lin_api_0123456789 is bad","extensions":{"type":"Authentication Error"}}]})",
       &ErrBadRequest, "bad request: Linear rejected the API key: key [redacted] is bad"},
      {"auth code, token", "Bearer tok-abcdefgh", 200,
       R"({"errors":[{"message":"no tok-abcdefgh","extensions":{"code":"AUTHENTICATION_ERROR"}}]})", &ErrBadRequest,
       "bad request: Linear rejected the sign-in: no [redacted]"},
      {"403 with error", key, 403, R"({"errors":[{"message":"forbidden"}]})", &ErrBadRequest,
       "bad request: Linear rejected the API key: forbidden"},
      {"other error", key, 200, R"({"errors":[{"message":"boom\nsecond line"},{"message":"later"}]})", &ErrUpstream,
       "upstream error: Linear: boom"},
      {"401 bare", key, 401, "", &ErrBadRequest, "bad request: Linear rejected the API key (HTTP 401)"},
      {"500 bare", key, 500, R"({"data":null})", &ErrUpstream, "upstream error: Linear replied HTTP 500"},
      {"200 not JSON", key, 200, "<html>", &ErrUpstream, "upstream error: Linear replied HTTP 200"},
      {"8-byte key", "abcdefgh", 200, R"({"errors":[{"message":"abcdefgh"}]})", &ErrUpstream,
       "upstream error: Linear: [redacted]"},
      {"7-byte key", "abcdefg", 200, R"({"errors":[{"message":"abcdefg"}]})", &ErrUpstream,
       "upstream error: Linear: abcdefg"},
  };
  for (const auto& c : cases) {
    // The handler holds c by reference, so it has to be set again in every round. After the loop
    // no further request is made; only the recorded ones are read.
    lin.on("/graphql", [&](const Recorded&) { return FakeLinear::json_reply(c.status, c.body); });
    base::json data;
    auto st = svc->linear(c.auth, "query { viewer { name } }", nullptr, data);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(*c.want)) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  // What went out: the value unchanged, the query and null variables.
  auto sent = lin.requests("/graphql").back();
  // The last recorded request belongs to the last row, the 7-byte key. A row added at the end of
  // the table changes this expectation.
  EXPECT_EQ(sent.header("authorization"), "abcdefg");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, R"({"query":"query { viewer { name } }","variables":null})");
}

// Follows one service through sign-in, a second key, a refused key and sign-out. The steps build
// on each other: the refused key is judged against the key stored just before it, so their order
// matters.
TEST_F(LinearTest, ApiKeySignIn) {
  // Keys that are blank or carry a line break send nothing.
  for (std::string bad : {"", "  \t", "lin_api_a\nb", "lin_api_a\rb"}) {
    auto st = svc->ConnectLinear(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bad request: api_key is required");
  }
  // Looks at the whole request log, not just /graphql, to show that a bad key is refused before
  // any traffic.
  EXPECT_TRUE(lin.http.requests().empty());

  auto st = svc->ConnectLinear("  lin_api_key_1  ");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->connected);
  EXPECT_EQ(st->user, "ada@example.com");
  // The blanks around the key are trimmed before it is both stored and sent.
  EXPECT_EQ(secrets.value("linear"), "lin_api_key_1");
  EXPECT_EQ(lin.requests("/graphql").at(0).header("authorization"), "lin_api_key_1");
  EXPECT_EQ(svc->state().linear_user, "ada@example.com");
  auto status = svc->LinearStatus();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.user, "ada@example.com");

  // Without an e-mail the name is the user.
  lin.on("/graphql", [](const Recorded&) { return FakeLinear::json_reply(200, R"({"data":{"viewer":{"name":"Ada"}}})"); });
  ASSERT_TRUE(svc->ConnectLinear("lin_api_key_2"));
  EXPECT_EQ(svc->state().linear_user, "Ada");

  // A refused key changes nothing.
  lin.on("/graphql", [](const Recorded&) { return FakeLinear::json_reply(401, "{}"); });
  st = svc->ConnectLinear("lin_api_wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad request: Linear rejected the API key (HTTP 401)");
  // The key of the previous sign-in is still there, which shows that a new key is tried against
  // Linear before it replaces the stored one.
  EXPECT_EQ(secrets.value("linear"), "lin_api_key_2");

  ASSERT_TRUE(svc->DisconnectLinear());
  EXPECT_FALSE(secrets.has("linear"));
  EXPECT_EQ(svc->state().linear_user, "");
  status = svc->LinearStatus();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.reason, "Linear is not connected");
  EXPECT_TRUE(status.one_click);
  // With no credential stored, the error kind lets callers tell "not connected" from a failed
  // request, and Reason() gives the same text that the status shows.
  auto issues = svc->LinearIssues();
  ASSERT_FALSE(issues);
  EXPECT_TRUE(issues.error().is(ErrNotConnected));
  EXPECT_EQ(Reason(issues.error()), "Linear is not connected");
}

// An API-key sign-in over an OAuth one revokes the grant before it drops
// it, and a revocation that cannot be made leaves everything as it was.
TEST_F(LinearTest, ApiKeySignInRevokesTheGrantFirst) {
  // Writing to items directly sets up the store without an entry in secrets.log, so the log
  // checked below holds just what the service did.
  secrets.items["linear-oauth"] = R"({"client_id":"client-9","refresh_token":"refresh-9"})";
  ASSERT_TRUE(svc->ConnectLinear("lin_api_key_1"));
  auto tok = lin.requests("/token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].body, "client_id=client-9&token=refresh-9&token_type_hint=refresh_token");
  EXPECT_EQ(tok[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(secrets.has("linear-oauth"));
  // The new key is stored before the old grant is deleted. If the order were turned round, a
  // failure between the two steps would leave the user with no credential at all.
  EXPECT_EQ(secrets.log, (std::vector<std::string>{"set linear", "delete linear-oauth"}));

  // Removes the key left by the first half. Otherwise the check below that no "linear" secret
  // exists would fail whatever the second sign-in did.
  secrets.items.erase("linear");
  secrets.items["linear-oauth"] = R"({"client_id":"client-9","refresh_token":"refresh-9"})";
  svc->LinearMCPURL = "http://127.0.0.1:1";  // nothing listens there
  auto st = svc->ConnectLinear("lin_api_key_2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrUpstream));
  // The revocation comes before the first write, so when it fails neither the new key is stored
  // nor the grant lost.
  EXPECT_FALSE(secrets.has("linear"));
  EXPECT_TRUE(secrets.has("linear-oauth"));
  // Sign-out fails the same way and keeps the grant.
  EXPECT_FALSE(svc->DisconnectLinear());
  EXPECT_TRUE(secrets.has("linear-oauth"));
}

// Walks through the OAuth sign-in in its real order: register a client, build the authorize URL,
// take the callback, exchange the code, ask for the user, store the grant. Registration happens
// once per redirect address, so the test counts /register requests as well as reading their
// bodies.
TEST_F(LinearTest, OAuthSignIn) {
  auto url = svc->ConnectLinearOAuth();
  ASSERT_TRUE(url) << url.error().message();
  auto q = form_values(url->substr(url->find('?') + 1));
  ASSERT_EQ(q["state"].size(), 43u);
  std::string redirect = "http://127.0.0.1:47600/v1/linear/callback";
  // The state and the code challenge differ from run to run, so they are taken from the URL under
  // test and only their place in it is checked. Everything else is fixed, including the order of
  // the parameters.
  std::string expect = lin.base() + "/authorize?client_id=client-1&code_challenge=" + q["code_challenge"] +
                       "&code_challenge_method=S256&redirect_uri=" + query_escape(redirect) +
                       "&resource=" + query_escape(lin.base() + "/mcp") +
                       "&response_type=code&scope=read+write&state=" + q["state"];
  EXPECT_EQ(*url, expect);
  auto reg = lin.requests("/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body,
            R"({"client_name":"KIV","grant_types":["authorization_code","refresh_token"],"redirect_uris":[")" +
                redirect + R"("],"response_types":["code"],"token_endpoint_auth_method":"none"})");
  // The redirect is stored beside the client id because the client is valid for that address only;
  // comparing the two is what decides between reuse and a new registration.
  EXPECT_EQ(secrets.value("linear-client"), R"({"client_id":"client-1","redirect":")" + redirect + R"("})");

  // The registered client is reused for the same redirect, replaced for another.
  ASSERT_TRUE(svc->ConnectLinearOAuth());
  EXPECT_EQ(lin.requests("/register").size(), 1u);
  // The setting holds the Drive callback, and Linear's own address is derived from it: the port
  // 47601 is kept and the path becomes /v1/linear/callback, as the token request below shows. A
  // new port therefore means a new redirect and a new client, client-2.
  svc->Redirect = "http://127.0.0.1:47601/v1/drive/callback";
  auto again = svc->ConnectLinearOAuth();
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("client_id=client-2"), std::string::npos);
  EXPECT_EQ(lin.requests("/register").size(), 2u);

  // The callback exchanges the code, asks GraphQL for the user, stores the
  // grant and drops an API key.
  secrets.items["linear"] = "lin_api_old";
  // The state is that of the latest attempt, the one made with client-2, so the exchange must use
  // that client and its redirect too.
  auto st = svc->LinearCallback({{"state", {form_values(again->substr(again->find('?') + 1))["state"]}},
                                 {"code", {"the-code"}}});
  ASSERT_TRUE(st) << st.error().message();
  auto tok = form_values(lin.requests("/token").at(0).body);
  EXPECT_EQ(tok["grant_type"], "authorization_code");
  EXPECT_EQ(tok["code"], "the-code");
  EXPECT_EQ(tok["client_id"], "client-2");
  EXPECT_EQ(tok["redirect_uri"], "http://127.0.0.1:47601/v1/linear/callback");
  EXPECT_EQ(tok["resource"], lin.base() + "/mcp");
  // PKCE: the verifier goes out only now, in the token request, while the authorize URL carried
  // just the challenge made from it. 43 characters is the shortest verifier the scheme permits.
  EXPECT_EQ(tok["code_verifier"].size(), 43u);
  EXPECT_EQ(lin.requests("/graphql").at(0).header("authorization"), "Bearer access-code-1234");
  EXPECT_EQ(secrets.value("linear-oauth"), R"({"client_id":"client-2","refresh_token":"refresh-1"})");
  EXPECT_FALSE(secrets.has("linear"));
  EXPECT_EQ(svc->state().linear_user, "ada@example.com");
  // GraphQL accepted the token, so the MCP-only mode stays off.
  EXPECT_FALSE(svc->state().linear_mcp);
}

// Some sign-ins are accepted by the MCP server but not by GraphQL. When GraphQL refuses the new
// token, the callback tries it on MCP and, if that works, keeps the grant and sets linear_mcp. The
// user name stays empty because it comes from GraphQL.
TEST_F(LinearTest, OAuthFallsBackToMCPOnly) {
  lin.on("/graphql", [](const Recorded&) { return FakeLinear::json_reply(401, "{}"); });
  ASSERT_TRUE(callback());
  EXPECT_TRUE(svc->state().linear_mcp);
  EXPECT_EQ(svc->state().linear_user, "");
  EXPECT_TRUE(secrets.has("linear-oauth"));
  auto calls = lin.requests("/mcp");
  // One MCP operation is three requests: initialize, the initialized notification and the call
  // itself, here tools/list as a probe.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(body(calls[2])["method"], "tools/list");
  EXPECT_TRUE(svc->LinearStatus().connected);

  // Both refusing: nothing is stored.
  secrets.items.clear();
  // Undoes the first sign-in, together with the cleared secrets, so the checks at the end speak
  // for the second attempt alone. GraphQL still answers 401 from the handler set above.
  ASSERT_TRUE(svc->changeState([](State& s) { s.linear_mcp = false; }));
  lin.on("/mcp", [](const Recorded&) { return FakeLinear::json_reply(401, "{}"); });
  auto st = callback();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad request: Linear rejected the sign-in (HTTP 401); connect again");
  EXPECT_FALSE(secrets.has("linear-oauth"));
  EXPECT_FALSE(svc->state().linear_mcp);
}

TEST_F(LinearTest, TokenCacheFollowsTheClock) {
  // Tells the two uses of /token apart by grant_type, so the first token and the refreshed one
  // have different names and lifetimes.
  lin.on("/token", [](const Recorded& r) {
    auto f = form_values(r.body);
    if (f["grant_type"] == "authorization_code")
      return FakeLinear::json_reply(200, R"({"access_token":"access-code-1234","expires_in":0,"refresh_token":"refresh-1"})");
    return FakeLinear::json_reply(200, R"({"access_token":"access-2","expires_in":3600,"refresh_token":"refresh-2"})");
  });
  ASSERT_TRUE(callback());
  // The first /token request is the code exchange of the sign-in, which is not a refresh, hence
  // the minus one.
  auto refreshes = [&] { return lin.requests("/token").size() - 1; };
  // expires_in 0 counts as an hour; the refresh comes 60 s before the end.
  now += 3539'000;
  // The clock counts milliseconds. An hour less 60 s is 3540 s: at 3539 s the token is still used,
  // and one second later it is refreshed.
  ASSERT_EQ(*svc->linearToken(), "access-code-1234");
  EXPECT_EQ(refreshes(), 0u);
  now += 1'000;
  ASSERT_EQ(*svc->linearToken(), "access-2");
  EXPECT_EQ(refreshes(), 1u);
  auto f = form_values(lin.requests("/token").back().body);
  EXPECT_EQ(f["grant_type"], "refresh_token");
  EXPECT_EQ(f["refresh_token"], "refresh-1");
  EXPECT_EQ(f["client_id"], "client-1");
  EXPECT_EQ(f["resource"], lin.base() + "/mcp");
  // The rotated refresh token replaced the stored one.
  EXPECT_EQ(secrets.value("linear-oauth"), R"({"client_id":"client-1","refresh_token":"refresh-2"})");
  // The new token starts its own hour from the moment of the refresh, so a second call at the same
  // time sends nothing.
  ASSERT_EQ(*svc->linearToken(), "access-2");
  EXPECT_EQ(refreshes(), 1u);

  // A grant without a refresh token must be made again.
  secrets.items["linear-oauth"] = R"({"client_id":"client-1","refresh_token":""})";
  // Takes the cached access-2 past its refresh point of 3540 s, so the service has to turn to the
  // stored grant, which now has nothing to refresh with.
  now += 3600'000;
  auto t = svc->linearToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "not connected: the Linear sign-in expired; connect again");
}

// Each keyring read costs a round trip to the keyring: a request that has to
// refresh its access token reads the grant once, not once to choose the
// credential and again to refresh.
TEST_F(LinearTest, ARequestReadsTheGrantOnce) {
  ASSERT_TRUE(callback());
  now += 3600'000;
  // Drops the reads made during sign-in from the count, leaving those of the one request that
  // follows.
  secrets.gets = 0;
  auto issues = svc->LinearIssues();
  ASSERT_TRUE(issues) << issues.error().message();
  EXPECT_EQ(lin.requests("/graphql").back().header("authorization"), "Bearer access-refreshed");
  EXPECT_EQ(secrets.gets, 1);
  secrets.gets = 0;
  ASSERT_TRUE(svc->LinearIssues());
  EXPECT_EQ(secrets.gets, 1);  // the token is cached; the grant still decides the credential
}

TEST_F(LinearTest, OAuthGrantWinsOverApiKey) {
  ASSERT_TRUE(callback());
  // Put in the store by hand because the service does not leave both in place: the OAuth callback
  // drops an API key, and an API-key sign-in drops the grant.
  secrets.items["linear"] = "lin_api_key_1";
  auto issues = svc->LinearIssues();
  ASSERT_TRUE(issues) << issues.error().message();
  EXPECT_EQ(lin.requests("/graphql").back().header("authorization"), "Bearer access-code-1234");
}

// Pins the exact bytes and headers of an MCP exchange, once with a server that opens a session and
// once with one that does not.
TEST_F(LinearTest, MCPExchangeByteForByte) {
  for (bool session : {true, false}) {
    lin.on("/mcp", [session](const Recorded& r) { return FakeLinear::mcp_json(r, R"({"ok":1})", session); });
    // The log also holds the previous round, so each round indexes from here: 0 in the first, 3 in
    // the second.
    size_t before = lin.requests("/mcp").size();
    auto raw = svc->mcp("Bearer tok-123", "tools/call", {{"name", "x"}});
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, R"({"ok":1})");
    auto calls = lin.requests("/mcp");
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_EQ(calls[before].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"kivd","version":"1"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(calls[before + 1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The ids follow the place in the exchange: 1 for initialize and 3 for the call. The
    // notification in between has no id, because JSON-RPC gives no reply to one.
    EXPECT_EQ(calls[before + 2].body, R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})");
    for (size_t i = before; i < before + 3; ++i) {
      EXPECT_EQ(calls[i].header("authorization"), "Bearer tok-123");
      EXPECT_EQ(calls[i].header("content-type"), "application/json");
      EXPECT_EQ(calls[i].header("accept"), "application/json, text/event-stream");
      // The session id is known only from the reply to initialize, so the first request cannot
      // carry it. With a session the second and third send both headers; without one, none does.
      bool later = i > before && session;
      EXPECT_EQ(calls[i].header("mcp-session-id"), later ? "sess-42" : "") << i;
      EXPECT_EQ(calls[i].header("mcp-protocol-version"), later ? "2025-06-18" : "") << i;
    }
  }
}

TEST_F(LinearTest, MCPFailures) {
  struct Case {
    const char* name;
    std::function<std::string(const Recorded&)> reply;
    std::string message;
  };
  // Fails the tools/call step alone. The handshake before it gets good replies, so each message
  // names the step under test and not initialize.
  auto on_call = [](std::string reply) {
    return [reply](const Recorded& r) {
      auto m = base::json::parse(r.body);
      if (m["method"] == "tools/call") return reply;
      return FakeLinear::mcp_json(r, "{}");
    };
  };
  // The "rpc error" row shows that the whole authorization value is removed here, "Bearer"
  // included, and that the text ends at the first line break. A refused notification stops the
  // exchange, although nothing would be read from its reply.
  const Case cases[] = {
      {"403", on_call(FakeLinear::json_reply(403, "{}")),
       "bad request: Linear rejected the sign-in (HTTP 403); connect again"},
      {"500", on_call(FakeLinear::json_reply(500, "{}")), "upstream error: Linear MCP tools/call: HTTP 500"},
      {"rpc error", on_call(FakeLinear::json_reply(200, R"({"error":{"message":"no Bearer tok-123 here\nmore"}})")),
       "upstream error: Linear MCP tools/call: no [redacted] here"},
      {"not JSON", on_call(FakeLinear::json_reply(200, "nope")), "upstream error: Linear MCP tools/call: bad reply"},
      {"stream without data", on_call(http_reply(200, "OK", "text/event-stream", "event: x\n\n")),
       "upstream error: Linear MCP tools/call: bad reply"},
      {"notification refused",
       [](const Recorded& r) {
         auto m = base::json::parse(r.body);
         if (m["method"] == "notifications/initialized") return FakeLinear::json_reply(500, "");
         return FakeLinear::mcp_json(r, "{}");
       },
       "upstream error: Linear MCP notifications/initialized: HTTP 500"},
  };
  for (const auto& c : cases) {
    lin.on("/mcp", c.reply);
    auto raw = svc->mcp("Bearer tok-123", "tools/call", base::json::object());
    ASSERT_FALSE(raw) << c.name;
    EXPECT_EQ(raw.error().message(), c.message) << c.name;
  }
  svc->LinearMCPURL = "http://127.0.0.1:1";
  auto raw = svc->mcp("Bearer tok-123", "tools/call", base::json::object());
  ASSERT_FALSE(raw);
  // Only the start is compared, as the rest is the system's own wording for a refused connection.
  EXPECT_TRUE(raw.error().message().starts_with("upstream error: Linear MCP: POST 127.0.0.1: ")) << raw.error().message();
}

TEST(MCPReader, ReadsBodiesAndStreams) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::string> pieces;
    // Means two things: for a JSON body it caps the whole text, which is cut without an error; for
    // an event stream it caps a single line, and a longer line is an error.
    size_t limit;
    std::string want;
    bool error;
  };
  // With a cap of 8, the 13 bytes of "0123456789abc" are cut to "01234567". In a stream "data:
  // 0123" is already 10 bytes and fails, while two lines of 8 bytes pass because the count starts
  // again at each line break. Pieces follow the network, not the lines, so a field name may be
  // split, as in "da" and "ta:".
  const Case cases[] = {
      {"json", "application/json", {R"({"a":)", "1}"}, 100, R"({"a":1})", false},
      {"json cut at the cap", "application/json", {"0123456789", "abc"}, 8, "01234567", false},
      {"stream, last data wins", "text/event-stream; charset=utf-8", {"data: one\n", "data:  two \r\n\n"}, 100, "two",
       false},
      {"line split across pieces", "TEXT/EVENT-STREAM", {"event: m\nda", "ta: {\"x\"", ":1}\n"}, 100, R"({"x":1})",
       false},
      {"last line without a break", "text/event-stream", {"data: a\ndata: b"}, 100, "b", false},
      {"no data line", "text/event-stream", {": ping\n\n"}, 100, "", false},
      {"line over the cap", "text/event-stream", {"data: 0123", "456789\n"}, 8, "", true},
      {"long lines of the cap pass", "text/event-stream", {"data: ab\n", "data: cd\n"}, 8, "cd", false},
  };
  for (const auto& c : cases) {
    MCPReader r(c.type, c.limit);
    for (const auto& p : c.pieces)
      if (!r.feed(p)) break;
    // Must come after the last piece: a stream may end without a line break, and "data: b" still
    // counts as the last data line.
    std::string got = r.result();
    EXPECT_EQ(!r.error().empty(), c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// A tool's answer is a list of content items. The text items are joined first and parsed
// afterwards, so {"a": and 2} give {"a":2}, and the image between them is passed over even though
// it has a text field. Text that is not JSON is returned as a string, and no content gives an
// empty string.
TEST_F(LinearTest, ToolTextIsJoinedThenParsed) {
  struct Case {
    const char* name;
    std::string result;
    base::json want;
    std::string error;
  };
  const Case cases[] = {
      {"list", FakeLinear::tool_result("[1,2]"), base::json::parse("[1,2]"), ""},
      {"not JSON", FakeLinear::tool_result("hello there"), base::json("hello there"), ""},
      {"two halves",
       R"({"content":[{"type":"text","text":"{\"a\":"},{"type":"image","text":"x"},{"type":"text","text":"2}"}]})",
       base::json::parse(R"({"a":2})"), ""},
      {"tool error", FakeLinear::tool_result("Issue not found\nstack", true), nullptr,
       "upstream error: Linear get_issue: Issue not found"},
      {"no content", "{}", base::json(""), ""},
  };
  for (const auto& c : cases) {
    lin.on("/mcp", [&](const Recorded& r) { return FakeLinear::mcp_json(r, c.result); });
    auto v = svc->linearTool("Bearer t", "get_issue", {{"id", "I-1"}});
    if (!c.error.empty()) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.name;
  }
  auto call = base::json::parse(lin.requests("/mcp").back().body);
  EXPECT_EQ(call["params"], base::json::parse(R"({"arguments":{"id":"I-1"},"name":"get_issue"})"));
}

TEST(McpIssues, Shapes) {
  // Three of the six entries survive: a2 is completed, a4 is canceled and one is not an object.
  // The others exercise the fallbacks: a missing or empty identifier takes the id, a null status
  // gives way to state, a null team to teamKey, and a value may be plain or an object with a name,
  // key or value. A priority or date that cannot be read becomes 0.
  const std::string items = R"([
    {"id":"a1","identifier":"ENG-1","title":"One","url":"https://l/1","status":"Todo","priority":2,
     "team":"ENG","updatedAt":"2026-01-02T03:04:05Z"},
    {"id":"a2","title":"Two","url":"https://l/2","status":{"name":"Done","type":"completed"}},
    {"id":"a3","title":"Three","state":{"name":"In Progress","type":"started"},"priority":{"value":1.5},
     "teamKey":"OPS"},
    {"id":"a4","statusType":"canceled"},
    "not an object",
    {"id":{"key":"k5"},"identifier":"","status":null,"state":"Backlog","team":null,"teamKey":{"name":"DES"},
     "priority":"high","updatedAt":"yesterday"}
  ])";
  auto list = base::json::parse(items);
  // The list may come bare or under issues, nodes or results. A key that holds null is skipped, so
  // the last form falls through to nodes.
  for (const base::json& v : {list, base::json{{"issues", list}}, base::json{{"nodes", list}},
                              base::json{{"results", list}}, base::json{{"issues", nullptr}, {"nodes", list}}}) {
    auto got = mcpIssues(v);
    ASSERT_EQ(got.size(), 3u) << v.dump();
    // Compares the serialized text so that field names, their order and number forms are fixed
    // too: priority is a floating value, 2 becoming 2.0, and the time is in milliseconds since
    // 1970.
    EXPECT_EQ(base::dump(base::ordered_json(got[0])),
              R"({"id":"a1","identifier":"ENG-1","title":"One","url":"https://l/1","state":"Todo","priority":2.0,)"
              R"("team":"ENG","updated_at":1767323045000})");
    EXPECT_EQ(got[1].identifier, "a3");
    EXPECT_EQ(got[1].state, "In Progress");
    EXPECT_EQ(got[1].priority, 1.5);
    EXPECT_EQ(got[1].team, "OPS");
    EXPECT_EQ(got[1].updated_at, 0);
    EXPECT_EQ(got[2].id, "k5");
    EXPECT_EQ(got[2].identifier, "k5");
    EXPECT_EQ(got[2].state, "Backlog");
    EXPECT_EQ(got[2].team, "DES");
    EXPECT_EQ(got[2].priority, 0);
    EXPECT_EQ(got[2].updated_at, 0);
  }
  EXPECT_TRUE(mcpIssues(base::json{{"issues", "x"}}).empty());
  EXPECT_TRUE(mcpIssues(base::json(3)).empty());
}

TEST_F(LinearTest, IssuesOverGraphQL) {
  secrets.items["linear"] = "lin_api_key_1";
  // One handler serves both queries: the issue list sends null variables, while the detail query
  // sends the id.
  lin.on("/graphql", [](const Recorded& r) {
    auto q = base::json::parse(r.body);
    if (q["variables"].is_null())
      return FakeLinear::json_reply(200, R"({"data":{"viewer":{"assignedIssues":{"nodes":[
        {"id":"i1","identifier":"ENG-1","title":"T","url":"https://linear.app/x/ENG-1","priority":3,
         "updatedAt":"2026-01-02T03:04:05.250Z","state":{"name":"Todo"},"team":{"key":"ENG"}},
        {"id":"i2","identifier":"ENG-2","title":"U","url":"u","updatedAt":"garbage"}]}}}})");
    return FakeLinear::json_reply(200, R"({"data":{"issue":{"description":"Do it","createdAt":"2026-01-01T00:00:00Z",
      "dueDate":"2026-02-01","branchName":"ada/eng-1","assignee":{"name":"Ada"},"creator":{"name":"Bob"},
      "project":null,"parent":{"identifier":"ENG-0"},"labels":{"nodes":[{"name":"bug"},{"name":"ui"}]},
      "attachments":{"nodes":[{"title":"PR","subtitle":"","url":"https://gh/1"}]},
      "comments":{"nodes":[
        {"id":"c3","body":"late","createdAt":"2026-01-03T00:00:00Z","user":{"name":"Ada"}},
        {"id":"c1","body":"first","createdAt":"2026-01-01T00:00:00Z","user":{"name":"Bob"}},
        {"id":"c2","body":"tie","createdAt":"2026-01-01T00:00:00Z","user":null,"parent":{"id":"c1"}}]}}}})");
  });
  auto issues = svc->LinearIssues();
  ASSERT_TRUE(issues) << issues.error().message();
  ASSERT_EQ(issues->size(), 2u);
  EXPECT_EQ(base::dump(base::ordered_json((*issues)[0])),
            R"({"id":"i1","identifier":"ENG-1","title":"T","url":"https://linear.app/x/ENG-1","state":"Todo",)"
            R"("priority":3.0,"team":"ENG","updated_at":1767323045250})");
  EXPECT_EQ((*issues)[1].updated_at, 0);
  EXPECT_TRUE(base::json::parse(lin.requests("/graphql").back().body)["query"].get<std::string>().starts_with(
      "query { viewer { assignedIssues(first: 100, orderBy: updatedAt,\n  filter: { state: { type: { nin: "));

  // An id with a quote and closing braces would end the query early if it were pasted into the
  // text.
  auto d = svc->LinearIssue("ENG-1\"}) { x }");
  ASSERT_TRUE(d) << d.error().message();
  // The id travels as a variable, never inside the query text.
  auto sent = base::json::parse(lin.requests("/graphql").back().body);
  EXPECT_EQ(sent["variables"], base::json({{"id", "ENG-1\"}) { x }"}}));
  EXPECT_EQ(sent["query"].get<std::string>().find("ENG-1"), std::string::npos);
  // Comments are sorted by time, and equal times keep the order of the reply: c3, c1, c2 arrive
  // and c1, c2, c3 come out. A null user gives an empty author, while a null project, an empty
  // subtitle and a missing parent are left out of the output.
  EXPECT_EQ(base::dump(base::ordered_json(*d)),
            R"({"description":"Do it","assignee":"Ada","creator":"Bob","labels":["bug","ui"],"parent":"ENG-0",)"
            R"("branch":"ada/eng-1","due_date":"2026-02-01","created_at":1767225600000,)"
            R"("attachments":[{"title":"PR","url":"https://gh/1"}],"comments":[)"
            R"({"id":"c1","author":"Bob","body":"first","created_at":1767225600000},)"
            R"({"id":"c2","author":"","body":"tie","created_at":1767225600000,"parent":"c1"},)"
            R"({"id":"c3","author":"Ada","body":"late","created_at":1767398400000}]})");
}

TEST_F(LinearTest, IssueDetailOverMCP) {
  secrets.items["linear-oauth"] = R"({"client_id":"client-1","refresh_token":"refresh-1"})";
  // This flag sends the issue operations to MCP; a grant without it would use GraphQL.
  ASSERT_TRUE(svc->changeState([](State& s) { s.linear_mcp = true; }));
  // Captured by reference, so changing it later switches the reply without installing a new
  // handler.
  bool comments_fail = true;
  lin.on("/mcp", [&](const Recorded& r) {
    auto m = base::json::parse(r.body);
    if (m["method"] != "tools/call") return FakeLinear::mcp_json(r, "{}");
    std::string tool = m["params"]["name"];
    if (tool == "get_issue")
      return FakeLinear::mcp_json(r, FakeLinear::tool_result(R"({"description":"Text","assignee":{"name":"Ada"},
        "createdBy":"Bob","project":{"key":null,"name":"Apollo"},"parentId":"ENG-0","gitBranchName":"b",
        "dueDate":null,"createdAt":"2026-01-01T00:00:00Z","labels":["bug",{"name":"ui"},7],
        "attachments":[{"title":"A","url":"https://x"},"odd"]})"));
    if (comments_fail) return FakeLinear::mcp_json(r, FakeLinear::tool_result("rate limited", true));
    return FakeLinear::mcp_json(r, FakeLinear::tool_result(R"({"comments":[
      {"id":"c2","author":"Bob","body":"b","createdAt":"2026-01-02T00:00:00Z","parentId":"c1"},
      {"id":"c1","author":{"name":"Ada"},"body":"a","createdAt":"2026-01-01T00:00:00Z"}]})"));
  });
  auto d = svc->LinearIssue("I-1");
  ASSERT_TRUE(d) << d.error().message();
  // A failed comment call does not lose the issue: the list is empty and the reason goes into
  // comments_error, without the "upstream error" prefix. Odd entries keep their place as empty
  // values: the label 7 becomes "" and the attachment "odd" has an empty title and url.
  EXPECT_EQ(base::dump(base::ordered_json(*d)),
            R"({"description":"Text","assignee":"Ada","creator":"Bob","labels":["bug","ui",""],"project":"Apollo",)"
            R"("parent":"ENG-0","branch":"b","created_at":1767225600000,"attachments":[{"title":"A","url":"https://x"},)"
            R"({"title":"","url":""}],"comments":[],"comments_error":"Linear list_comments: rate limited"})");
  comments_fail = false;
  d = svc->LinearIssue("I-1");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->comments.size(), 2u);
  // The reply has c2 first; the order by time is restored here as well. The author may be a plain
  // string or an object with a name.
  EXPECT_EQ(d->comments[0].id, "c1");
  EXPECT_EQ(d->comments[0].author, "Ada");
  EXPECT_EQ(d->comments[1].parent, "c1");
  EXPECT_EQ(*svc->LinearDescription("I-1"), "Text");
}

TEST_F(LinearTest, LinkingAPullRequest) {
  auto st = svc->LinearLink("I-1", "https://github.com/o/r/pull/1", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNotConnected));

  secrets.items["linear"] = "lin_api_key_1";
  // A credential is in place by now, so the refusal can only come from the arguments: the first
  // pair has a plain http address, the second no issue id.
  for (auto [id, url] : {std::pair{"I-1", "http://github.com/o/r/pull/1"}, std::pair{"", "https://github.com/p/1"}}) {
    st = svc->LinearLink(id, url, "t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bad request: link needs an issue id and an https url");
  }
  EXPECT_TRUE(lin.requests("/graphql").empty());

  lin.on("/graphql", [](const Recorded&) {
    return FakeLinear::json_reply(200, R"({"data":{"attachmentCreate":{"success":true}}})");
  });
  ASSERT_TRUE(svc->LinearLink("I-1", "https://github.com/o/r/pull/1", ""));
  auto sent = base::json::parse(lin.requests("/graphql").back().body);
  // An empty title falls back to the address, so the attachment is never sent untitled.
  EXPECT_EQ(sent["variables"], base::json::parse(R"({"i":{"issueId":"I-1","url":"https://github.com/o/r/pull/1",
    "title":"https://github.com/o/r/pull/1"}})"));
  lin.on("/graphql", [](const Recorded&) {
    return FakeLinear::json_reply(200, R"({"data":{"attachmentCreate":{"success":false}}})");
  });
  // HTTP 200 without an errors list is not enough; the success field in the mutation's reply
  // decides.
  st = svc->LinearLink("I-1", "https://github.com/o/r/pull/1", "Fix");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upstream error: Linear did not attach the link");

  // Over MCP the link is a comment.
  secrets.items["linear-oauth"] = R"({"client_id":"client-1","refresh_token":"refresh-1"})";
  // The API key is still stored, but the grant takes precedence, so the same call now goes to MCP.
  ASSERT_TRUE(svc->changeState([](State& s) { s.linear_mcp = true; }));
  lin.on("/mcp", [](const Recorded& r) { return FakeLinear::mcp_json(r, FakeLinear::tool_result("{}")); });
  ASSERT_TRUE(svc->LinearLink("I-1", "https://github.com/o/r/pull/1", "Fix"));
  auto call = base::json::parse(lin.requests("/mcp").back().body);
  // The raw string needs the x delimiter because the expected comment body contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(call["params"], base::json::parse(R"x({"name":"save_comment","arguments":{"issueId":"I-1",
    "body":"Pull request: [Fix](https://github.com/o/r/pull/1)"}})x"));
}

// The file fetch judges the address before it reads any secret, sends the
// credential only to the upload host, and follows redirects only there.
TEST_F(LinearTest, FileAddresses) {
  // A fixed https prefix, so that each address below differs from it in the one respect its row is
  // about. The fake server's own address is plain http.
  svc->LinearFiles = "https://uploads.example/";
  const char* bad[] = {
      "https://evil.example/x.png",
      "https://user:pw@uploads.example/x.png",
      "https://uploads.example@evil.example/x.png",
      "https://uploads.example.evil.example/x.png",
      "https://uploads.example:8443/x.png",
      "https://uploads.example\\@evil.example/x.png",
      "https://uploads.example/a/%0d%0aX-Injected:%201",
      "https://uploads.example/a\r\nX: 1",
      "http://uploads.example/x.png",
      "not a url",
      "",
  };
  for (const char* u : bad) {
    auto f = svc->LinearFile(u, 1024);
    ASSERT_FALSE(f) << u;
    EXPECT_EQ(f.error().message(), "bad request: not a Linear file URL") << u;
  }
  // Counts store reads over the whole loop; a refused address never gets as far as the credential.
  EXPECT_EQ(secrets.gets, 0);
  // Past the check, a missing credential is the answer.
  auto f = svc->LinearFile("https://UPLOADS.example:443/x.png", 1024);
  // Host names ignore case and 443 is the default port of https, so this spelling counts as the
  // upload host. The error has moved on from the address to the credential.
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrNotConnected));
}

TEST_F(LinearTest, FileFetchAndRedirects) {
  secrets.items["linear"] = "lin_api_key_1";
  FakeLinear other;  // a host that is not the upload host
  other.on("/files/", [](const Recorded&) { return http_reply(200, "OK", "image/png", "stolen"); });
  lin.on("/files/", [&](const Recorded& r) {
    std::string p = r.path();
    // All returns of a lambda without a declared return type must have the same type, so the bare
    // literals are wrapped in std::string to match the concatenated one.
    if (p == "/files/moved") return std::string("HTTP/1.1 302 Found\r\nLocation: /files/real.png\r\nContent-Length: 0\r\n\r\n");
    if (p == "/files/away")
      return "HTTP/1.1 302 Found\r\nLocation: " + other.base() + "/files/x.png\r\nContent-Length: 0\r\n\r\n";
    if (p == "/files/loop") return std::string("HTTP/1.1 307 Temporary\r\nLocation: /files/loop\r\nContent-Length: 0\r\n\r\n");
    if (p == "/files/real.png") return http_reply(200, "OK", "image/png", "PNGDATA");
    return http_reply(404, "Not Found", "text/plain", "none");
  });
  auto f = svc->LinearFile(lin.base() + "/files/moved", 1024);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->body, "PNGDATA");
  EXPECT_EQ(f->content_type, "image/png");
  // The last request is the one after the redirect, so the credential was sent again to the same
  // host.
  EXPECT_EQ(lin.requests("/files/").back().header("authorization"), "lin_api_key_1");

  f = svc->LinearFile(lin.base() + "/files/away", 1024);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "upstream error: Linear file: HTTP 302");
  // The redirect is not followed at all, rather than followed without the credential; its 302
  // becomes the error.
  EXPECT_TRUE(other.http.requests().empty());

  f = svc->LinearFile(lin.base() + "/files/loop", 1024);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "upstream error: Linear file: HTTP 307");
  // Two requests for the moved file (the redirect and its target), one for the refused redirect,
  // and six for the loop: the first plus five redirects followed before giving up.
  EXPECT_EQ(lin.requests("/files/").size(), 2u + 1u + 6u);

  f = svc->LinearFile(lin.base() + "/files/gone", 1024);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "upstream error: Linear file: HTTP 404");

  f = svc->LinearFile(lin.base() + "/files/real.png", 4);
  ASSERT_TRUE(f);
  // A body over the limit is not an error: "PNGDATA" with a limit of 4 gives its first four bytes,
  // and cut tells the caller that the rest is missing.
  EXPECT_EQ(f->body, "PNGD");
  EXPECT_TRUE(f->cut);
}

}  // namespace
}  // namespace kiv::integrations
