// The board's routes over HTTP, with the broadcasts their changes send.
#include "server_fixture.h"

namespace kiv::api::testing_api {
namespace {

class BoardRoutes : public ServerTest {};

TEST_F(BoardRoutes, EveryRouteChecksTheTokenBeforeTheBody) {
  start();
  // Over the body limit, yet the missing token is what the answer says.
  std::string big(2 << 20, 'x');
  // The body of 2 MiB is twice the limit, and the ids "a" and "t" were not created. A 401 instead
  // of 413 or 404 shows that the token is checked ahead of both.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/board"},
           {"POST", "/v1/board/agents"},
           {"PUT", "/v1/board/agents/a"},
           {"DELETE", "/v1/board/agents/a"},
           {"PUT", "/v1/board/projects"},
           {"POST", "/v1/board/tickets"},
           {"GET", "/v1/board/tickets/t"},
           {"PATCH", "/v1/board/tickets/t"},
           {"DELETE", "/v1/board/tickets/t"},
           {"POST", "/v1/board/tickets/t/comments"},
           {"GET", "/v1/board/models?profile=claude"},
       }) {
    // The empty last argument is the token left out. GET and DELETE are sent without a body.
    auto r = apitest::send(port, method, target, method == "GET" || method == "DELETE" ? "" : big, "");
    ASSERT_TRUE(r) << target << ": " << r.error().message();
    EXPECT_EQ(r->status, 401) << method << " " << target;
    EXPECT_EQ(r->json()["error"]["code"], "unauthorized");
  }
}

TEST_F(BoardRoutes, BodiesAreLimitedToOneMebibyteAndReadLeniently) {
  start();
  std::string pad(1 << 20, ' ');
  std::string body = R"({"title":"t"})";
  // The JSON is 13 bytes, padded with 1,048,576 - 13 spaces to exactly 1 MiB. The next request
  // keeps one space more and so is 1,048,577 bytes long. Trailing blanks are valid JSON, so size
  // alone decides between the two.
  auto at_limit = call("POST", "/v1/board/tickets", body + pad.substr(body.size()));
  EXPECT_EQ(at_limit.status, 201) << at_limit.body;
  auto over = call("POST", "/v1/board/tickets", body + pad.substr(body.size() - 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["error"]["code"], "too_large");

  // A key in other letter case still fills its field, and an unknown key is ignored.
  auto unknown = call("POST", "/v1/board/agents", R"({"NAME":"Ada","profile":"claude","foo":1})");
  ASSERT_EQ(unknown.status, 201) << unknown.body;
  EXPECT_EQ(unknown.json()["name"], "Ada");

  // Leniency ends at the value's type: a number for a title is refused. The check compares just
  // the start of the message, since the rest is the parser's own wording.
  auto wrong = call("POST", "/v1/board/tickets", R"({"title":5})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["error"]["message"].get<std::string>().rfind("invalid JSON body: ", 0), 0u);
  // The number is 2^64 - 1, too large for a signed 64-bit integer. It must be refused, not wrapped
  // to a negative value.
  auto huge = call("PUT", "/v1/board/agents/x", R"({"max_parallel":18446744073709551615})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(call("GET", "/v1/board/tickets/..%2fx").status, 404);
}

TEST_F(BoardRoutes, ChangesAnswerAndBroadcast) {
  start();
  auto ws = joined("watcher");
  ASSERT_TRUE(ws);
  // Reads on to the next "board" message, so it is called once after each change that should send
  // one. The message holds nothing but its type: a client learns that something changed and has to
  // fetch the board again.
  auto expect_board = [&](const std::string& what) {
    auto m = ws->read_until("board");
    ASSERT_TRUE(m) << what << ": " << m.error().message();
    EXPECT_EQ(base::dump(*m), R"({"t":"board"})") << what;
  };

  auto agent = call("POST", "/v1/board/agents", R"({"name":"Ada","profile":"shell"})");
  ASSERT_EQ(agent.status, 201) << agent.body;
  expect_board("create agent");
  // A new agent comes with a chat, whose id is used further down as a ticket id for comments and
  // for reading the thread.
  std::string id = agent.json()["id"], chat = agent.json()["chat"];
  auto keys = agent.json();
  std::vector<std::string> order;
  // The order of the keys is part of what is tested, so the body is parsed again into a type that
  // keeps it.
  auto ordered = base::ordered_json::parse(agent.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "name", "profile", "model", "permission", "job", "avatar",
                                             "instructions", "memory", "skills", "mcp", "folder", "max_parallel",
                                             "chat", "created_at", "home", "updated_at"}));
  // An agent without skills has an empty array, not null.
  EXPECT_EQ(keys["skills"], base::json::array());

  auto upd = call("PUT", "/v1/board/agents/" + id, R"({"name":"Ada L","profile":"shell"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.json()["updated_at"], 1);
  expect_board("update agent");

  auto projects = call("PUT", "/v1/board/projects", R"({"projects":[{"name":"p","folder":"/p"}]})");
  ASSERT_EQ(projects.status, 200);
  EXPECT_EQ(projects.json(), base::json::parse(R"({"projects":[{"name":"p","folder":"/p"}]})"));
  expect_board("projects");

  auto t = call("POST", "/v1/board/tickets", R"({"title":"T","project":"p"})");
  ASSERT_EQ(t.status, 201);
  expect_board("create ticket");
  std::string tid = t.json()["id"];
  // A null field in a patch means "leave as it is": the title stays "T" while the status changes.
  auto patch = call("PATCH", "/v1/board/tickets/" + tid, R"({"status":"todo","title":null})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.json()["title"], "T");
  EXPECT_EQ(patch.json()["status"], "todo");
  expect_board("patch");

  // A chat is read through its thread.
  auto said = call("POST", "/v1/board/tickets/" + chat + "/comments", R"({"body":"hi"})");
  ASSERT_EQ(said.status, 201) << said.body;
  EXPECT_EQ(said.json()["parent"], "");
  EXPECT_EQ(said.json()["steps"], base::json::array());
  expect_board("comment");
  auto th = call("GET", "/v1/board/tickets/" + chat);
  ASSERT_EQ(th.status, 200);
  EXPECT_EQ(th.json()["title"], "Chat");
  // The message asks the agent to run: what became of that run follows it.
  ASSERT_GE(th.json()["thread"].size(), 1u);
  EXPECT_EQ(th.json()["thread"][0]["body"], "hi");

  auto board = call("GET", "/v1/board");
  ASSERT_EQ(board.status, 200);
  // One ticket is listed although the agent's chat exists too: the chat is left out of the board's
  // tickets.
  EXPECT_EQ(board.json()["tickets"].size(), 1u);
  EXPECT_EQ(board.json()["agents"].size(), 1u);

  auto del = call("DELETE", "/v1/board/tickets/" + tid);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  expect_board("delete ticket");
  // A second delete of the same ticket is an error, not a silent success.
  auto again = call("DELETE", "/v1/board/tickets/" + tid);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"]["message"], "not found: ticket \"" + tid + "\"");

  // Both faults are reported in one reply, one per line, instead of stopping at the first.
  auto bad = call("POST", "/v1/board/agents", R"({"name":"","profile":"shell","folder":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"]["message"],
            "bad request: name is required\nbad request: folder must be an absolute path or empty");

  auto gone = call("DELETE", "/v1/board/agents/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  expect_board("delete agent");
}

TEST_F(BoardRoutes, AnUnreadableMemoryStillShowsTheBoard) {
  start();
  auto agent = call("POST", "/v1/board/agents", R"({"name":"Ada","profile":"shell"})");
  ASSERT_EQ(agent.status, 201);
  fs::path mem = data / "agents" / agent.json()["id"].get<std::string>() / "memory.md";
  fs::remove(mem);
  // A directory in the file's place makes reading fail for whatever user runs the tests; removed
  // permissions would not stop root.
  fs::create_directory(mem);
  auto board = call("GET", "/v1/board");
  EXPECT_EQ(board.status, 200) << board.body;
  // The agent is still listed, with an empty memory, and the request as a whole succeeds.
  EXPECT_EQ(board.json()["agents"][0]["memory"], "");
}

TEST_F(BoardRoutes, SyncSinceMustBeANumber) {
  start();
  // In a query "+" decodes to a blank, so "+5" is refused just as "%205" is, while "%2B5" arrives
  // as "+5" and is a number. 9223372036854775808 is one more than the largest signed 64-bit value.
  struct Case {
    std::string since;
    int status;
  } cases[] = {{"", 200},        {"-5", 200},       {"%2B5", 200},  {"0", 200},
               {"abc", 400},     {"1.5", 400},      {"0x10", 400}, {"%205", 400},
               {"9223372036854775808", 400}, {"+5", 400}, {"%2B-5", 400}, {"5abc", 400}};
  for (const auto& c : cases) {
    // The empty case leaves the parameter out altogether; a since that is present but empty is
    // tried after the loop.
    auto r = call("GET", "/v1/board/sync" + (c.since.empty() ? "" : "?since=" + c.since));
    EXPECT_EQ(r.status, c.status) << c.since;
    if (c.status == 400) {
      EXPECT_EQ(r.json()["error"]["message"], "since must be a number") << c.since;
    }
  }
  auto all = call("GET", "/v1/board/sync?since=&since=7");
  ASSERT_EQ(all.status, 200);
  std::vector<std::string> order;
  auto doc = base::ordered_json::parse(all.body);
  for (auto it = doc.begin(); it != doc.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"rev", "agents", "projects", "tickets", "comments", "gone"}));
}

TEST_F(BoardRoutes, SyncImportTakesItsOwnDocumentAsUnchanged) {
  start();
  ASSERT_EQ(call("POST", "/v1/board/agents", R"({"name":"Ada","profile":"shell"})").status, 201);
  ASSERT_EQ(call("POST", "/v1/board/tickets", R"({"title":"T"})").status, 201);
  auto doc = call("GET", "/v1/board/sync");
  ASSERT_EQ(doc.status, 200);
  // An agent's home is the name of the host it was created on, the same one that the health route
  // reports.
  EXPECT_EQ(doc.json()["agents"][0]["home"], call("GET", "/v1/health").json()["host"]);
  // Importing what was just exported must be recognised as no change, so that hosts exchanging
  // documents can settle.
  auto back = call("POST", "/v1/board/sync", doc.body);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, "{\"changed\":false}\n");

  auto unauth = apitest::send(port, "POST", "/v1/board/sync", doc.body, "");
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  // An object where the list of tickets belongs is refused.
  auto wrong = call("POST", "/v1/board/sync", R"({"tickets":{}})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["error"]["message"].get<std::string>().rfind("invalid JSON body: ", 0), 0u);
  std::string big(64 << 20, ' ');
  // 2 bytes of JSON and 67,108,863 blanks make 64 MiB plus one byte. This route's limit is far
  // above the 1 MiB of the ticket route.
  auto over = call("POST", "/v1/board/sync", "{}" + big.substr(1));
  EXPECT_EQ(over.status, 413);
}

TEST_F(BoardRoutes, ModelsAreReadAgainOnlyForRefreshOne) {
  // Shared with the lambda below, which may outlive this function's locals, and atomic because the
  // server's threads read it while the test sets it.
  auto clock = std::make_shared<std::atomic<int64_t>>(1000);
  // The clock is replaced before the server listens, so no request can see the real time.
  before_listen = [&](Server&) { mgr->WallClock = [clock] { return clock->load(); }; };
  start();
  auto first = call("GET", "/v1/board/models?profile=claude&profile=codex");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body.substr(0, first.body.find("[")), "{\"models\":");
  EXPECT_EQ(first.json()["models"].size(), 4u);
  EXPECT_EQ(first.json()["models"][0], base::json::parse(R"({"id":"fable","name":"Fable","group":"Latest"})"));
  EXPECT_EQ(first.json()["read_at"], 1000);

  // With the clock moved on, read_at tells a kept list (1000) from one read again (2000).
  clock->store(2000);
  struct Case {
    const char* query;
    // Nothing but the exact value "1" refreshes, and of two values the first counts. The case that
    // does refresh has to stay last, since it moves read_at to 2000 for whatever follows.
    int64_t read_at;
  } cases[] = {{"&refresh=true", 1000}, {"&refresh=0", 1000}, {"&refresh=", 1000},
               {"&refresh=true&refresh=1", 1000}, {"&refresh=1", 2000}};
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/v1/board/models?profile=claude") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json()["read_at"], c.read_at) << c.query;
  }

  // An unknown profile, a missing one and an empty one get the same answer.
  for (const char* query : {"?profile=nobody", "", "?profile="}) {
    auto r = call("GET", std::string("/v1/board/models") + query);
    EXPECT_EQ(r.status, 404) << query;
    EXPECT_EQ(r.json()["error"]["code"], "not_found") << query;
  }
}

}  // namespace
}  // namespace kiv::api::testing_api
