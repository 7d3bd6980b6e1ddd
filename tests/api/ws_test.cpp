// The WebSocket machinery over loopback with sessions made by the test: the
// hello, close codes and limits, the send queue and its writer, broadcasts,
// and the event pump's replay, paging, lease messages and re-attach. A fake
// session lets the tests fail a replay and hold thousands of events without
// running a program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "api/core.h"
#include "api/router.h"
#include "api/ws_conn.h"
#include "api/ws_pump.h"
#include "base/json.h"
#include "client.h"
#include "tests/support/raw_socket.h"

namespace kiv::api {
namespace {

using apitest::WsClient;
using namespace std::chrono_literals;

const std::string kWsToken = "c0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ff";

class FakeSession : public Followed, public std::enable_shared_from_this<FakeSession> {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}

  std::string id() override { return id_; }

  base::Result<std::vector<eventlog::Event>> events(int64_t after, int64_t limit, int64_t max_bytes) override {
    if (auto d = read_delay_.load(); d.count() > 0) std::this_thread::sleep_for(d);
    std::lock_guard lk(mu_);
    ++reads_;
    if (fail_) return base::fail_plain("disk I/O error");
    std::vector<eventlog::Event> out;
    int64_t bytes = 0;
    for (const auto& e : events_) {
      if (e.Seq <= after || static_cast<int64_t>(out.size()) >= limit || bytes >= max_bytes) continue;
      out.push_back(e);
      bytes += static_cast<int64_t>(e.Payload.size());
    }
    largest_page_ = std::max(largest_page_, bytes);
    return out;
  }
  int64_t largest_page() {
    std::lock_guard lk(mu_);
    return largest_page_;
  }
  int64_t reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

  Subscription subscribe(std::function<void()> notify) override {
    auto sub = std::make_shared<Sub>();
    sub->notify = std::move(notify);
    std::lock_guard lk(mu_);
    subs_.push_back(sub);
    std::weak_ptr<FakeSession> self = shared_from_this();
    return Subscription{
        [sub] { return sub->pending.exchange(false); },
        [self, sub] {
          if (auto s = self.lock()) {
            std::lock_guard lk(s->mu_);
            std::erase(s->subs_, sub);
          }
        }};
  }

  LeaseNow lease() override {
    std::lock_guard lk(mu_);
    return lease_;
  }

  // Appends n events of a type; the payload is {"i":<seq>,"pad":"…"}.
  void append(std::string_view type, int n = 1, size_t pad = 0) {
    std::lock_guard lk(mu_);
    for (int i = 0; i < n; ++i) {
      eventlog::Event e;
      e.SessionID = id_;
      e.Seq = static_cast<int64_t>(events_.size()) + 1;
      e.Profile = "p1";
      e.Type = std::string(type);
      e.Payload = base::dump(base::json{{"i", e.Seq}, {"pad", std::string(pad, 'x')}});
      e.TS = 1700000000000 + e.Seq;
      events_.push_back(std::move(e));
    }
    for (auto& s : subs_)
      if (!s->pending.exchange(true)) s->notify();
  }
  void set_lease(std::string holder, int64_t fence) {
    std::lock_guard lk(mu_);
    lease_ = {std::move(holder), fence};
  }
  // Every later read takes this long, as on a busy disk.
  void slow_reads(std::chrono::milliseconds d) { read_delay_ = d; }
  void fail_reads() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  size_t subscribers() {
    std::lock_guard lk(mu_);
    return subs_.size();
  }

 private:
  struct Sub {
    std::function<void()> notify;
    std::atomic<bool> pending{false};
  };
  std::string id_;
  std::mutex mu_;
  std::vector<eventlog::Event> events_;
  std::vector<std::shared_ptr<Sub>> subs_;
  LeaseNow lease_;
  bool fail_ = false;
  int64_t largest_page_ = 0;
  int64_t reads_ = 0;
  std::atomic<std::chrono::milliseconds> read_delay_{std::chrono::milliseconds(0)};
};

// The number after "key": in a raw message, without parsing the whole of it
// (the tests below move tens of megabytes; a full parse would dominate).
int64_t raw_int(const std::string& raw, std::string_view key) {
  std::string k = "\"" + std::string(key) + "\":";
  size_t at = raw.rfind(k);
  if (at == std::string::npos) return -1;
  return std::stoll(raw.substr(at + k.size(), 24));
}
std::string raw_t(const std::string& raw) {
  size_t at = raw.rfind("\"t\":\"");
  if (at == std::string::npos) return {};
  at += 5;
  return raw.substr(at, raw.find('"', at) - at);
}

class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<Core>(kWsToken);
    core_->router().add("GET /v1/ws", RouteOptions{.authed = false, .websocket = true},
                        [](Request&) { return Response{}; });
    core_->ws_handler = [this](const std::shared_ptr<WsConn>& c, const InMsg& m) -> base::Status {
      std::shared_ptr<FakeSession> s;
      {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(m.session_id);
        if (it == sessions_.end()) return base::fail_plain("session not found");
        s = it->second;
      }
      if (m.t == "attach") {
        {
          std::lock_guard lk(mu_);
          conns_[c->id()] = c;
        }
        c->attach(s, m.last_seq);
        return {};
      }
      if (m.t == "detach") {
        c->detach(m.session_id);
        return {};
      }
      return base::fail_plain("bad request");
    };
    core_->on_leave = [this](const std::string& client, const std::vector<std::string>& sessions) {
      std::lock_guard lk(mu_);
      left_[client] = sessions;
    };
    auto port = core_->listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  void TearDown() override {
    if (core_) {
      (void)core_->shutdown(5s);
      core_->close_all();
    }
  }

  std::shared_ptr<FakeSession> session(const std::string& id) {
    auto s = std::make_shared<FakeSession>(id);
    std::lock_guard lk(mu_);
    sessions_[id] = s;
    return s;
  }

  std::unique_ptr<WsClient> joined(const std::string& client_id, WsClient::Options opts = {}) {
    auto c = WsClient::connect(port_, opts);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    auto w = (*c)->hello(kWsToken, client_id);
    EXPECT_TRUE(w) << w.error().message();
    if (w) {
      EXPECT_EQ((*w)["t"], "welcome");
    }
    return std::move(*c);
  }

  // A client with a small receive window attached to sid, once its
  // connection holds at least `queued` messages waiting to be written. After
  // the pump stops at its high-water mark the writer may still hand a few
  // messages to the socket before it is full, so a stalled queue settles
  // anywhere above the low-water mark, not exactly at the high one.
  struct Stalled {
    std::unique_ptr<WsClient> client;
    std::shared_ptr<WsConn> conn;
  };
  Stalled stalled(const std::string& sid, int rcvbuf, size_t queued) {
    WsClient::Options small;
    small.rcvbuf = rcvbuf;
    Stalled st{joined("c1", small), nullptr};
    EXPECT_TRUE(st.client);
    if (!st.client) return st;
    EXPECT_TRUE(st.client->write(attach(sid, 0)));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu_);
      st.conn = conns_["c1"];
      return st.conn && st.conn->queued() >= queued;
    }));
    return st;
  }

  // n clients ("c0", "c1", …) attached to sid from its start and caught
  // up; fewer when one of them failed.
  std::vector<std::unique_ptr<WsClient>> followers(const std::string& sid, int n) {
    std::vector<std::unique_ptr<WsClient>> cs;
    for (int i = 0; i < n; ++i) {
      auto c = joined("c" + std::to_string(i));
      if (!c || !c->write(attach(sid, 0)) || !c->read_until("lease")) {
        ADD_FAILURE() << "follower " << i << " did not catch up";
        break;
      }
      cs.push_back(std::move(c));
    }
    return cs;
  }

  static std::string attach(const std::string& sid, int64_t last_seq) {
    return base::dump(base::json{{"t", "attach"}, {"session_id", sid}, {"last_seq", last_seq}});
  }

  // Waits, with a deadline, until cond holds.
  template <class F>
  static bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  std::unique_ptr<Core> core_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeSession>> sessions_;
  std::map<std::string, std::vector<std::string>> left_;
  std::map<std::string, std::shared_ptr<WsConn>> conns_;  // by client id, once attached
};

TEST_F(WsTest, InvalidHelloIsRefused) {
  const std::string want = "first frame must be hello with a valid token and client_id";
  std::vector<base::json> hellos = {
      {{"t", "hello"}, {"token", "wrong"}, {"client_id", "c1"}},
      {{"t", "hello"}, {"token", kWsToken}},
      {{"t", "hello"}, {"token", kWsToken}, {"client_id", ""}},
      {{"t", "attach"}, {"token", kWsToken}, {"client_id", "c1"}},
      {{"t", "hello"}, {"token", kWsToken + "0"}, {"client_id", "c1"}},
  };
  for (const auto& h : hellos) {
    SCOPED_TRACE(base::dump(h));
    auto c = WsClient::connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->write(base::dump(h)));
    auto m = (*c)->read_json();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, (base::json{{"t", "error"}, {"code", "unauthorized"}, {"message", want}}));
    EXPECT_FALSE((*c)->read());
    EXPECT_EQ((*c)->close_code(), 1008);
    EXPECT_EQ((*c)->close_reason(), "unauthorized");
  }
  EXPECT_FALSE(core_->watching());
}

TEST_F(WsTest, MalformedFramesClose1007) {
  // The first frame, and a later one: not JSON, a wrong value type, bad
  // base64, text after the value.
  for (std::string frame : {std::string("not json"), std::string(R"({"t":"hello","token":5})")}) {
    auto c = WsClient::connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->write(frame));
    EXPECT_FALSE((*c)->read());
    EXPECT_EQ((*c)->close_code(), 1007);
    EXPECT_EQ((*c)->close_reason(), "failed to unmarshal JSON");
  }
  session("s1");
  for (std::string frame : {std::string("{{"), std::string(R"({"t":"input","session_id":"s1","fence":"1"})"),
                            std::string(R"({"t":"input","session_id":"s1","data":"not base64!"})"),
                            // A second value in one message is not one message.
                            std::string(R"({"t":"detach","session_id":"s1"} {"t":"detach"})"),
                            // Nesting past the bound, before any value is built.
                            R"({"t":"detach","session_id":"s1","x":)" + std::string(64, '[') +
                                std::string(64, ']') + "}"}) {
    SCOPED_TRACE(frame);
    auto c = joined("c-bad");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write(attach("s1", 0)));
    ASSERT_TRUE(c->read_until("caught_up"));
    ASSERT_TRUE(c->write(frame));
    std::vector<base::json> rest;
    EXPECT_FALSE(c->read_until("never", &rest));
    EXPECT_EQ(c->close_code(), 1007);
    // The clean-up sees the session the client was attached to.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu_);
      return left_.count("c-bad") == 1;
    }));
    std::lock_guard lk(mu_);
    EXPECT_EQ(left_["c-bad"], std::vector<std::string>{"s1"});
    left_.clear();
  }
}

TEST_F(WsTest, OversizedFrameCloses1009) {
  auto c = joined("c1");
  ASSERT_TRUE(c);
  std::string big = R"({"t":"input","data":")" + std::string(1048576, 'A') + "\"}";
  ASSERT_TRUE(c->write(big));
  EXPECT_FALSE(c->read());
  EXPECT_EQ(c->close_code(), 1009);

  // Exactly at the limit is read and answered.
  auto d = joined("c2");
  ASSERT_TRUE(d);
  std::string msg = R"({"t":"nope","session_id":"x","pad":")";
  msg += std::string(1048576 - msg.size() - 2, 'a') + "\"}";
  ASSERT_EQ(msg.size(), 1048576u);
  ASSERT_TRUE(d->write(msg));
  auto err = d->read_json();
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ((*err)["t"], "error");
}

TEST_F(WsTest, FailedMessageGetsErrorAndConnectionStays) {
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(R"({"t":"input","session_id":"missing","fence":1})"));
  auto m = c->read_json();
  ASSERT_TRUE(m);
  // Unmapped failures read as refused requests on the socket.
  EXPECT_EQ(*m, (base::json{{"t", "error"},
                            {"code", "bad_request"},
                            {"message", "session not found"},
                            {"session_id", "missing"}}));
  ASSERT_TRUE(c->write(R"({"T":"detach","SESSION_ID":"missing"})"));
  m = c->read_json();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["session_id"], "missing");  // keys are matched without regard to case
}

TEST_F(WsTest, WelcomeComesBeforeAnyBroadcast) {
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) core_->broadcast(R"({"t":"board"})" "\n");
  });
  for (int i = 0; i < 5; ++i) {
    auto c = WsClient::connect(port_);
    ASSERT_TRUE(c) << c.error().message();
    auto w = (*c)->hello(kWsToken, "c" + std::to_string(i));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)["t"], "welcome");
    EXPECT_EQ((*w)["host"], core_->host);
    EXPECT_TRUE((*w)["version"].is_string());
  }
  stop = true;
  storm.join();
}

TEST_F(WsTest, WatchingFollowsJoinedClients) {
  EXPECT_FALSE(core_->watching());
  auto pre = WsClient::connect(port_);
  ASSERT_TRUE(pre);
  EXPECT_FALSE(core_->watching());  // connected, but no hello yet
  auto c = joined("c1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(core_->watching());
  c->close();
  EXPECT_TRUE(eventually([&] { return !core_->watching(); }));
}

TEST_F(WsTest, ReplayInPagesThenCaughtUpThenLeaseThenLive) {
  auto s = session("s1");
  s->append("pty.output", 1200);
  s->set_lease("", 3);
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  for (int64_t want = 1; want <= 1200; ++want) {
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(raw_t(*m), "event");
    ASSERT_EQ(raw_int(*m, "seq"), want);
  }
  auto cu = c->read_json();
  ASSERT_TRUE(cu);
  EXPECT_EQ(*cu, (base::json{{"t", "caught_up"}, {"session_id", "s1"}, {"seq", 1200}}));
  auto lease = c->read_json();
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (base::json{{"t", "lease"}, {"session_id", "s1"}, {"holder", ""}, {"fence", 3}}));

  // Live: each new event once; after a lease event, the lease as it is now.
  s->append("pty.output");
  s->set_lease("c9", 4);
  s->append("lease.granted");
  std::vector<base::json> got;
  for (int i = 0; i < 3; ++i) {
    auto m = c->read_json();
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  EXPECT_EQ(got[0]["seq"], 1201);
  EXPECT_EQ(got[1]["seq"], 1202);
  EXPECT_EQ(got[1]["type"], "lease.granted");
  EXPECT_EQ(got[2], (base::json{{"t", "lease"}, {"session_id", "s1"}, {"holder", "c9"}, {"fence", 4}}));
}

// A client that attached and never read held a page of 500 events of
// 32 KiB and a queue of them: tens of megabytes per client. Pages and the
// pump's share of the queue stop at a byte budget; what the client gets
// does not change.
TEST_F(WsTest, ReplayPagesAndQueueStopAtAByteBudget) {
  auto s = session("s1");
  s->append("pty.output", 300, 32768);
  // Above the low-water bytes: the writer may have taken a few of them.
  auto st = stalled("s1", 4096, kPumpLowBytes / 32800 + 1);
  auto& c = st.client;
  auto& conn = st.conn;
  ASSERT_TRUE(c && conn);
  // The writer has stalled on the small window; the pump waits for room
  // once its messages hold the byte budget, long before 192 of them.
  EXPECT_FALSE(eventually([&] { return conn->queued() > kPumpHighBytes / 32768 + 2; }, 500ms));
  conn.reset();
  for (int64_t want = 1; want <= 300; ++want) {
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(raw_int(*m, "seq"), want);
  }
  ASSERT_TRUE(c->read_until("caught_up"));
  EXPECT_LE(s->largest_page(), kPageBytes + 40000);
}

// A hello sent in the same write as the upgrade request was dropped with
// the bytes read ahead, and the client was cut off after the hello time.
TEST_F(WsTest, HelloInTheUpgradeWriteIsRead) {
  std::string hello = base::dump(base::json{{"t", "hello"}, {"token", kWsToken}, {"client_id", "fast"}});
  std::string frame = kiv::testing::masked_text_frame(hello);
  std::string upgrade = kiv::testing::ws_upgrade_request("127.0.0.1");
  kiv::testing::RawSocket sock(port_);
  ASSERT_TRUE(sock.send(upgrade + frame));
  std::string got = sock.read("welcome", 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find("\"t\":\"welcome\""), std::string::npos) << got;
}

// A request to /v1/ws that is not an upgrade was answered by the WebSocket
// layer: a plain-text 400 without a content type, naming the HTTP library in
// a Server header. It gets the JSON error of every other route, and the
// connection stays usable.
TEST_F(WsTest, RequestThatIsNotAnUpgradeGetsAJsonError) {
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request_line, headers, detail;
  } cases[] = {
      {"GET /v1/ws HTTP/1.1", "", "the Connection header does not name upgrade"},
      {"GET /v1/ws HTTP/1.1", "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n",
       "the Upgrade header does not name websocket"},
      {"GET /v1/ws HTTP/1.1", upgrade + "Sec-WebSocket-Version: 13\r\n", "no Sec-WebSocket-Key header"},
      {"GET /v1/ws HTTP/1.1", upgrade + "Sec-WebSocket-Key: " + std::string(25, 'A') + "\r\nSec-WebSocket-Version: 13\r\n",
       "Sec-WebSocket-Key is longer than 24 characters"},
      {"GET /v1/ws HTTP/1.1", upgrade + key + "Sec-WebSocket-Version: 8\r\n", "Sec-WebSocket-Version must be 13"},
      {"GET /v1/ws HTTP/1.0", upgrade + key + "Sec-WebSocket-Version: 13\r\n", "an upgrade needs HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line + "\n" + c.headers);
    kiv::testing::RawSocket sock(port_);
    ASSERT_TRUE(sock.send(c.request_line + "\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n"));
    std::string got = sock.read("}\n");
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::string head = got.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1." + std::string(c.request_line.ends_with("1.0") ? "0" : "1") + " 400 "))
        << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Server:"), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos,
              c.detail == "Sec-WebSocket-Version must be 13")
        << head;
    EXPECT_EQ(base::parse_first_value(got.substr(end + 4)).value_or(nullptr),
              (base::json{{"error", {{"code", "bad_request"}, {"message", "not a WebSocket upgrade: " + c.detail}}}}));
    if (c.request_line.ends_with("1.0")) continue;
    // Kept alive: the same connection then upgrades.
    sock.clear();
    ASSERT_TRUE(sock.send(kiv::testing::ws_upgrade_request("127.0.0.1")));
    EXPECT_TRUE(sock.read("\r\n\r\n").starts_with("HTTP/1.1 101")) << c.detail;
  }
}

// The upgrade's own reply is written by the WebSocket layer, which names
// itself in a Server header unless told otherwise; no reply of the daemon
// names the software it runs.
TEST_F(WsTest, UpgradeReplyNamesNoServer) {
  kiv::testing::RawSocket sock(port_);
  ASSERT_TRUE(sock.send(kiv::testing::ws_upgrade_request("127.0.0.1")));
  std::string head = sock.read("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Server:"), std::string::npos) << head;
  // The stream goes on as WebSocket frames from right after the header.
  ASSERT_TRUE(sock.send(kiv::testing::masked_text_frame(
      base::dump(base::json{{"t", "hello"}, {"token", kWsToken}, {"client_id", "c1"}}))));
  EXPECT_NE(sock.read("welcome").find("\"t\":\"welcome\""), std::string::npos);
}

TEST_F(WsTest, EventMessageLayout) {
  auto s = session("s1");
  s->append("pty.output");
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  auto raw = c->read();
  ASSERT_TRUE(raw);
  // The payload is the stored JSON itself, keys in alphabetical order, one
  // value and a line feed.
  EXPECT_EQ(*raw,
            R"({"payload":{"i":1,"pad":""},"profile":"p1","seq":1,"session_id":"s1","t":"event","ts":1700000000001,"type":"pty.output"})"
            "\n");
}

// The writer frames many messages into one write. Messages whose lengths
// cross the frame header's size steps (125/126 and 65535/65536 bytes) each
// arrive whole, in order, and a pong the server owes mid-replay is framed
// between them, never inside one.
TEST_F(WsTest, BatchedFramesOfEverySizeAndAPongArriveWhole) {
  auto s = session("s1");
  // Pads that put the messages' lengths across both steps of the frame
  // header and across the size from which frames are written in place
  // rather than copied (a frame of 1024 bytes; the last assertion checks
  // that they do).
  std::vector<size_t> pads;
  for (size_t pad = 0; pad <= 40; ++pad) pads.push_back(pad);
  for (size_t pad = 860; pad <= 960; ++pad) pads.push_back(pad);
  for (size_t pad = 65390; pad <= 65430; ++pad) pads.push_back(pad);
  for (size_t pad : pads) s->append("pty.output", 1, pad);
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  std::set<size_t> sizes;
  for (size_t i = 0; i < pads.size(); ++i) {
    if (i == 5) ASSERT_TRUE(c->ping());
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(raw_int(*m, "seq"), static_cast<int64_t>(i + 1));
    auto j = base::parse_json(*m);
    ASSERT_TRUE(j) << m->substr(0, 200);
    ASSERT_EQ((*j)["payload"]["pad"].get<std::string>().size(), pads[i]);
    sizes.insert(m->size());
  }
  ASSERT_TRUE(c->read_until("caught_up"));
  EXPECT_EQ(c->pongs(), 1);
  for (size_t edge : {125, 126, 1019, 1020, 65535, 65536}) EXPECT_TRUE(sizes.count(edge)) << edge;
}

TEST_F(WsTest, AttachAtLastSeqSendsOnlyCaughtUpAndLease) {
  auto s = session("s1");
  s->append("pty.output", 7);
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 7)));
  auto cu = c->read_json();
  ASSERT_TRUE(cu);
  EXPECT_EQ(*cu, (base::json{{"t", "caught_up"}, {"session_id", "s1"}, {"seq", 7}}));
  auto lease = c->read_json();
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["t"], "lease");
}

// A re-attach must show the client exactly the new replay: nothing the old
// pump had queued may follow the new pump's first message. The events are
// large and the client stops reading, so the old pump is stuck behind a
// full queue (far below seq 1000) when the second attach arrives.
TEST_F(WsTest, ReattachReplacesTheOldPumpsQueuedMessages) {
  auto s = session("s1");
  s->append("pty.output", 1500, 8000);
  WsClient::Options small;
  small.rcvbuf = 65536;
  auto c = joined("c1", small);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  auto first = c->read_json();
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["seq"], 1);
  ASSERT_TRUE(c->write(attach("s1", 1000)));

  std::vector<int64_t> seqs{1};
  int caught_up = 0;
  while (true) {
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    if (raw_t(*m) == "event") {
      seqs.push_back(raw_int(*m, "seq"));
      continue;
    }
    ASSERT_EQ(raw_t(*m), "caught_up");
    EXPECT_EQ(raw_int(*m, "seq"), 1500);
    ++caught_up;
    auto lease = c->read_json();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)["t"], "lease");
    break;
  }
  // An old run 1..k, then the new run 1001..1500, each without a gap or a
  // repeat, and one caught_up.
  size_t restart = 0;
  for (size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] == seqs[i - 1] + 1) continue;
    ASSERT_EQ(restart, 0u) << "second restart at " << i;
    restart = i;
    EXPECT_EQ(seqs[i], 1001);
  }
  ASSERT_NE(restart, 0u);
  EXPECT_LT(seqs[restart - 1], 1000);
  EXPECT_EQ(seqs.back(), 1500);
  EXPECT_EQ(caught_up, 1);

  core_->broadcast(R"({"t":"marker"})" "\n");
  auto next = c->read_json();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["t"], "marker");
}

// A pump leaves room in the queue: a client that is behind on a replay is
// not dropped by the broadcasts that arrive meanwhile.
TEST_F(WsTest, PumpLeavesRoomForBroadcasts) {
  auto s = session("s1");
  s->append("pty.output", 6000, 1000);
  auto st = stalled("s1", 65536, kPumpLowWater + 1);
  auto& c = st.client;
  auto& conn = st.conn;
  ASSERT_TRUE(c && conn);
  for (size_t i = 0; i + 1 < kQueueCap - kPumpHighWater; ++i)
    core_->broadcast(R"({"t":"board"})" "\n");
  conn.reset();

  int events = 0, boards = 0;
  while (true) {
    auto m = c->read();
    ASSERT_TRUE(m) << "after " << events << " events: " << m.error().message();
    std::string t = raw_t(*m);
    if (t == "event") ++events;
    if (t == "board") ++boards;
    if (t == "caught_up") break;
  }
  EXPECT_EQ(events, 6000);
  EXPECT_EQ(boards, static_cast<int>(kQueueCap - kPumpHighWater - 1));
}

// What a pump had queued but not yet written is not sent once the pump is
// stopped: after a detach the client is not handed a backlog of a session
// it left (and after a re-attach, none of the old replay).
TEST_F(WsTest, StoppedPumpsQueuedMessagesAreSkipped) {
  // The messages whose write had begun when the ping is handled: the
  // detach before it has been handled and its strand step has run, so every
  // write that took the old pump's messages has begun by then.
  std::atomic<size_t> started{0};
  auto handle = core_->ws_handler;
  core_->ws_handler = [&, handle](const std::shared_ptr<WsConn>& c, const InMsg& m) {
    if (m.t == "ping") started = c->sent();
    return handle(c, m);
  };
  auto s = session("s1");
  s->append("pty.output", 6000, 1000);
  auto st = stalled("s1", 4096, kPumpLowWater + 1);
  auto& c = st.client;
  auto& conn = st.conn;
  ASSERT_TRUE(c && conn);
  conn.reset();
  ASSERT_TRUE(c->write(R"({"t":"detach","session_id":"s1"})"));
  // Answered after the detach was handled.
  ASSERT_TRUE(c->write(R"({"t":"ping","session_id":"s1"})"));
  size_t events = 0;
  while (true) {
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    if (raw_t(*m) == "error") break;
    ASSERT_EQ(raw_t(*m), "event");
    ++events;
  }
  // Only what was on its way when the pump stopped, none of the more than
  // 128 it had waiting in the queue.
  EXPECT_LE(events, started.load());
}

TEST_F(WsTest, DetachStopsThePumpAndUnsubscribes) {
  auto s = session("s1");
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  ASSERT_TRUE(c->read_until("lease"));
  EXPECT_EQ(s->subscribers(), 1u);
  ASSERT_TRUE(c->write(R"({"t":"detach","session_id":"s1"})"));
  ASSERT_TRUE(eventually([&] { return s->subscribers() == 0; }));
  s->append("pty.output");
  core_->broadcast(R"({"t":"marker"})" "\n");
  auto next = c->read_json();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["t"], "marker");
}

TEST_F(WsTest, ReplayFailureCloses1011) {
  auto s = session("s1");
  s->fail_reads();
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  EXPECT_FALSE(c->read_until("never"));
  EXPECT_EQ(c->close_code(), 1011);
  EXPECT_EQ(c->close_reason(), "replay failed");
}

// A replay of small events reads its next page while it sends the current
// one. A page that then fails to read still ends the connection with 1011
// after the events before it, in order; and a client that goes away while
// its next page is being read ahead still has its pump ended.
TEST_F(WsTest, AReplayThatReadsAheadEndsWithItsConnection) {
  auto s = session("s1");
  s->append("pty.output", 3000);
  auto c = joined("c1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(attach("s1", 0)));
  int64_t last = 0;
  for (; last < 100; ++last) {
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(raw_int(*m, "seq"), last + 1);
  }
  s->fail_reads();
  while (auto m = c->read()) ASSERT_EQ(raw_int(*m, "seq"), ++last);
  EXPECT_EQ(c->close_code(), 1011);
  EXPECT_LT(last, 3000);

  // Reads of 300 ms: a client that does not read goes away while its pump
  // waits for room and the second page is being read ahead for it. The
  // events outgrow the largest send buffer the kernel grows a socket to
  // (4 MiB), so the pump does come to wait.
  auto s2 = session("s2");
  s2->append("pty.output", 3000, 4000);
  s2->slow_reads(300ms);
  auto st = stalled("s2", 4096, kPumpLowWater + 1);
  ASSERT_TRUE(st.client && st.conn);
  st = {};
  EXPECT_TRUE(eventually([&] { return core_->wg.count() == 0 && s2->subscribers() == 0; }));
}

TEST_F(WsTest, SlowClientIsDroppedOthersGetEveryBroadcast) {
  WsClient::Options small;
  small.rcvbuf = 4096;
  auto slow = joined("slow", small);
  auto good = joined("good");
  ASSERT_TRUE(slow && good);

  // The broadcasts come no faster than the good client reads them (at most
  // 64 ahead), so only the slow client's queue can fill.
  const int n = 600;
  std::string pad(32 * 1024, 'x');
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  std::thread reader([&] {
    for (int i = 0; i < n; ++i) {
      auto m = good->read();
      ASSERT_TRUE(m) << "broadcast " << i << ": " << m.error().message();
      ASSERT_EQ(raw_int(*m, "i"), i);
      std::lock_guard lk(mu);
      ++got;
      cv.notify_all();
    }
  });
  for (int i = 0; i < n; ++i) {
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got >= i - 64; }));
    }
    core_->broadcast(base::dump(base::json{{"t", "board"}, {"i", i}, {"pad", pad}}) + "\n");
  }
  reader.join();

  // The slow client lost its connection: reading on finds its end.
  int read = 0;
  while (slow->read(10s)) ++read;
  EXPECT_LT(read, n);
  EXPECT_NE(slow->close_code(), 1000);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return left_.count("slow") == 1;
  }));
}

TEST_F(WsTest, SilentClientIsDroppedAfterTheHelloTime) {
  core_->hello_timeout = 200ms;
  auto c = WsClient::connect(port_);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->read(10s));
  EXPECT_TRUE((*c)->ended());
  EXPECT_EQ((*c)->close_code(), 0);  // dropped, no close frame
  EXPECT_TRUE(eventually([&] { return core_->wg.count() == 0; }));
}

// A client that stops reading is dropped when a write does not finish in
// time, even while its queue is far from full.
TEST_F(WsTest, StalledWriteDropsTheClient) {
  core_->write_timeout = 300ms;
  WsClient::Options small;
  small.rcvbuf = 4096;
  auto c = joined("stuck", small);
  ASSERT_TRUE(c);
  // Far more than the socket buffers hold, in far fewer than 256 messages.
  std::string big = R"({"t":"board","pad":")" + std::string(1 << 20, 'x') + "\"}\n";
  for (int i = 0; i < 10; ++i) core_->broadcast(big);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return left_.count("stuck") == 1;
  }));
  EXPECT_FALSE(core_->watching());
}

// A client that never answers the close frame, and even keeps sending
// while the server waits for its answer, is cut off after the close time.
TEST_F(WsTest, CloseHandshakeIsBounded) {
  core_->close_timeout = 300ms;
  auto mute = joined("mute");
  ASSERT_TRUE(mute);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    core_->close_all();
    closed = true;
  });
  // The server's close frame stays unread; the client talks on.
  while (!closed && mute->write(R"({"t":"detach","session_id":"x"})")) std::this_thread::sleep_for(20ms);
  closer.join();
  EXPECT_EQ(core_->wg.count(), 0);
  EXPECT_FALSE(core_->watching());
}

// A browser answers the close frame and then waits for the server to close
// the connection. The server must not wait for the browser to do it.
TEST_F(WsTest, ServerClosesAfterThePeersCloseFrame) {
  // Long, so that only the close frame can end the handshake in the time
  // this test waits; a fault fails it instead of hanging.
  core_->close_timeout = 20s;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send_all = [&](const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); };
  auto recv_n = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return std::string();
      got += size_t(r);
    }
    return out;
  };
  // A masked client frame (mask key zero keeps the payload as it is).
  auto frame = [](int opcode, const std::string& payload) {
    std::string f{char(0x80 | opcode), char(0x80 | payload.size()), 0, 0, 0, 0};
    return f + payload;
  };
  send_all(kiv::testing::ws_upgrade_request("127.0.0.1"));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string c = recv_n(1);
    ASSERT_FALSE(c.empty());
    head += c;
  }
  ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
  // One server frame: its opcode and payload (empty opcode on failure).
  auto read_frame = [&](int& opcode) {
    opcode = -1;
    std::string h = recv_n(2);
    if (h.size() != 2) return std::string();
    size_t len = uint8_t(h[1]) & 0x7f;
    if (len == 126) {
      std::string ext = recv_n(2);
      len = (uint8_t(ext[0]) << 8) | uint8_t(ext[1]);
    }
    opcode = h[0] & 0x0f;
    return recv_n(len);
  };
  send_all(frame(1, R"({"t":"hello","token":")" + kWsToken + R"(","client_id":"b"})"));
  int op = 0;
  std::string welcome = read_frame(op);
  ASSERT_NE(welcome.find("welcome"), std::string::npos);

  std::mutex mu;
  std::condition_variable cv;
  bool all_closed = false;
  std::thread closer([&] {
    core_->close_all();
    std::lock_guard lk(mu);
    all_closed = true;
    cv.notify_all();
  });
  std::string payload = read_frame(op);
  EXPECT_EQ(op, 8);
  // The browser's answer; then it waits for the server to close.
  if (op == 8) send_all(frame(8, payload.substr(0, 2)));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return all_closed; }));
  }
  closer.join();
  // The server closed its end: the browser reads the end of the stream.
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
}

TEST_F(WsTest, CloseAllEndsEveryConnectionAndPump) {
  auto s = session("s1");
  auto a = joined("a");
  auto b = joined("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write(attach("s1", 0)));
  ASSERT_TRUE(a->read_until("lease"));
  auto pending = WsClient::connect(port_);  // no hello yet
  ASSERT_TRUE(pending);

  std::thread closer([&] { core_->close_all(); });
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_FALSE(c->read_until("never"));
    EXPECT_EQ(c->close_code(), 1001);
    EXPECT_EQ(c->close_reason(), "daemon shutting down");
  }
  closer.join();
  EXPECT_EQ(core_->wg.count(), 0);
  EXPECT_EQ(s->subscribers(), 0u);
  EXPECT_FALSE(core_->watching());
  std::lock_guard lk(mu_);
  EXPECT_EQ(left_["a"], std::vector<std::string>{"s1"});
}

// A peer without a token could send one 1 MiB frame of `[` as its first
// message, and the server parsed all of it (tens of megabytes of tree)
// before it looked for the hello. Until the hello is accepted a large
// message closes the connection unread; a joined client keeps the full
// limit.
TEST_F(WsTest, LargeFirstMessageClosesUnparsed) {
  struct Case {
    std::string name;
    std::string first;
  };
  std::vector<Case> cases = {
      {"brackets", std::string(64 << 10, '[')},
      {"padded hello", R"({"t":"hello","token":")" + kWsToken + R"(","client_id":"c1","pad":")" +
                           std::string(kHelloReadLimit, 'a') + "\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = WsClient::connect(port_);
    ASSERT_TRUE(c) << c.error().message();
    // The server may close before the rest is written: nothing more of it
    // is read.
    (void)(*c)->write(tc.first);
    EXPECT_FALSE((*c)->read());
    // A parse would have closed it 1007. (The server's 1009 may be lost to
    // the reset that the unread rest of a large frame causes.)
    EXPECT_NE((*c)->close_code(), 1007);
    if ((*c)->close_code() != 0) EXPECT_EQ((*c)->close_code(), 1009);
  }
  EXPECT_FALSE(core_->watching());

  // After the hello, a message far above the hello's limit is read.
  auto d = joined("c2");
  ASSERT_TRUE(d);
  std::string msg = R"({"t":"nope","session_id":"x","pad":")" + std::string(64 << 10, 'a') + "\"}";
  ASSERT_TRUE(d->write(msg));
  auto err = d->read_json();
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ((*err)["t"], "error");
}

// Every follower of a session read the log and built each live event's
// message for itself: with many viewers, the daemon did the same work once
// per viewer. Followers that are caught up now share one read.
TEST_F(WsTest, CaughtUpFollowersShareOneReadOfANewEvent) {
  auto s = session("s1");
  s->append("pty.output", 3);
  auto cs = followers("s1", 30);
  ASSERT_EQ(cs.size(), 30u);
  // Reads slow enough that every follower's wake-up comes while the first
  // read is still going on.
  s->slow_reads(300ms);
  int64_t before = s->reads();
  s->append("pty.output");
  for (auto& c : cs) {
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(raw_int(*m, "seq"), 4);
  }
  // One read that began with the first wake-up, and one more for those
  // that came while it was under way.
  EXPECT_LE(s->reads() - before, 4);
}

// Hundreds of followers of a busy session keep the threads that write to
// them busy; an HTTP request must not queue behind those writes. Here every
// WebSocket connection's thread is held outright, and a request is still
// answered.
TEST_F(WsTest, HttpIsAnsweredWhileEveryWebSocketThreadIsHeld) {
  auto s = session("s1");
  // Enough connections to land on every WebSocket thread, which take them
  // in turn.
  constexpr int kClients = 8;
  auto cs = followers("s1", kClients);
  ASSERT_EQ(cs.size(), static_cast<size_t>(kClients));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared: the holds queued behind another on the same thread run after
  // the test has let go.
  auto held = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(conns_.size(), static_cast<size_t>(kClients));
    for (auto& [id, conn] : conns_)
      boost::asio::post(conn->executor(), [released, held] {
        ++*held;
        released.wait();
      });
  }
  ASSERT_TRUE(eventually([&] { return held->load() > 0; }));
  auto r = apitest::request(port_, apitest::HttpReq{.target = "/nowhere"});
  release.set_value();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
}

// Live followers in every state at once: one that keeps up, one that does
// not read while thousands of events go by (it falls behind what the
// shared tail holds and reads pages again), and one that attaches in the
// middle. Each gets every event once and in order, and the lease after a
// lease event.
TEST_F(WsTest, FollowersAheadBehindAndLateGetEveryEventInOrder) {
  // The client that does not read must not be dropped for it.
  core_->write_timeout = 300s;
  auto s = session("s1");
  s->append("pty.output", 2);
  s->set_lease("", 1);
  auto quick = joined("quick");
  ASSERT_TRUE(quick);
  ASSERT_TRUE(quick->write(attach("s1", 0)));
  ASSERT_TRUE(quick->read_until("lease"));
  WsClient::Options small;
  small.rcvbuf = 4096;
  auto slow = joined("slow", small);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->write(attach("s1", 0)));
  ASSERT_TRUE(slow->read_until("lease"));

  const int64_t total = 2 + static_cast<int64_t>(Feed::kMaxFrames) * 2 + 1;
  std::unique_ptr<WsClient> late;
  int64_t quick_last = 2;
  auto read_quick = [&](int64_t upto) {
    while (quick_last < upto) {
      auto m = quick->read();
      ASSERT_TRUE(m) << m.error().message();
      if (raw_t(*m) != "event") continue;
      ASSERT_EQ(raw_int(*m, "seq"), quick_last + 1);
      quick_last = raw_int(*m, "seq");
    }
  };
  for (int64_t seq = 3; seq < total; ++seq) {
    s->append("pty.output", 1, 500);
    if (seq % 100 == 0) {
      ASSERT_NO_FATAL_FAILURE(read_quick(seq));
    }
    if (seq == static_cast<int64_t>(Feed::kMaxFrames)) {
      late = joined("late");
      ASSERT_TRUE(late);
      ASSERT_TRUE(late->write(attach("s1", 0)));
    }
  }
  s->set_lease("quick", 2);
  s->append("lease.granted");
  ASSERT_NO_FATAL_FAILURE(read_quick(total));
  auto lease = quick->read_json();
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (base::json{{"t", "lease"}, {"session_id", "s1"}, {"holder", "quick"}, {"fence", 2}}));

  for (auto* c : {slow.get(), late.get()}) {
    int64_t last = c == slow.get() ? 2 : 0;
    bool lease_after = false;
    while (last < total || !lease_after) {
      auto m = c->read();
      ASSERT_TRUE(m) << "after " << last << ": " << m.error().message();
      std::string t = raw_t(*m);
      if (t == "event") {
        ASSERT_EQ(raw_int(*m, "seq"), last + 1);
        last = raw_int(*m, "seq");
      } else if (t == "lease" && last == total) {
        lease_after = raw_int(*m, "fence") == 2;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::api
