// The HTTP server over loopback: the gate, the route table's plain-text
// answers, the token check, body limits and JSON replies, with routes made
// for the test so that every path through the connection is reached.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "api/core.h"
#include "api/errors.h"
#include "base/log.h"
#include "client.h"
#include "tests/support/log_capture.h"
#include "tests/support/peak_sampler.h"
#include "tests/support/raw_socket.h"

namespace kiv::api {
namespace {

using apitest::HttpReq;
using namespace std::chrono_literals;

const std::string kToken = "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed";
constexpr std::string_view kUnauthorized =
    R"({"error":{"code":"unauthorized","message":"missing or invalid token"}})"
    "\n";

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<Core>(kToken);
    auto& rt = core_->router();
    rt.add("GET /v1/ping", [](Request&) {
      return json_response(200, R"({"text":"<b>&amp;</b>"})");
    });
    rt.add("GET /v1/open", RouteOptions{.authed = false},
           [](Request&) { return json_response(200, "{}"); });
    auto echo = [](bool strict) {
      return [strict](Request& req) {
        std::string name;
        if (auto bad = decode(req, strict, [&](FieldReader& r) { r.str("name", name); })) return *bad;
        return json_response(200, base::dump(base::json{{"len", req.body.size()}, {"name", name}}));
      };
    };
    rt.add("POST /v1/strict", echo(true));
    rt.add("POST /v1/lenient", echo(false));
    rt.add("DELETE /v1/strict", [](Request&) { return empty_response(204); });
    rt.add("POST /v1/boom", [](Request&) {
      return write_api_err(base::Error("disk on fire: <sdb>"));
    });
    rt.add("GET /v1/ws", RouteOptions{.authed = false, .websocket = true}, [](Request&) { return Response{}; });
    auto port = core_->listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  apitest::HttpReply req(HttpReq r) {
    auto rep = apitest::request(port_, r);
    EXPECT_TRUE(rep) << rep.error().message();
    return rep ? *rep : apitest::HttpReply{};
  }

  std::unique_ptr<Core> core_;
  uint16_t port_ = 0;
};

TEST_F(HttpTest, TokenCheck) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer " + kToken}}, 200},
      {{{"Authorization", kToken}}, 200},
      {{{"Authorization", "bearer " + kToken}}, 401},
      {{{"Authorization", "Bearer " + kToken + "a"}}, 401},
      {{{"Authorization", "Bearer " + kToken.substr(1)}}, 401},
  };
  for (const auto& c : cases) {
    auto r = req(HttpReq{.target = "/v1/ping", .headers = c.headers});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  // A route without the token check answers without one.
  EXPECT_EQ(req(HttpReq{.target = "/v1/open"}).status, 200);
}

TEST_F(HttpTest, ForeignHostAndOriginAreRefused) {
  struct Case {
    std::string host, origin;
    std::string message;  // empty: admitted
  } cases[] = {
      {"127.0.0.1:1", "", ""},
      {"LOCALHOST", "", ""},
      {"[::1]:47600", "http://127.0.0.1:1420", ""},
      {"evil.example", "", "host not allowed"},
      {"evil.example:47600", "http://localhost:1420", "host not allowed"},
      {"", "", "host not allowed"},
      {"127.0.0.1", "http://evil.example", "origin not allowed"},
      {"127.0.0.1", "null", "origin not allowed"},
      {"127.0.0.1", "http://localhost:1420/", "origin not allowed"},
  };
  for (const auto& c : cases) {
    HttpReq r{.target = "/v1/open", .host = c.host};
    if (!c.origin.empty()) r.headers.emplace_back("Origin", c.origin);
    auto rep = req(r);
    SCOPED_TRACE(c.host + " " + c.origin);
    if (c.message.empty()) {
      EXPECT_EQ(rep.status, 200);
    } else {
      EXPECT_EQ(rep.status, 403);
      EXPECT_EQ(rep.json(), (base::json{{"error", {{"code", "forbidden"}, {"message", c.message}}}}));
      EXPECT_FALSE(rep.has_header("Access-Control-Allow-Origin"));
    }
  }
}

// Two Host or Origin headers leave it open which one counts (the first
// used to win); a port outside 1-65535 is no loopback host of ours.
TEST_F(HttpTest, DuplicateHeadersAndImpossiblePortsAreRefused) {
  struct Case {
    std::string headers;
    std::string status;
  } cases[] = {
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "400"},
      {"Host: 127.0.0.1\r\nOrigin: http://localhost:1420\r\nOrigin: http://evil.example\r\n", "400"},
      {"Host: 127.0.0.1:0\r\n", "403"},
      {"Host: 127.0.0.1:65536\r\n", "403"},
      {"Host: 127.0.0.1:99999999999\r\n", "403"},
      {"Host: localhost:65535\r\n", "200"},
  };
  for (const auto& c : cases) {
    kiv::testing::RawSocket sock(port_);
    ASSERT_TRUE(sock.ok());
    ASSERT_TRUE(sock.send("GET /v1/open HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n"));
    std::string reply = sock.read("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status)) << c.headers << reply;
  }
}

// A header of exactly `total` bytes, its blank last line included: a request
// line of `line` bytes and header lines of at most `each` bytes.
std::string sized_header(size_t line, size_t total, size_t each) {
  const std::string start = "GET /v1/open?q=", version = " HTTP/1.1\r\n";
  std::string head = start + std::string(line - start.size() - version.size(), 'a') + version;
  head += "Host: 127.0.0.1\r\nConnection: close\r\n";
  for (int n = 0; head.size() + 2 < total; ++n) {
    const std::string name = "X-Pad-" + std::to_string(n) + ": ";
    size_t left = total - 2 - head.size();
    // The next line takes `each` bytes unless that leaves a rest too short
    // to be a line of its own.
    size_t size = left <= each || left - each < name.size() + 3 ? left : each;
    head += name + std::string(size - name.size() - 2, 'p') + "\r\n";
  }
  return head + "\r\n";
}

// The request line and the header lines count together against one limit;
// each part once had the whole limit to itself, so 65,666 bytes got in.
TEST_F(HttpTest, HeaderLimitCountsTheWholeHeader) {
  constexpr size_t kLimit = 65536;
  struct Case {
    const char* what;
    size_t line, total, each;
    size_t piece;  // sent in writes of this many bytes; 0: one write
    std::string status;
  } cases[] = {
      {"at the limit, one long line", 100, kLimit, kLimit, 0, "200"},
      {"at the limit, half of it the request line", kLimit / 2, kLimit, 1000, 0, "200"},
      {"one byte over, half of it the request line", kLimit / 2, kLimit + 1, 1000, 0, "431"},
      {"the header lines alone at the limit", 130, 130 + kLimit, kLimit, 0, "431"},
      {"two parts each under the limit", 40000, 80000, 500, 0, "431"},
      {"many short lines one byte over", 60, kLimit + 1, 40, 0, "431"},
      {"one byte over, trickled", kLimit / 2, kLimit + 1, 1000, 3000, "431"},
      {"at the limit, trickled", kLimit / 2, kLimit, 1000, 3000, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = sized_header(c.line, c.total, c.each);
    ASSERT_EQ(head.size(), c.total);
    ASSERT_EQ(head.find("\r\n"), c.line - 2);
    kiv::testing::RawSocket sock(port_);
    ASSERT_TRUE(sock.ok());
    for (size_t at = 0; at < head.size();) {
      size_t n = c.piece == 0 ? head.size() : std::min(c.piece, head.size() - at);
      ASSERT_TRUE(sock.send(std::string_view(head).substr(at, n)));
      at += n;
    }
    std::string reply = sock.read("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status)) << reply.substr(0, 200);
  }
}

// A request the parser refuses gets a 400 before the connection closes.
TEST_F(HttpTest, MalformedRequestsGetA400) {
  for (std::string bad : {"GET /v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n",
                          "G(T /v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET /v1/open HTTP/9.Z\r\nHost: 127.0.0.1\r\n\r\n"}) {
    kiv::testing::RawSocket sock(port_);
    ASSERT_TRUE(sock.send(bad));
    std::string reply = sock.read("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply;
    EXPECT_TRUE(sock.closed_by_peer(5s));
  }
}

// Connections that have not shown the token are capped from their accept on,
// also once they sit idle after a reply, so they cannot take every
// descriptor; at the cap the earliest-accepted whose request has been read
// gives way to the newcomer, and a kept-alive connection that showed the
// token stays open.
TEST_F(HttpTest, AdmissionCapMakesRoomForTheNewcomer) {
  core_->set_admission_cap(2);
  const std::string get = "GET /v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string ping = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string with_token = ping + "Authorization: " + kToken + "\r\n\r\n";
  auto eventually = [](auto cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };
  kiv::testing::RawSocket holder(port_);
  ASSERT_TRUE(holder.send(with_token));
  EXPECT_TRUE(holder.read("}").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(eventually([&] { return core_->tokenless() == 0; }));

  kiv::testing::RawSocket idle(port_);
  ASSERT_TRUE(idle.send(ping + "\r\n"));
  EXPECT_TRUE(idle.read("}\n").starts_with("HTTP/1.1 401"));
  kiv::testing::RawSocket silent(port_);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(eventually([&] { return core_->tokenless() == 2; }));

  // The idle one was accepted first and has been read: it goes. Then the
  // one read since goes before the silent one, which has sent nothing yet
  // and is still read when it does.
  kiv::testing::RawSocket admitted(port_);
  ASSERT_TRUE(admitted.send(get));
  EXPECT_TRUE(admitted.read("{}").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(idle.closed_by_peer(5s));
  kiv::testing::RawSocket next(port_);
  ASSERT_TRUE(next.send(get));
  EXPECT_TRUE(next.read("{}").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(admitted.closed_by_peer(5s));
  ASSERT_TRUE(silent.send(get));
  EXPECT_TRUE(silent.read("{}").starts_with("HTTP/1.1 200"));

  // The token holder's kept-alive connection is served again.
  holder.clear();
  ASSERT_TRUE(holder.send(with_token));
  EXPECT_TRUE(holder.read("}").starts_with("HTTP/1.1 200"));
}

// Any local process could open connections that send nothing and reopen
// each one closed: the token holder's requests must still be answered while
// that goes on, and the episode is told in one log line with its count.
TEST_F(HttpTest, SilentConnectionLoopDoesNotDecideWhoIsServed) {
  kiv::testing::LogCapture log;
  constexpr size_t kCap = 8;
  core_->set_admission_cap(kCap);
  int served = 0;
  size_t opened = 0;
  {
    kiv::testing::ConnectionLoop loop(port_, "", kCap + 8);
    // Wait until the loop has filled the cap and begun to cycle.
    loop.wait_opened(kCap + 16);
    for (int i = 0; i < 20; ++i) {
      auto r = apitest::request(port_, HttpReq{.target = "/v1/ping", .headers = {{"Authorization", "Bearer " + kToken}}});
      if (r && r->status == 200) ++served;
    }
    opened = loop.opened();
  }
  EXPECT_EQ(served, 20);
  EXPECT_GE(opened, kCap + 16);

  const std::string line = "api: closed ";
  for (auto end = std::chrono::steady_clock::now() + 20s;
       log.count(line) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count(line), 1u) << log.text();
  EXPECT_EQ(log.count("may be open without having shown the token"), 1u) << log.text();
}

// Connections that trickle their headers used to be closed last, so at the
// cap a newcomer not read yet (the token holder's among them) was closed
// first. Now the earliest-accepted goes, and every token request is answered
// while such a flood goes on.
TEST_F(HttpTest, TrickledHeadersDoNotPushTheTokenHolderOut) {
  core_->set_admission_cap(2);
  const std::string trickle = "GET /v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const std::string request = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kToken + "\r\n\r\n";
  kiv::testing::RawSocket first(port_), second(port_);
  ASSERT_TRUE(first.send(trickle) && second.send(trickle));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       core_->tokenless() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  // The token holder connects; its request follows a moment later.
  kiv::testing::RawSocket holder(port_);
  EXPECT_TRUE(first.closed_by_peer(10s));
  kiv::testing::RawSocket third(port_);
  ASSERT_TRUE(third.send(trickle));
  EXPECT_TRUE(second.closed_by_peer(10s));
  ASSERT_TRUE(holder.send(request));
  EXPECT_TRUE(holder.read("}").starts_with("HTTP/1.1 200")) << holder.read("");

  constexpr size_t kCap = 8;
  core_->set_admission_cap(kCap);
  kiv::testing::ConnectionLoop loop(port_, trickle, kCap + 8);
  loop.wait_opened(kCap + 16);
  ASSERT_GE(loop.opened(), kCap + 16);
  for (int i = 0; i < 50; ++i) {
    auto r = apitest::request(port_, HttpReq{.target = "/v1/ping", .headers = {{"Authorization", "Bearer " + kToken}}});
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << i;
  }
}

// A client may be held between its connect and its request (a loaded
// machine does that): its connection used to be closed once the cap's worth
// of newer ones had come, before its request was read. While other
// connections have had their requests read, one that has sent nothing yet
// is not closed before them.
TEST_F(HttpTest, ARequestSentLateIsReadWhileAFloodTalks) {
  constexpr size_t kCap = 8;
  core_->set_admission_cap(kCap);
  const std::string request = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kToken + "\r\n\r\n";
  kiv::testing::ConnectionLoop loop(port_, "GET /v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kCap + 8);
  ASSERT_TRUE(loop.wait_opened(kCap + 16));
  for (int i = 0; i < 5; ++i) {
    kiv::testing::RawSocket holder(port_);
    ASSERT_TRUE(holder.ok());
    // The flood goes round the cap three times before the request is sent.
    ASSERT_TRUE(loop.wait_opened(loop.opened() + 3 * kCap));
    ASSERT_TRUE(holder.send(request));
    EXPECT_TRUE(holder.read("}").starts_with("HTTP/1.1 200")) << i << ": " << holder.read("");
  }
}

// The sockets this process has accepted on port: connected, and bound to it.
size_t accepted_on(uint16_t port) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    int fd = std::atoi(it->path().filename().c_str());
    struct stat st {};
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) ++n;
  }
  return n;
}

// A WebSocket closed to make room is closed on its own I/O thread, which a
// busy connection may hold for a while. Its descriptor used to leave the
// count at once, so accepts went on and the daemon ran to its descriptor
// limit; now the next accept waits until it is closed. Here every
// WebSocket thread is held outright while upgrades flood in.
TEST_F(HttpTest, ConnectionsClosedToMakeRoomCountUntilTheirDescriptorsAre) {
  constexpr size_t kCap = 4;
  core_->set_admission_cap(kCap);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<std::atomic<int>>(0);
  // Let go however the test ends, or the server's shutdown would wait.
  std::shared_ptr<void> let_go(nullptr, [&](void*) {
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
  });
  // The WebSocket threads take sockets in turn: one for each of the two.
  for (int i = 0; i < 2; ++i) {
    boost::asio::ip::tcp::socket s(core_->ioc());
    boost::system::error_code ec;
    s.open(boost::asio::ip::tcp::v4(), ec);
    s.bind({boost::asio::ip::make_address("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto moved = core_->to_ws_thread(s);
    ASSERT_TRUE(moved) << moved.error().message();
    boost::asio::post(moved->get_executor(), [released, held] {
      ++*held;
      released.wait();
    });
  }
  kiv::testing::PeakSampler sampler([&] { return accepted_on(port_); });
  {
    kiv::testing::ConnectionLoop flood(port_, kiv::testing::ws_upgrade_request("127.0.0.1"), 4 * kCap);
    // The cap is full and one more waits for its close.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         accepted_on(port_) < kCap + 1 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(held->load(), 2);
    // A while to run further, had the accepts gone on.
    for (auto end = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    const size_t most = sampler.stop();
    // The cap, and the newcomer that made one of them go.
    EXPECT_LE(most, kCap + 1);
    // Once the threads go on, so do the accepts.
    let_go.reset();
    auto r = apitest::request(port_, HttpReq{.target = "/v1/ping", .headers = {{"Authorization", kToken}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(HttpTest, CrossOriginHeadersAndPreflight) {
  const std::string origin = "http://localhost:1420";
  // Every reply to an admitted origin carries the headers, the 401 included.
  auto r = req(HttpReq{.target = "/v1/ping", .headers = {{"Origin", origin}}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(r.header("Vary"), "Origin");

  // A preflight is answered by the gate, even on a path without a route.
  r = req(HttpReq{.method = "OPTIONS", .target = "/no/such/path", .headers = {{"Origin", origin}}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_header("Content-Length"));  // a 204 must not carry one
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");

  // Without an origin, OPTIONS is just another method for the route table.
  r = req(HttpReq{.method = "OPTIONS", .target = "/v1/strict"});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "DELETE, POST");
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
  r = req(HttpReq{.method = "OPTIONS", .target = "/elsewhere"});
  EXPECT_EQ(r.status, 404);
}

TEST_F(HttpTest, RouteTableAnswers) {
  auto r = req(HttpReq{.target = "/v1/nothing"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");

  r = req(HttpReq{.method = "PUT", .target = "/v1/ping", .body = "{}"});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");

  auto get = req(HttpReq{.target = "/v1/ping", .headers = {{"Authorization", kToken}}});
  auto head = req(HttpReq{.method = "HEAD", .target = "/v1/ping", .headers = {{"Authorization", kToken}}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(HttpTest, JsonRepliesEscapeMarkup) {
  auto r = req(HttpReq{.target = "/v1/ping", .headers = {{"Authorization", kToken}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"text":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})" "\n");
  EXPECT_EQ(r.json()["text"], "<b>&amp;</b>");
}

TEST_F(HttpTest, BodyLimits) {
  auto body_of = [](size_t size) {
    std::string b = R"({"name":")";
    b.append(size - b.size() - 2, 'x');
    b += "\"}";
    return b;
  };
  const auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", kToken}};
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    auto ok = req(HttpReq{.method = "POST", .target = "/v1/strict", .body = body_of(65536),
                          .headers = auth, .chunked = chunked});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json()["len"], 65536);

    auto big = req(HttpReq{.method = "POST", .target = "/v1/strict", .body = body_of(65537),
                           .headers = auth, .chunked = chunked});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.json(), (base::json{{"error",
                                       {{"code", "too_large"},
                                        {"message", "http: request body too large"}}}}));
  }
  // The token is checked before the body is read.
  auto anon = req(HttpReq{.method = "POST", .target = "/v1/strict", .body = body_of(200000)});
  EXPECT_EQ(anon.status, 401);
}

TEST_F(HttpTest, MalformedBodies) {
  const auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", kToken}};
  struct Case {
    std::string target, body;
    int status;
  } cases[] = {
      {"/v1/strict", "", 400},
      {"/v1/strict", "{\"name\":", 400},
      {"/v1/strict", R"({"name":"a","extra":true})", 400},
      {"/v1/lenient", R"({"name":"a","extra":true})", 200},
      {"/v1/strict", R"({"Name":"a"} {"ignored":1})", 200},
  };
  for (const auto& c : cases) {
    auto r = req(HttpReq{.method = "POST", .target = c.target, .body = c.body, .headers = auth});
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.json()["error"]["code"], "bad_request");
      EXPECT_TRUE(r.json()["error"]["message"].get<std::string>().starts_with("invalid JSON body: "));
    } else {
      EXPECT_EQ(r.json()["name"], "a");
    }
  }
}

TEST_F(HttpTest, UnmappedErrorIsInternalAndLogged) {
  char path[] = "/tmp/kiv_api_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  base::set_log_fd(fd);
  auto r = req(HttpReq{.method = "POST", .target = "/v1/boom", .headers = {{"Authorization", kToken}}});
  base::set_log_fd(-1);
  close(fd);
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  unlink(path);

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), (base::json{{"error", {{"code", "internal"}, {"message", "disk on fire: <sdb>"}}}}));
  EXPECT_NE(log.find("internal error: disk on fire: <sdb>"), std::string::npos) << log;
}

TEST_F(HttpTest, ShutdownStopsAccepting) {
  ASSERT_EQ(req(HttpReq{.target = "/v1/open"}).status, 200);
  ASSERT_TRUE(core_->shutdown(std::chrono::seconds(5)));
  auto r = apitest::request(port_, HttpReq{.target = "/v1/open"}, std::chrono::seconds(2));
  EXPECT_FALSE(r);
}

// A child program the daemon starts must not hold the listening socket (it
// would keep the port after the daemon) nor a client's connection (it would
// keep it open after the daemon closed it).
TEST_F(HttpTest, ListeningAndAcceptedSocketsAreCloseOnExec) {
  kiv::testing::RawSocket client(port_);
  ASSERT_TRUE(client.send("GET /v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.read("{}").starts_with("HTTP/1.1 200"));
  int listening = 0, accepted = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port_)
      continue;
    int listens = 0;
    len = sizeof listens;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &len), 0);
    ++(listens ? listening : accepted);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << (listens ? "listening" : "accepted") << " socket " << fd;
  }
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(accepted, 1);
}

TEST(Listen, RefusesOtherAddresses) {
  Core core(kToken);
  for (std::string_view addr : {"0.0.0.0:0", ":0", "127.0.0.2:0", "example.com:80", "127.0.0.1"}) {
    auto r = core.listen(addr);
    EXPECT_FALSE(r) << addr;
  }
  auto r = core.listen("0.0.0.0:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to listen on non-loopback address \"0.0.0.0:0\"");
}

}  // namespace
}  // namespace kiv::api
