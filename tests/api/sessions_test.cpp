// The health, session and profile routes, and the live terminal over the
// WebSocket, on a real session manager running /bin/sh on real terminals.
#include "base/clock.h"
#include "eventlog/types.h"
#include "server_fixture.h"
#include "tests/support/events.h"
#include "tests/support/files.h"

namespace kiv::api::testing_api {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;

// One server answers false and then true for oh_my_zsh, so the value is worked out again for a
// request and not fixed at start.
TEST_F(ServerTest, Health) {
  start();
  auto r = call("GET", "/v1/health");
  ASSERT_EQ(r.status, 200);
  // A record: its keys in their own order.
  std::vector<std::string> keys;
  // The key order can only be seen through ordered_json, which keeps keys as they stand in the
  // body; plain json sorts them, so it serves for the values below.
  auto ordered = base::ordered_json::parse(r.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "host", "os", "notes_dir", "data_dir", "oh_my_zsh"}));
  auto h = r.json();
  EXPECT_EQ(h["version"], std::string(Version));
  EXPECT_EQ(h["os"], "linux");
  EXPECT_EQ(h["notes_dir"], notes.string());
  EXPECT_EQ(h["data_dir"], data.string());
  EXPECT_EQ(h["oh_my_zsh"], false);

  // SetUp pointed HOME at this folder. The file appears while the server is already running, and
  // the next reply has to show it.
  fs::create_directories(home / ".oh-my-zsh");
  std::ofstream(home / ".oh-my-zsh" / "oh-my-zsh.sh") << "#\n";
  EXPECT_EQ(call("GET", "/v1/health").json()["oh_my_zsh"], true);

  // call() passes kToken with its requests and this one does not: even the health route answers
  // 401 then.
  EXPECT_EQ(apitest::get(port, "/v1/health", "").value().status, 401);
}

// Follows one session from refused requests to its removal. Each change of state is checked twice,
// in the HTTP reply and in the notice the watcher receives, so the watcher has to join before the
// session is created.
TEST_F(ServerTest, SessionLifecycle) {
  start();
  // Read before anyone joins, so that the true below can only come from the watcher.
  EXPECT_FALSE(mgr->Watching());
  auto watcher = joined("watcher");
  ASSERT_TRUE(watcher);
  // The manager hears of the client, and sees it watching.
  EXPECT_TRUE(mgr->Watching());
  EXPECT_TRUE(mgr->connected.take());

  auto r = call("GET", "/v1/sessions");
  EXPECT_EQ(r.status, 200);
  // The raw text is compared: an empty list is written as [] and the body ends in a line feed.
  EXPECT_EQ(r.body, "{\"sessions\":[]}\n");

  struct Bad {
    std::string body;
    int status;
    std::string message;
  } bad[] = {
      {R"({"provider":"shell","cwd":"relative/dir"})", 400,
       "bad request: cwd must be an existing absolute directory"},
      {R"({"provider":"shell","cwd":"/","mode":"sideways"})", 400,
       "bad request: mode must be interactive or headless"},
      {R"({"profile":"nobody","cwd":"/"})", 400, "bad request: unknown profile \"nobody\""},
      {R"({"provider":"shell","cwd":5})", 400, ""},
  };
  // Each body has one thing wrong with it. An empty message means that only status and code are
  // compared, as for the cwd of the wrong type. A refusal that still started a session would show
  // below, where the list must hold exactly one.
  for (const auto& b : bad) {
    auto rep = call("POST", "/v1/sessions", b.body);
    SCOPED_TRACE(b.body);
    EXPECT_EQ(rep.status, b.status);
    EXPECT_EQ(rep.json()["error"]["code"], "bad_request");
    if (!b.message.empty()) {
      EXPECT_EQ(rep.json()["error"]["message"], b.message);
    }
  }

  // An extra key is ignored on this route.
  r = call("POST", "/v1/sessions",
           msg({{"provider", "shell"}, {"cwd", root.string()}, {"title", "t1"}, {"color", "blue"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.json()["id"];
  EXPECT_EQ(r.json()["status"], "running");
  EXPECT_EQ(r.json()["title"], "t1");

  // Taking the "running" notice here matters for later: left unread, it would be the one found
  // after the DELETE, where "exited" is expected.
  auto change = watcher->read_until("session");
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ((*change)["session"]["id"], id);
  EXPECT_EQ((*change)["session"]["status"], "running");

  r = call("GET", "/v1/sessions/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["id"], id);
  EXPECT_EQ(call("GET", "/v1/sessions").json()["sessions"].size(), 1u);

  r = call("POST", "/v1/sessions/" + id + "/remove");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], (base::json{{"code", "conflict"}, {"message", "session is not running"}}));

  // DELETE ends the shell but keeps the record, so a second DELETE finds the session and answers
  // 409. Only /remove takes the record away, and that works once the session has ended.
  EXPECT_EQ(call("DELETE", "/v1/sessions/" + id).status, 204);
  auto ended = watcher->read_until("session");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["session"]["status"], "exited");
  r = call("DELETE", "/v1/sessions/" + id);
  EXPECT_EQ(r.status, 409);

  EXPECT_EQ(call("POST", "/v1/sessions/" + id + "/remove").status, 204);
  auto removed = watcher->read_until("session_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (base::json{{"t", "session_removed"}, {"session_id", id}}));

  // After the removal the id is unknown to reading, ending and removing alike: each gives the same
  // 404 instead of the 409 of an ended session. The first pair is spelled out because it fixes the
  // element type for the two bare ones.
  for (auto [method, target] : {std::pair{"GET", ""}, {"DELETE", ""}, {"POST", "/remove"}}) {
    r = call(method, "/v1/sessions/" + id + target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"], (base::json{{"code", "not_found"}, {"message", "session not found"}}));
  }
}

// Every accepted change sends the watcher the whole profile list, and every one of those notices
// has to be read in turn. A skipped one would be taken for the answer to the next change.
TEST_F(ServerTest, ProfileRoutes) {
  start();
  auto watcher = joined("watcher");
  ASSERT_TRUE(watcher);

  auto r = call("GET", "/v1/profiles");
  ASSERT_EQ(r.status, 200);
  // The manager brings profiles of its own. Later counts are relative to this number, so the test
  // does not depend on how many there are.
  size_t seeded = r.json()["profiles"].size();
  EXPECT_GT(seeded, 0u);

  // Unlike the session route, which lets an extra "color" pass, this one refuses a key it does not
  // know.
  r = call("POST", "/v1/profiles", R"({"id":"work","provider":"claude","colour":"red"})");
  EXPECT_EQ(r.status, 400);  // strict: an unknown key
  EXPECT_TRUE(r.json()["error"]["message"].get<std::string>().starts_with("invalid JSON body: "));

  // "installed" is a key the strict decoder knows, so sending it does not fail the request.
  r = call("POST", "/v1/profiles", R"({"id":"work","provider":"claude","label":"Work","installed":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["id"], "work");
  auto b = watcher->read_until("profiles");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["profiles"].size(), seeded + 1);

  // An id already taken is a conflict (409), while an id of the wrong form is a bad request (400).
  r = call("POST", "/v1/profiles", R"({"id":"work","provider":"claude"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"]["code"], "conflict");
  r = call("POST", "/v1/profiles", R"({"id":"Bad Id","provider":"claude"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["code"], "bad_request");

  r = call("PATCH", "/v1/profiles/work", R"({"label":"Job","priority":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["label"], "Job");
  // Read only to use up the notice of the PATCH. If it stayed queued, the read after the DELETE
  // would see seeded + 1 profiles where seeded are expected.
  ASSERT_TRUE(watcher->read_until("profiles"));
  r = call("PATCH", "/v1/profiles/nobody", R"({"label":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"]["code"], "not_found");

  // A missing key and an explicit null get the same refusal, so leaving the key out is never taken
  // as false.
  r = call("POST", "/v1/profiles/work/mcp", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "enabled is required");
  r = call("POST", "/v1/profiles/work/mcp", R"({"enabled":null})");
  EXPECT_EQ(r.json()["error"]["message"], "enabled is required");
  r = call("POST", "/v1/profiles/work/mcp", R"({"enabled":true,"extra":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.json()["error"]["message"].get<std::string>().starts_with("invalid JSON body: "));
  // A real false gets past the "enabled is required" check and is refused only because the profile
  // is a shell.
  r = call("POST", "/v1/profiles/shell/mcp", R"({"enabled":false})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "bad request: shell profiles have no MCP config");
  r = call("POST", "/v1/profiles/nobody/mcp", R"({"enabled":false})");
  EXPECT_EQ(r.status, 404);

  // null is the empty record, as on every other route.
  r = call("PATCH", "/v1/profiles/work", "null");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["label"], "Job");
  ASSERT_TRUE(watcher->read_until("profiles"));
  // For a new profile the empty record decodes but lacks what a profile needs. The refusal must
  // therefore come from the checks after decoding, not from the JSON error.
  r = call("POST", "/v1/profiles", "null");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.json()["error"]["message"].get<std::string>().starts_with("invalid JSON body")) << r.body;

  EXPECT_EQ(call("DELETE", "/v1/profiles/work").status, 204);
  b = watcher->read_until("profiles");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["profiles"].size(), seeded);
  EXPECT_EQ(call("DELETE", "/v1/profiles/work").status, 404);
}

// A finished session of 1,200 events: replayed in order in pages, then one
// caught_up and the lease, which an attach to a finished session leaves free.
TEST_F(ServerTest, FinishedSessionReplays) {
  const std::string sid = "0190000000000aaaaaaa";
  std::vector<eventlog::Item> items;
  eventlog::Started st;
  st.cwd = "/";
  st.provider = "shell";
  st.title = "old";
  st.mode = "interactive";
  st.cols = 80;
  st.rows = 24;
  items.push_back(eventlog::session_started(st));
  // One start, 1,198 outputs and one exit make 1,200 events, so the sequence numbers run from 1 to
  // 1200.
  for (int i = 0; i < 1198; ++i) items.push_back(eventlog::pty_output("line <" + std::to_string(i) + ">\n"));
  items.push_back(eventlog::session_exited(0));
  // The log has to be filled before start(), because the manager learns of old sessions by
  // replaying the log when it is built.
  ASSERT_TRUE(log->Append(sid, "shell", items));
  start();

  auto c = joined("c1");
  ASSERT_TRUE(c);
  // last_seq is the last event the client already has. With 0 the replay begins at seq 1.
  ASSERT_TRUE(c->write(msg({{"t", "attach"}, {"session_id", sid}, {"last_seq", 0}})));
  // Frames are taken one by one with read() and not with read_until(), so a gap, a repeat or a
  // frame of another kind fails at the exact position.
  for (int64_t want = 1; want <= 1200; ++want) {
    auto raw = c->read();
    ASSERT_TRUE(raw) << raw.error().message();
    if (want == 2) {
      // Markup inside payloads is escaped like every reply.
      EXPECT_EQ(raw->find('<'), std::string::npos) << *raw;
    }
    auto m = base::parse_json(*raw);
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)["t"], "event");
    ASSERT_EQ((*m)["seq"], want);
    ASSERT_EQ((*m)["session_id"], sid);
  }
  // Again the very next frame: caught_up must follow event 1200 directly and name it, and the
  // lease frame must come right after.
  auto cu = c->read_json();
  ASSERT_TRUE(cu);
  EXPECT_EQ(*cu, (base::json{{"t", "caught_up"}, {"session_id", sid}, {"seq", 1200}}));
  auto lease = c->read_json();
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (base::json{{"t", "lease"}, {"session_id", sid}, {"holder", ""}, {"fence", 0}}));

  // The session's operations answer on the socket with the mapped codes.
  struct Case {
    base::json m;
    std::string code, message;
  } cases[] = {
      {{{"t", "acquire"}, {"session_id", sid}}, "bad_request", "session is not running"},
      {{{"t", "release"}, {"session_id", sid}, {"fence", 1}}, "stale_fence", "stale fence"},
      {{{"t", "resize"}, {"session_id", sid}, {"cols", 0}, {"rows", 24}}, "bad_request",
       "bad request: invalid size"},
      {{{"t", "resize"}, {"session_id", sid}, {"cols", 4294967297LL}, {"rows", 24}}, "bad_request",
       "bad request: invalid size"},
      {{{"t", "ping"}, {"session_id", sid}}, "bad_request", "bad request"},
      {{{"t", "input"}, {"session_id", "nope"}}, "not_found", "session not found"},
  };
  // Every message gets one error frame naming the session it was sent for. The width 4294967297 is
  // 2^32 + 1: cut down to 32 bits it would be 1 and pass as a size, so the refusal shows that the
  // full number is checked. Fence 1 is stale here since nobody holds the lease and the fence is 0.
  for (const auto& k : cases) {
    ASSERT_TRUE(c->write(base::dump(k.m)));
    auto e = c->read_json();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (base::json{{"t", "error"},
                              {"code", k.code},
                              {"message", k.message},
                              {"session_id", k.m["session_id"]}}))
        << base::dump(k.m);
  }
}

// Two clients share one live shell: the first to attach gets the lease and may type, the second
// only watches. The second client's socket is then used to check both the output and the release
// of the lease.
TEST_F(ServerTest, InputUnderLeaseReachesTheShell) {
  start();
  auto r = call("POST", "/v1/sessions", msg({{"provider", "shell"}, {"cwd", root.string()}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string sid = r.json()["id"];

  auto a = joined("a");
  auto b = joined("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write(msg({{"t", "attach"}, {"session_id", sid}, {"last_seq", 0}})));
  // The first client's lease is awaited before the second one attaches; otherwise either of them
  // might become the holder.
  auto lease = a->read_until("lease");
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["holder"], "a");
  int64_t fence = (*lease)["fence"];
  ASSERT_TRUE(b->write(msg({{"t", "attach"}, {"session_id", sid}, {"last_seq", 0}})));
  ASSERT_TRUE(b->read_until("lease"));

  // A client without the lease, or with an old fence, is refused.
  for (auto [client, f] : {std::pair{b.get(), fence}, std::pair{a.get(), fence - 1}}) {
    // Holder and fence must both match. The second client sends the current fence without holding
    // the lease, and the holder sends a fence one too low; each is refused.
    ASSERT_TRUE(client->write(msg({{"t", "input"}, {"session_id", sid}, {"fence", f}, {"data", "ZXhpdAo="}})));
    auto e = client->read_until("error");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["code"], "stale_fence");
    EXPECT_EQ((*e)["message"], "stale fence");
  }

  // The shell computes the answer, so the echo of the typed line alone
  // cannot satisfy the wait.
  std::string typed = "echo kiv-$((40+2))\n";
  ASSERT_TRUE(a->write(msg({{"t", "input"}, {"session_id", sid}, {"fence", fence},
                            {"data", base::base64_encode(typed)}})));
  // The terminal may split its output anywhere, for example into "kiv-" and "42", so the pieces
  // are joined before searching. They are read from the client without the lease, which shows that
  // output reaches watchers too.
  std::string out;
  while (out.find("kiv-42") == std::string::npos) {
    auto e = b->read_until("event");
    ASSERT_TRUE(e) << "output so far: " << out;
    // Other kinds of event, such as those about the lease, travel in the same stream and carry no
    // output.
    if ((*e)["type"] != "pty.output") continue;
    std::string bytes;
    ASSERT_TRUE(base::base64_decode((*e)["payload"]["data"].get<std::string>(), bytes));
    out += bytes;
  }

  // When the holder goes away, its lease is released and the others see it.
  a->close();
  // Collects the frames read_until() passes over on its way to the lease frame.
  std::vector<base::json> seen;
  auto l2 = b->read_until("lease", &seen);
  ASSERT_TRUE(l2);
  EXPECT_EQ((*l2)["holder"], "");
  // A release empties the holder and leaves the fence number as it was.
  EXPECT_EQ((*l2)["fence"], fence);
  ASSERT_FALSE(seen.empty());
  // The logged lease.released event must be the last frame before the lease notice.
  EXPECT_EQ(seen.back()["type"], "lease.released");
}

// Keystrokes written straight from the connection's thread and a paste too
// large for that, which goes through the pool and the session's queue:
// the program reads every byte once and in the order sent.
TEST_F(ServerTest, KeystrokesAndAPasteArriveInOrder) {
  start();
  auto r = call("POST", "/v1/sessions", msg({{"provider", "shell"}, {"cwd", root.string()}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string sid = r.json()["id"];
  auto a = joined("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->write(msg({{"t", "attach"}, {"session_id", sid}, {"last_seq", 0}})));
  auto lease = a->read_until("lease");
  ASSERT_TRUE(lease);
  int64_t fence = (*lease)["fence"];
  // An ASSERT inside a lambda returns from the lambda only, so a failed write is recorded here but
  // does not stop the test.
  auto type = [&](const std::string& bytes) {
    ASSERT_TRUE(a->write(msg({{"t", "input"}, {"session_id", sid}, {"fence", fence},
                              {"data", base::base64_encode(bytes)}})));
  };
  std::string want;
  // The expected bytes are built first, because the reading program must be told their number
  // before any are sent. One round is 10 keys of 5 bytes, 20 keys of 6 and a paste of 716,800, so
  // 716,970 bytes; three rounds and "end" make 2,150,913.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) want += "k" + std::to_string(round) + "." + std::to_string(i) + ";";
    // Each round's paste has its own letter (a, b, c), so one that arrives in the wrong round
    // cannot go unnoticed.
    want += std::string(700 << 10, static_cast<char>('a' + round));
  }
  want += "end";
  write_file(root / "want-size", std::to_string(want.size()));
  // The size is on disk before the shell reads it.
  const fs::path got = root / "typed";
  // Raw mode stops the terminal from echoing, editing or translating the bytes. The shell joins
  // RE''ADY into READY, so the echoed command cannot match the search below. exec puts head in the
  // shell's place, and head ends by itself after the exact number of bytes.
  type("stty raw -echo; echo RE''ADY; exec head -c $(cat " + (root / "want-size").string() + ") > " + got.string() +
       "\n");
  std::string out;
  // Nothing may be typed before READY, which is printed after stty has run: earlier bytes could
  // still meet the terminal's line mode, which edits input and limits the length of a line.
  while (out.find("READY") == std::string::npos) {
    auto e = a->read_until("event");
    ASSERT_TRUE(e) << "output so far: " << out;
    if ((*e)["type"] != "pty.output") continue;
    std::string bytes;
    ASSERT_TRUE(base::base64_decode((*e)["payload"]["data"].get<std::string>(), bytes));
    out += bytes;
  }
  // Position in the expected text. It is 170 after the first round's keys and 716,970 after its
  // paste, and each paste is cut from there, so what is sent and what is compared are the same
  // bytes.
  size_t at = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) {
      std::string key = "k" + std::to_string(round) + "." + std::to_string(i) + ";";
      type(key);
      at += key.size();
    }
    type(want.substr(at, 700 << 10));
    at += 700 << 10;
  }
  // A short input right behind the last paste: if it overtook queued bytes, the file would not end
  // in "end".
  type("end");
  // Running out of time does not fail by itself. The loop just stops, and the comparison below
  // then reports how many bytes came through.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The file may not exist yet; an error counts as size 0 and the wait goes on.
  auto size = [&] {
    std::error_code ec;
    auto n = fs::file_size(got, ec);
    return ec ? 0 : n;
  };
  while (size() < want.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::string typed = read_file(got);
  // Compared as a bool so that a failure prints two sizes instead of two strings of over two
  // million bytes.
  EXPECT_TRUE(typed == want) << "got " << typed.size() << " bytes, want " << want.size();
}

// The WebSocket route passes the same gate as every other, and a request
// that is not an upgrade gets an HTTP error from the WebSocket layer.
TEST_F(ServerTest, WebSocketGate) {
  start();
  struct Case {
    std::string host, origin;
    bool ok;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"localhost:1", "http://localhost:1420", true},
      {"127.0.0.1", "http://evil.example", false},
      {"evil.example", "", false},
  };
  // Host and Origin are judged separately: the third row has a good Host and fails on its Origin,
  // the fourth fails on its Host. A loopback name passes even with a port that is not the
  // server's, as in localhost:1.
  for (const auto& c : cases) {
    auto ws = WsClient::connect(port, WsClient::Options{.host = c.host, .origin = c.origin});
    EXPECT_EQ(ws.has_value(), c.ok) << c.host << " " << c.origin;
  }
  auto r = apitest::get(port, "/v1/ws", "");
  // Any 4xx status will do; the exact one is not fixed here.
  EXPECT_GE(r.value().status, 400);
  EXPECT_LT(r.value().status, 500);
}

// The agent team's tmux route: a strict body, the shim's answer, and the
// statuses the shim reports to the agent.
TEST_F(ServerTest, TmuxRoute) {
  start();
  fs::path bin = root / "bin";
  fs::create_directories(bin);
  // A script that only sleeps takes the place of the agent, so the lead session keeps running
  // without the real program.
  std::ofstream(bin / "claude") << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // This has to come after start(), which sets both values itself. The script's folder stands
  // first in the path, so it is found before any installed claude.
  mgr->BaseEnv = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin", "LANG=C"};
  mgr->LoginPath = bin.string() + ":/usr/bin:/bin";

  auto r = call("POST", "/v1/sessions", msg({{"provider", "claude"}, {"cwd", root.string()}, {"teams", true}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string lead = r.json()["id"];
  r = call("POST", "/v1/sessions", msg({{"provider", "shell"}, {"cwd", root.string()}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string loner = r.json()["id"];

  // The lead's own pane is %0, and -P asks for the name of the new one, so the answer is %1 and a
  // line feed.
  r = call("POST", "/v1/sessions/" + lead + "/tmux", R"({"pane":"%0","argv":["split-window","-P"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"stdout\":\"%1\\n\"}\n");
  // Key names match regardless of case: on a route that refuses unknown keys, "PANE" still counts
  // as "pane".
  r = call("POST", "/v1/sessions/" + lead + "/tmux", R"({"PANE":"%0","argv":["set-option"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["stdout"], "");

  struct Bad {
    std::string id, body;
    int status;
    std::string code, message;
  } bad[] = {
      {lead, R"({"pane":"%0","argv":["list-panes"],"extra":1})", 400, "bad_request", "invalid JSON body: "},
      {lead, R"({"pane":"%0","argv":["list-panes",7]})", 400, "bad_request", "invalid JSON body: "},
      {lead, R"({"pane":"%0","argv":[]})", 400, "bad_request", "bad request: no tmux command"},
      {lead, R"({"pane":"%0"})", 400, "bad_request", "bad request: no tmux command"},
      {"0190000000000aaaaaaa", R"({"pane":"%0","argv":["list-panes"]})", 404, "not_found", "session not found"},
      {loner, R"({"pane":"%0","argv":["list-panes"]})", 400, "bad_request",
       "bad request: session " + loner + " runs no agent team"},
      // A command with a NUL is refused whole, never cut at the NUL.
      {lead, R"({"pane":"%0","argv":["respawn-pane","-t","%1","echo a\u0000b"]})", 400, "bad_request",
       "bad request: start /bin/sh: "},
  };
  // Messages are compared by their beginning only, since the decoder or the system adds its own
  // text after the prefix. A missing argv is treated like an empty one.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto rep = call("POST", "/v1/sessions/" + b.id + "/tmux", b.body);
    EXPECT_EQ(rep.status, b.status) << rep.body;
    EXPECT_EQ(rep.json()["error"]["code"], b.code);
    EXPECT_TRUE(std::string(rep.json()["error"]["message"]).starts_with(b.message)) << rep.body;
  }
  // The two are lead and loner: the split that made pane %1 added no session to the list either.
  EXPECT_EQ(mgr->List().size(), 2u) << "no teammate may start from a refused command";
}

// A chat message's text may be 32,768 bytes, and JSON may spell each byte
// in up to six: such a body was refused as too large before its text was
// read. The body is read and decoded, so the missing session answers.
TEST_F(ServerTest, ChatMessageBodyHoldsTheLongestTextEscaped) {
  start();
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto text = [](const std::string& escaped) { return R"({"text":")" + escaped + R"("})"; };
  // A body of exactly `size` bytes around a short text.
  auto padded = [](size_t size) {
    // The frame around the padding takes 19 + 2 bytes, so a body of 262,144 bytes holds 262,123
    // letters p.
    const std::string head = R"({"text":"x","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"32,768 line feeds", text(repeat("\\n", 32768)), 404, "not_found"},
      {"16,384 letters written as \\u00e9", text(repeat("\\u00e9", 16384)), 404, "not_found"},
      {"32,768 control bytes written in six", text(repeat("\\u0001", 32768)), 404, "not_found"},
      {"a body at the limit", padded(262144), 404, "not_found"},
      {"a body one byte over", padded(262145), 413, "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call("POST", "/v1/sessions/nope/messages", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], c.code) << r.body;
  }
}

TEST_F(ServerTest, UsageHistoryDefaultsAndRefusals) {
  start();
  constexpr int64_t kDay = 86'400'000;
  // Read once, so that the planted events and the queries count from the same moment.
  const int64_t now = base::now_ms();
  // Writes the event straight into the log's database, which allows a time in the past.
  auto hit = [&](const char* profile, int64_t ts) {
    kiv::testing::insert_event(log->DB(), "0000000000010000000a", profile, eventlog::kLimitHit, "{}", ts);
  };
  // One hit lies an hour back and the other eight days back, so the default window holds the first
  // and leaves out the second.
  hit("claude", now - 3600'000);
  hit("codex", now - 8 * kDay);
  // The keys of one bucket, in their order, plus its count.
  auto keys = [&](const apitest::HttpReply& r) {
    // A bucket becomes key and count in one string, such as "claude:1".
    std::vector<std::string> out;
    auto doc = base::ordered_json::parse(r.body, nullptr, false);
    for (const auto& b : doc["buckets"]) out.push_back(b["key"].get<std::string>() + ":" + b["limit_hits"].dump());
    return out;
  };

  auto week = call("GET", "/v1/usage/history");
  ASSERT_EQ(week.status, 200) << week.body;
  EXPECT_EQ(keys(week), std::vector<std::string>{"claude:1"});
  std::vector<std::string> order;
  auto doc = base::ordered_json::parse(week.body);
  for (auto it = doc["buckets"][0].begin(); it != doc["buckets"][0].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"start", "key", "input", "output", "messages", "limit_hits",
                                             "failovers", "source"}));

  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"?to=" + std::to_string(now - 8 * kDay + 1), {"codex:1"}},  // to alone moves the window
      {"?from=&to=&bucket=&by=", {"claude:1"}},
      {"?bucket=week", {"claude:1"}},
      {"?from=" + std::to_string(now - 9 * kDay) + "&by=model", {":1", ":1"}},
      {"?from=%2B0", {"codex:1", "claude:1"}},
      {"?from=-9223372036854775808&to=9223372036854775807", {"codex:1", "claude:1"}},
      {"?to=-9223372036854775808", {}},
      {"?from=0&to=0", {}},
  };
  // An empty parameter counts as absent. The hits carry no model, so by=model gives an empty key,
  // once for each of the two days. %2B0 is "+0", a signed number that is accepted. Both ends of
  // the int64 range are valid: for the lowest "to", a start some days earlier would not fit the
  // type, yet the answer is an empty list. Equal ends are allowed too.
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/usage/history" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(keys(r), c.want) << c.query;
  }
  EXPECT_EQ(call("GET", "/v1/usage/history?from=0&to=0").body, "{\"buckets\":[]}\n");

  struct Bad {
    std::string query, message;
  } bad[] = {
      {"?from=abc", "from and to are unix milliseconds"},
      {"?from=1.5", "from and to are unix milliseconds"},
      {"?to=1e3", "from and to are unix milliseconds"},
      {"?to=9223372036854775808", "from and to are unix milliseconds"},
      {"?from=abc&bucket=month", "from and to are unix milliseconds"},
      {"?bucket=month&by=session", "bad request: bucket must be day or week"},
      {"?bucket=Day", "bad request: bucket must be day or week"},
      {"?by=session&from=2&to=1", "bad request: by must be profile, project or model"},
      {"?from=2&to=1", "bad request: from is after to"},
  };
  // Rows with two mistakes fix the order of the checks: numbers first, then bucket, then by, and
  // last whether from is after to. 9223372036854775808 is one more than an int64 holds, and "Day"
  // fails because case counts.
  for (const auto& b : bad) {
    auto r = call("GET", "/v1/usage/history" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.json()["error"]["code"], "bad_request") << b.query;
    EXPECT_EQ(r.json()["error"]["message"], b.message) << b.query;
  }
}

}  // namespace
}  // namespace kiv::api::testing_api
