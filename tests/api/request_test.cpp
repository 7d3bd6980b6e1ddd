// The pure parts of the request gate, the route table and the body reader,
// checked case by case.
#include <gtest/gtest.h>

#include "api/decode.h"
#include "api/errors.h"
#include "api/gate.h"
#include "api/router.h"
#include "session/session.h"
#include "vault/paths.h"

namespace kiv::api {
namespace {

TEST(Gate, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:47600", true}, {"localhost", true},
      {"LocalHost:1", true},     {"[::1]", true},           {"[::1]:47600", true},
      {"", false},               {"127.0.0.2", false},      {"evil.com", false},
      {"localhost.evil.com", false}, {"127.0.0.1:", false},  {"127.0.0.1:80x", false},
      {"[::1", false},           {"::1", false},            {"[::1]x", false},
      {"localhost:80:80", false}, {"0.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_host(c.host), c.ok) << c.host;
}

TEST(Gate, OriginsCompareWhole) {
  EXPECT_TRUE(origin_allowed("http://localhost:1420"));
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:1420"));
  for (std::string_view o : {"null", "http://localhost:1420/", "HTTP://localhost:1420",
                             "http://localhost:14200", "http://evil.com", ""})
    EXPECT_FALSE(origin_allowed(o)) << o;
}

// The header value goes through presented_token first, and token_ok compares what that returns
// with the expected token. The token is accepted bare or after exactly "Bearer " with one space
// and this letter case. One character more or fewer fails, as does an empty value.
TEST(Gate, Token) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string authorization;
    bool ok;
  } cases[] = {
      {"Bearer " + tok, true},
      {tok, true},
      {"bearer " + tok, false},
      {"Bearer  " + tok, false},
      {"Bearer " + tok + "0", false},
      {"Bearer " + tok.substr(1), false},
      {"", false},
      {"Bearer ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_ok(tok, presented_token(c.authorization)), c.ok) << c.authorization;
}

TEST(Gate, PreflightAndCrossOriginHeaders) {
  Request req;
  req.method = "OPTIONS";
  req.headers = {{"host", "127.0.0.1:1"}, {"origin", "http://localhost:1420"}};
  Response headers;
  // A returned response ends the request here, while an empty result lets it go on to routing. For
  // a preflight the cross-origin headers are on the returned response itself, which is where they
  // are checked below.
  auto r = gate(req, headers);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:1420");
  EXPECT_EQ(r->header("Vary"), "Origin");
  EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(r->header("Access-Control-Max-Age"), "600");

  // Without an origin nothing is added and the request goes on.
  req.headers = {{"host", "localhost"}};
  // A fresh response, so that headers left by the preflight call above cannot be mistaken for ones
  // added by this call.
  Response none;
  EXPECT_FALSE(gate(req, none));
  EXPECT_TRUE(none.headers.empty());

  // The host is checked first, also for a preflight.
  req.headers = {{"host", "attacker.example:47600"}, {"origin", "http://localhost:1420"}};
  // The origin in this request is an allowed one, so the 403 can only come from the host.
  Response h;
  r = gate(req, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("host not allowed"), std::string::npos);
}

TEST(Router, Matching) {
  Router rt;
  // The handler is never run: match only picks a route, and the cases look at its pattern,
  // parameters and Allow value.
  auto h = [](Request&) { return Response{}; };
  rt.add("GET /v1/sessions", h);
  rt.add("POST /v1/sessions", h);
  rt.add("GET /v1/sessions/{id}", h);
  rt.add("DELETE /v1/sessions/{id}", h);
  rt.add("POST /v1/sessions/{id}/remove", h);
  rt.add("GET /v1/notes/trash", h);
  rt.add("DELETE /v1/notes/trash", h);
  rt.add("GET /v1/notes/{x}", h);
  rt.add("PUT /v1/notes/{x}", h);

  struct Case {
    std::string_view method, path;
    Router::Match::Kind kind;
    // Read by kind: the route's pattern, without its method, for Found, and the Allow value for
    // MethodNotAllowed. NotFound rows leave it empty and it is not compared.
    std::string_view pattern_or_allow;
    // The decoded value of {id}, so "a%20b" in the path gives "a b". Empty means no check, which
    // is why the /v1/notes/{x} rows leave it out: their parameter is x.
    std::string_view id;
  } cases[] = {
      {"GET", "/v1/sessions", Router::Match::Found, "/v1/sessions", ""},
      {"HEAD", "/v1/sessions", Router::Match::Found, "/v1/sessions", ""},
      {"GET", "/v1/sessions/abc", Router::Match::Found, "/v1/sessions/{id}", "abc"},
      {"GET", "/v1/sessions/a%20b", Router::Match::Found, "/v1/sessions/{id}", "a b"},
      {"POST", "/v1/sessions/abc/remove", Router::Match::Found, "/v1/sessions/{id}/remove", "abc"},
      {"GET", "/v1/notes/trash", Router::Match::Found, "/v1/notes/trash", ""},
      {"GET", "/v1/notes/other", Router::Match::Found, "/v1/notes/{x}", ""},
      {"PUT", "/v1/sessions", Router::Match::MethodNotAllowed, "GET, HEAD, POST", ""},
      {"OPTIONS", "/v1/sessions/x", Router::Match::MethodNotAllowed, "DELETE, GET, HEAD", ""},
      // The less specific pattern serves this path too, and says so in Allow.
      {"POST", "/v1/notes/trash", Router::Match::MethodNotAllowed, "DELETE, GET, HEAD, PUT", ""},
      {"PUT", "/v1/notes/trash", Router::Match::Found, "/v1/notes/{x}", ""},
      {"GET", "/v1/sessions/", Router::Match::NotFound, "", ""},
      {"GET", "/v1/sessions/a/b", Router::Match::NotFound, "", ""},
      {"GET", "/v1/session", Router::Match::NotFound, "", ""},
      {"GET", "", Router::Match::NotFound, "", ""},
      {"GET", "/v1/sessions/%zz", Router::Match::NotFound, "", ""},
  };
  for (const auto& c : cases) {
    auto m = rt.match(c.method, c.path);
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    // Stops on a wrong kind, because m.route is dereferenced below only on the strength of c.kind
    // being Found.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == Router::Match::Found) {
      EXPECT_EQ(m.route->pattern, c.pattern_or_allow);
      if (!c.id.empty()) {
        Request r;
        r.params = m.params;
        EXPECT_EQ(r.param("id"), c.id);
      }
    } else if (c.kind == Router::Match::MethodNotAllowed) {
      // Allow is in alphabetical order, and a GET route adds HEAD to it: PUT on /v1/sessions,
      // which has GET and POST, gives "GET, HEAD, POST".
      EXPECT_EQ(m.allow, c.pattern_or_allow);
    }
  }
}

// Values are percent-decoded and '+' becomes a space. A missing key, an empty value and a bare key
// all read as "", so a caller cannot tell them apart by query_value alone.
TEST(Request, QueryValues) {
  Request r;
  r.query = "path=a%2Fb.md&x=1&path=second&q=a+b&empty=&flag";
  EXPECT_EQ(r.query_value("path"), "a/b.md");  // the first value
  EXPECT_EQ(r.query_value("q"), "a b");
  EXPECT_EQ(r.query_value("empty"), "");
  EXPECT_EQ(r.query_value("flag"), "");
  EXPECT_EQ(r.query_value("missing"), "");
}

struct Rec {
  std::string name;
  int64_t n = 0;
  // Optional, so that an explicit false differs from a field that was absent or null.
  std::optional<bool> flag;
  std::vector<std::string> list;
  // Set when the object is present, apart from what it holds; null leaves it false.
  bool nested = false;
  std::string inner;
};

// The callback names the accepted fields and where their values go. With strict set, a key it does
// not name is an error, and the same setting holds inside the nested object.
base::Status read_rec(std::string_view body, bool strict, Rec& rec) {
  return decode_json(body, strict, [&](FieldReader& r) {
    r.str("name", rec.name)
        .i64("n", rec.n)
        .opt_bool("flag", rec.flag)
        .strings("list", rec.list)
        .object("nested", rec.nested, [&](FieldReader& in) { in.str("inner", rec.inner); });
  });
}

// Numbers must be integers that fit: 9223372036854775808 is one more than the largest int64_t, and
// it is refused, not wrapped. The same goes for 1.5 and for the string "1".
TEST(Decode, Records) {
  struct Case {
    std::string_view body;
    bool strict;
    bool ok;
    std::string_view error_part;  // part of the message when it fails
  } cases[] = {
      {R"({"name":"a","n":3})", true, true, ""},
      {R"({"NAME":"a"})", true, true, ""},  // keys match without regard to case
      {R"({"name":"a","extra":1})", false, true, ""},
      {R"({"name":"a","extra":1})", true, false, "unknown field \"extra\""},
      {R"({"name":"a"} trailing garbage)", true, true, ""},  // only the first value is read
      {"", true, false, "invalid JSON body: "},
      {"   ", true, false, "invalid JSON body: "},
      {R"({"name":)", true, false, "invalid JSON body: "},
      {R"({"name":5})", true, false, "field \"name\""},
      {R"({"n":1.5})", true, false, "field \"n\""},
      {R"({"n":"1"})", true, false, "field \"n\""},
      {R"({"n":9223372036854775808})", true, false, "field \"n\""},
      {R"({"list":["a",1]})", true, false, "field \"list\""},
      {R"({"nested":{"inner":"x","other":1}})", true, false, "unknown field \"other\""},
      {R"({"nested":{"inner":"x","other":1}})", false, true, ""},
      {R"([1,2])", true, false, "cannot unmarshal array"},
      {"null", true, true, ""},  // all fields absent
  };
  for (const auto& c : cases) {
    // A new record for each case, so no value carries over from the previous body.
    Rec rec;
    auto st = read_rec(c.body, c.strict, rec);
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("invalid JSON body: ")) << st.error().message();
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    }
  }
}

TEST(Decode, AbsentNullAndValues) {
  Rec rec;
  rec.name = "kept";
  ASSERT_TRUE(read_rec(R"({"name":null,"flag":null,"nested":null})", true, rec));
  EXPECT_EQ(rec.name, "kept");  // null leaves the field as it was
  EXPECT_FALSE(rec.flag);       // null counts as absent
  EXPECT_FALSE(rec.nested);

  // The same record is decoded into again, now with real values. "Inner" fills inner, so key case
  // is ignored in nested objects too.
  ASSERT_TRUE(read_rec(R"({"flag":false,"list":["x","y"],"nested":{"Inner":"i"},"n":-4})", true, rec));
  ASSERT_TRUE(rec.flag);
  EXPECT_FALSE(*rec.flag);
  EXPECT_EQ(rec.list, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(rec.nested);
  EXPECT_EQ(rec.inner, "i");
  EXPECT_EQ(rec.n, -4);
}

// An error is matched by the sentinels it carries, not by its text, and one that matches no row
// becomes 500 "internal". With both ErrNotFound and ErrBadRequest attached the answer is 404 in
// either order, since the not-found row comes first.
TEST(Errors, SentinelsMapInTableOrder) {
  using base::make_error;
  struct Case {
    base::Error err;
    int status;
    std::string_view code;
  } cases[] = {
      {make_error(session::ErrSessionNotFound), 404, "not_found"},
      {make_error(session::ErrProfileNotFound, "\"x\""), 404, "not_found"},
      {make_error(vault::ErrNotFound, "a.md"), 404, "not_found"},
      {make_error(vault::ErrInvalidPath, "\"../a\""), 400, "bad_request"},
      {make_error(vault::ErrConflict, "a.md already exists"), 409, "conflict"},
      {make_error(vault::ErrTooLarge, "a note is at most 10485760 bytes"), 413, "too_large"},
      {make_error(session::ErrNotGitRepo, "/tmp"), 400, "not_a_git_repo"},
      {make_error(session::ErrBadRequest, "invalid size"), 400, "bad_request"},
      {make_error(session::ErrNotRunning), 409, "conflict"},
      {make_error(session::ErrProfileConflict, "id \"x\" exists"), 409, "conflict"},
      {make_error(session::ErrStaleFence), 409, "stale_fence"},
      // Wrapped any number of times, the sentinel still decides.
      {make_error(session::ErrStaleFence).wrap("input").wrap("ws"), 409, "stale_fence"},
      // Two sentinels: the earlier row wins, whichever was added last.
      {make_error(session::ErrBadRequest).tagged(vault::ErrNotFound), 404, "not_found"},
      {make_error(vault::ErrNotFound).tagged(session::ErrBadRequest), 404, "not_found"},
      // Equal texts of other modules are other sentinels.
      {base::Error(base::Sentinel{"not found"}, "not found"), 500, "internal"},
      {base::Error("sqlite: disk I/O error"), 500, "internal"},
  };
  for (const auto& c : cases) {
    auto got = err_code(c.err);
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.code, c.code) << c.err.message();
  }
  // The message sent is the sentinel's own text, a colon and the detail, here "bad request: "
  // followed by the cwd sentence. The body ends with a line feed, which the exact comparison
  // includes.
  auto r = write_api_err(make_error(session::ErrBadRequest, "cwd must be an existing absolute directory"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"bad request: cwd must be an existing absolute directory"}})"
                    "\n");
}

}  // namespace
}  // namespace kiv::api
