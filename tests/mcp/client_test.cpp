/*
 * Runs the daemon client against a fake HTTP server and checks both ends of each call: the request
 * that arrived, and the status, error kind and decoded reply the caller gets. The fixture writes a
 * token file into a temporary directory and gives that directory and the server's address to
 * NewClient, so a test steers the outcome by setting a raw reply, changing the token file or
 * choosing another address. Failures are kept apart by kind: ErrNoDaemon when there is no token or
 * no answer, ErrAPI when an error status came back, ErrBadJSON when a success carries no JSON. The
 * address splitter is tested on its own at the end.
 */
#include "mcp/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/address.h"
#include "tests/support/fake_http.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace kiv::mcp {
namespace {

namespace fs = std::filesystem;
using kiv::testing::FakeHTTP;
using kiv::testing::http_reply;

// SetUp writes this with a newline after it, so the exact match on the Authorization header also
// shows that the line end is cut off.
const std::string kToken(64, 'a');

class APIClient : public ::testing::Test {
 protected:
  void SetUp() override { write_token(kToken + "\n"); }
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // call to Do reads the new text.
  void write_token(const std::string& text) { std::ofstream(dir_ / "daemon.token") << text; }
  Client client() { return NewClient(server_.addr(), dir_.string()); }

  kiv::testing::TempDir tmp_{"kiv-client"};
  // Built from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path;
  FakeHTTP server_;
};

// A port on which nothing listens: bound, then closed.
std::string dead_addr() {
  return "127.0.0.1:" + std::to_string(kiv::testing::free_port());
}

TEST_F(APIClient, SendsTrimmedTokenHostAndJSONBody) {
  // The word after the closing brace is not JSON. The call still succeeds, so only the first value
  // of the body is taken.
  server_.reply(http_reply(200, "OK", "application/json", R"({"Profiles":[{"id":"a"}]} junk)"));
  base::json body = {{"enabled", true}};
  base::json reply;
  ASSERT_TRUE(client().Do("POST", "/v1/profiles/a/mcp", &body, &reply));
  EXPECT_EQ(reply["Profiles"][0]["id"], "a");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /v1/profiles/a/mcp HTTP/1.1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("host"), server_.addr());
  // A request that asks for 100-continue would wait for an interim answer before it sends its
  // body.
  EXPECT_EQ(reqs[0].header("expect"), "");
  // Compared as parsed values, so spacing and key order in the body do not matter.
  EXPECT_EQ(base::json::parse(reqs[0].body), body);
}

TEST_F(APIClient, EveryMethodCarriesTokenAndContentType) {
  for (std::string method : {"GET", "DELETE", "PATCH", "PUT"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(client().Do(method, "/v1/x?q=1"));
    auto r = server_.requests().back();
    EXPECT_EQ(r.request_line, method + " /v1/x?q=1 HTTP/1.1");
    EXPECT_EQ(r.header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

// The token is read on every call, so a daemon restart with a new token or a
// deleted file is noticed at once.
TEST_F(APIClient, ReadsTheTokenFileOnEveryCall) {
  // One client is kept for all three calls; a fresh one for each would pass even if the token were
  // read only on construction.
  Client c = client();
  ASSERT_TRUE(c.Do("GET", "/v1/health"));
  // Blank lines in front and spaces on both sides must go, and 40 characters instead of 64 show
  // that no fixed length is expected.
  write_token("\n\n  " + std::string(40, 'z') + "  \n");
  ASSERT_TRUE(c.Do("GET", "/v1/health"));
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer " + std::string(40, 'z'));

  fs::remove(dir_ / "daemon.token");
  auto st = c.Do("GET", "/v1/health");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoDaemon));
  EXPECT_TRUE(st.error().message().starts_with("daemon not reachable: no token at " +
                                               (dir_ / "daemon.token").string() + " ("))
      << st.error().message();
  // Still the two earlier requests: without a token the call fails before anything is sent.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(APIClient, NothingListeningIsNoDaemon) {
  // Kept in a variable because the error text must name this very port, and a second call to
  // dead_addr may return another.
  std::string addr = dead_addr();
  Client c = NewClient(addr, dir_.string());
  auto st = c.Do("GET", "/v1/health");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoDaemon));
  EXPECT_TRUE(st.error().message().starts_with("daemon not reachable at " + addr + ": "))
      << st.error().message();
}

TEST_F(APIClient, NoReplyWithinTheLimitIsNoDaemon) {
  // An empty raw reply gives the client no status line to read. With the limit cut to 200 ms, the
  // call ends with the same error kind as a refused connection.
  server_.reply("");
  auto st = client().with_timeout(std::chrono::milliseconds(200)).Do("GET", "/v1/health");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoDaemon)) << st.error().message();
}

TEST_F(APIClient, RepliesAndTheirErrors) {
  // The error object fills only the first few bytes, followed by 200000 spaces and a stray x. Its
  // code and message must still be found although the whole body is larger than 64 KiB.
  std::string big_error = R"({"error":{"code":"internal","message":"boom"}})" +
                          std::string(200000, ' ') + "x";
  struct Case {
    const char* name;
    std::string raw;
    bool ok = false;
    int status = 0;
    std::string code = "", message = "";
    bool bad_json = false;
  };
  // Where the body gives no message, the status line stands in: plain text yields "405 Method Not
  // Allowed" with an empty code, while the 409 body keeps its code "conflict" and gets "409
  // Conflict" as its message.
  std::vector<Case> cases = {
      {"204 with a destination", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true},
      {"404 error body",
       http_reply(404, "Not Found", "application/json",
                  R"({"error":{"code":"not_found","message":"no note a.md"},"extra":1})"),
       false, 404, "not_found", "no note a.md"},
      {"405 plain text", http_reply(405, "Method Not Allowed", "text/plain", "Method Not Allowed\n"),
       false, 405, "", "405 Method Not Allowed"},
      {"401 unauthorized",
       http_reply(401, "Unauthorized", "application/json",
                  R"({"error":{"code":"unauthorized","message":"missing or invalid token"}})"),
       false, 401, "unauthorized", "missing or invalid token"},
      {"error body past 64 KiB", http_reply(500, "Internal Server Error", "application/json", big_error),
       false, 500, "internal", "boom"},
      {"error body with an empty message",
       http_reply(409, "Conflict", "application/json", R"({"error":{"code":"conflict"}})"), false,
       409, "conflict", "409 Conflict"},
      {"2xx that is not JSON", http_reply(200, "OK", "text/plain", "hello"), false, 0, "", "",
       true},
      {"2xx with an empty body", http_reply(200, "OK", "", ""), false, 0, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply(c.raw);
    // A marker value: the 204 has no body, so the destination must still hold it after a
    // successful call.
    base::json reply = "untouched";
    APIError api;
    auto st = client().Do("GET", "/v1/x", nullptr, &reply, &api);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    if (c.ok) {
      EXPECT_EQ(reply, "untouched");
      continue;
    }
    // An answer of whatever status proves that the daemon is there.
    EXPECT_FALSE(st.error().is(ErrNoDaemon));
    if (c.bad_json) {
      EXPECT_TRUE(st.error().is(base::ErrBadJSON)) << st.error().message();
      continue;
    }
    EXPECT_TRUE(st.error().is(ErrAPI));
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(api.Status, c.status);
    EXPECT_EQ(api.Code, c.code);
    EXPECT_EQ(api.Message, c.message);
  }
}

// The token must never leave the machine: neither to another host nor
// through a proxy named in the environment.
TEST_F(APIClient, RefusesNonLoopbackAddressesAndIgnoresProxies) {
  for (std::string addr : {"10.0.0.1:80", "example.com:80", ":47600", "127.0.0.2:1", "[::2]:1",
                           "127.0.0.1", "127.0.0.1:x"}) {
    SCOPED_TRACE(addr);
    auto st = NewClient(addr, dir_.string()).Do("GET", "/v1/health");
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().is(ErrNoDaemon)) << st.error().message();
  }
  ::setenv("http_proxy", ("http://" + dead_addr()).c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://" + dead_addr()).c_str(), 1);
  // Both variables name ports without a listener, so this call can succeed only by connecting
  // directly. They are unset before the result is checked, so later tests do not inherit them.
  auto st = client().Do("GET", "/v1/health");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(APIClient, RefusesMalformedRequests) {
  // The path with CR LF would otherwise add a header line "X: y" of its own, and a space in the
  // method or path would shift the parts of the request line.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "v1/health"}, {"GET", "/v1/a b"}, {"GET", "/v1/a\r\nX: y"}, {"G T", "/v1"},
           {"", "/v1"}}) {
    auto st = client().Do(method, path);
    ASSERT_FALSE(st) << path;
    EXPECT_FALSE(st.error().is(ErrNoDaemon));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string addr, host, port;
    bool ok;
  };
  // Brackets are required around an IPv6 host and are removed from the result. An empty host is
  // accepted here, a missing port is not, and the port stays text.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:47600", "127.0.0.1", "47600", true},
           {"localhost:1", "localhost", "1", true},
           {"[::1]:47600", "::1", "47600", true},
           {":47600", "", "47600", true},
           {"0.0.0.0", "", "", false},
           {"::1:47600", "", "", false},
           {"[::1]", "", "", false},
           {"[::1", "", "", false},
           {"[::1]x:1", "", "", false},
           {"a]:1", "", "", false},
       }) {
    SCOPED_TRACE(c.addr);
    auto hp = split_host_port(c.addr);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace kiv::mcp
