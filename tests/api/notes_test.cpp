// The note, trash, tag and search routes and their broadcasts, on a real
// vault in a temporary folder.
#include "server_fixture.h"

namespace kiv::api::testing_api {
namespace {

std::string put_body(const std::string& content, const std::string& base) {
  return base::dump(base::json{{"content", content}, {"base_etag", base}});
}

TEST_F(ServerTest, NoteRoundTripWithBroadcasts) {
  start();
  auto w = joined("w");
  ASSERT_TRUE(w);

  auto r = call("PUT", "/v1/note?path=a.md", put_body("# A\nsee [[b]] #tag1\n", ""));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string etag = r.json()["etag"];
  EXPECT_EQ(r.json()["path"], "a.md");
  EXPECT_EQ(r.json()["content"], "# A\nsee [[b]] #tag1\n");
  auto n = w->read_json();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (base::json{{"t", "note"}, {"path", "a.md"}, {"etag", etag}, {"change", "saved"}}));

  // Unchanged content is not written and not broadcast: the next message
  // is about the next change.
  r = call("PUT", "/v1/note?path=a.md", put_body("# A\nsee [[b]] #tag1\n", etag));
  EXPECT_EQ(r.status, 200);
  r = call("PUT", "/v1/note?path=b.md", put_body("# B\n", ""));
  ASSERT_EQ(r.status, 200);
  n = w->read_json();
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["path"], "b.md");

  struct Conflict {
    std::string target, body;
    int status;
    std::string code;
  } conflicts[] = {
      {"/v1/note?path=a.md", put_body("x", ""), 409, "conflict"},             // exists
      {"/v1/note?path=a.md", put_body("x", "0000"), 409, "conflict"},         // changed
      {"/v1/note?path=gone.md", put_body("x", etag), 409, "conflict"},        // deleted
      {"/v1/note?path=../x.md", put_body("x", ""), 400, "bad_request"},       // outside
      {"/v1/note?path=.hidden.md", put_body("x", ""), 400, "bad_request"},
      {"/v1/note?path=a.txt", put_body("x", ""), 400, "bad_request"},
      {"/v1/note", put_body("x", ""), 400, "bad_request"},
      {"/v1/note?path=c.md", R"({"content":5})", 400, "bad_request"},
  };
  for (const auto& c : conflicts) {
    r = call("PUT", c.target, c.body);
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"]["code"], c.code);
  }

  r = call("GET", "/v1/note?path=a.md");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["links"][0]["target"], "b");
  EXPECT_EQ(r.json()["links"][0]["resolved"], true);
  r = call("GET", "/v1/note?path=b.md");
  EXPECT_EQ(r.json()["backlinks"][0]["path"], "a.md");
  EXPECT_EQ(call("GET", "/v1/note?path=none.md").status, 404);
  EXPECT_EQ(call("GET", "/v1/note").status, 400);

  r = call("GET", "/v1/notes");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["notes"].size(), 2u);
  EXPECT_EQ(r.json()["folders"], base::json::array());
  EXPECT_EQ(call("GET", "/v1/tags").json()["tags"][0], (base::json{{"tag", "tag1"}, {"count", 1}}));
  r = call("GET", "/v1/notes/graph");
  EXPECT_EQ(r.json()["edges"], (base::json::array({{{"from", "a.md"}, {"to", "b.md"}}})));
  EXPECT_EQ(call("GET", "/v1/notes/titles?q=b").json()["titles"][0]["path"], "b.md");

  r = call("POST", "/v1/note/move", R"({"from":"b.md","to":"dir/c.md"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], "dir/c.md");
  std::vector<base::json> skipped;
  auto moved = w->read_until("note", &skipped);
  while (moved && (*moved)["change"] != "moved") moved = w->read_until("note", &skipped);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["path"], "dir/c.md");
  EXPECT_EQ((*moved)["from"], "b.md");
  EXPECT_EQ(call("POST", "/v1/note/move", R"({"from":"a.md","to":"dir/c.md"})").status, 409);
  EXPECT_EQ(call("POST", "/v1/note/move", R"({"from":"a.md","to":"x.md","extra":1})").status, 400);
  EXPECT_EQ(call("POST", "/v1/note/move", R"({"from":"nope.md","to":"x.md"})").status, 404);
}

TEST_F(ServerTest, DeleteTrashRestore) {
  start();
  ASSERT_EQ(call("PUT", "/v1/note?path=a.md", put_body("a\n", "")).status, 200);
  ASSERT_EQ(call("PUT", "/v1/note?path=b.md", put_body("b\n", "")).status, 200);
  auto w = joined("w");
  ASSERT_TRUE(w);

  auto r = call("GET", "/v1/notes/trash");
  EXPECT_EQ(r.body, "{\"items\":[]}\n");

  // Only "1" deletes for good; anything else moves into the trash.
  EXPECT_EQ(call("DELETE", "/v1/note?path=a.md&forever=true").status, 204);
  auto n = w->read_json();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (base::json{{"t", "note"}, {"path", "a.md"}, {"etag", ""}, {"change", "deleted"}}));
  EXPECT_EQ(call("DELETE", "/v1/note?path=b.md&forever=1").status, 204);
  n = w->read_json();
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["change"], "deleted");
  EXPECT_EQ(call("DELETE", "/v1/note?path=b.md").status, 404);

  r = call("GET", "/v1/notes/trash");
  ASSERT_EQ(r.json()["items"].size(), 1u);
  std::string trashed = r.json()["items"][0]["path"];

  r = call("POST", "/v1/notes/trash/restore", base::dump(base::json{{"path", trashed}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], "a.md");
  EXPECT_EQ(r.json()["content"], "a\n");
  n = w->read_json();
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["change"], "saved");
  EXPECT_EQ(call("POST", "/v1/notes/trash/restore", base::dump(base::json{{"path", trashed}})).status, 404);

  EXPECT_EQ(call("DELETE", "/v1/note?path=a.md").status, 204);
  EXPECT_EQ(call("DELETE", "/v1/notes/trash?all=1").status, 204);
  EXPECT_EQ(call("GET", "/v1/notes/trash").json()["items"].size(), 0u);
  EXPECT_EQ(call("DELETE", "/v1/notes/trash?all=1").status, 204);  // already empty
}

TEST_F(ServerTest, SearchLimits) {
  start();
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(call("PUT", "/v1/note?path=n" + std::to_string(i) + ".md", put_body("zebra crossing\n", "")).status,
              200);
  struct Case {
    std::string query;
    size_t hits;
  } cases[] = {
      {"q=zebra", 50},        {"q=zebra&limit=500", 50}, {"q=zebra&limit=0", 50},
      {"q=zebra&limit=x", 50}, {"q=zebra&limit=-3", 50},  {"q=zebra&limit=55", 55},
      {"q=zebra&limit=200", 60}, {"q=", 0},              {"", 0},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/search?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json()["hits"].size(), c.hits) << c.query;
  }
}

// The cap is 10,485,760 bytes of note, and JSON writes each line feed in
// two bytes: the body limit must allow the cap in its escaped form, and the
// cap is checked on the decoded content.
TEST_F(ServerTest, NoteBodyLimit) {
  start();
  std::string line = std::string(79, 'x') + "\n";
  std::string content;
  while (content.size() + line.size() <= 10485760) content += line;
  content += std::string(10485760 - content.size(), 'y');
  // Ten megabytes through the whole save under the sanitizers: more time
  // than a request usually gets.
  auto big = apitest::request(port,
                              HttpReq{.method = "PUT",
                                      .target = "/v1/note?path=big.md",
                                      .body = put_body(content, ""),
                                      .headers = {{"Authorization", "Bearer " + kToken}}},
                              120s);
  ASSERT_TRUE(big) << big.error().message();
  auto r = *big;
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["content"].get<std::string>().size(), 10485760u);

  // One byte more is refused by the vault's cap (VaultNotes.SizeCap), and a
  // body past the route's limit before it is read (HttpTest.BodyLimits).
}

// A note of control characters is six times its size as JSON; the reply is
// built once, and its bytes are exactly what the JSON writer gives.
TEST_F(ServerTest, NoteReplyBytes) {
  start();
  std::string content = "<b>&amp;</b> \"quoted\" \\ tab\t caf\xc3\xa9 ";
  for (int c = 0; c < 32; ++c) content += static_cast<char>(c);
  ASSERT_EQ(call("PUT", "/v1/note?path=odd.md", put_body(content + " [[odd]]", "")).status, 200);
  auto n = vault->Note("odd.md");
  ASSERT_TRUE(n);
  auto r = call("GET", "/v1/note?path=odd.md");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, base::escape_html(base::dump(base::ordered_json(*n))) + "\n");
}

// A few bytes of '[' per level would build a tree of a hundred: the write
// route refuses nesting past the bound with its usual 400 before reading
// any value, and still reads a body nested as deep as the bound allows.
// A byte-order mark in front of the body changes neither.
TEST_F(ServerTest, NoteBodyNestingIsBounded) {
  start();
  auto nested = [](int levels) {
    return R"({"content":"x","base_etag":"","extra":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  const std::string mark = "\xEF\xBB\xBF";
  EXPECT_EQ(call("PUT", "/v1/note?path=ok.md", nested(64)).status, 200);
  EXPECT_EQ(call("PUT", "/v1/note?path=marked.md", mark + nested(64)).status, 200);
  for (const std::string& body :
       {nested(65), std::string(1 << 20, '['), mark + nested(65), mark + std::string(1 << 20, '[')}) {
    auto r = call("PUT", "/v1/note?path=deep.md", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"]["code"], "bad_request");
    std::string msg = r.json()["error"]["message"];
    EXPECT_TRUE(msg.starts_with("invalid JSON body: parse error at line 1, column ")) << msg;
    EXPECT_TRUE(msg.ends_with(": nesting deeper than 64 levels")) << msg;
  }
  EXPECT_EQ(call("GET", "/v1/note?path=deep.md").status, 404);
}

// A note larger than the slices its reply is written in, of text that
// escapes to several times its size: the reply is the JSON writer's bytes.
TEST_F(ServerTest, LargeNoteReplyInPieces) {
  start();
  std::string content;
  for (int i = 0; i < 40000; ++i) content += "\x01<caf\xc3\xa9 \xe2\x82\xac\n";
  ASSERT_EQ(call("PUT", "/v1/note?path=big.md", put_body(content, "")).status, 200);
  auto n = vault->Note("big.md");
  ASSERT_TRUE(n);
  std::string want = base::escape_html(base::dump(base::ordered_json(*n))) + "\n";
  auto r = call("GET", "/v1/note?path=big.md");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
  EXPECT_TRUE(r.body == want);
  auto head = call("HEAD", "/v1/note?path=big.md");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head.body, "");
}

// Bad queries are the client's: 400 with the reason; a signed limit reads
// as the number it spells.
TEST_F(ServerTest, SearchInputErrors) {
  start();
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(call("PUT", "/v1/note?path=n" + std::to_string(i) + ".md", put_body("zebra\n", "")).status, 200);
  EXPECT_EQ(call("GET", "/v1/search?q=zebra&limit=%2B5").json()["hits"].size(), 5u);
  std::string many;
  for (int i = 0; i < 70; ++i) many += "tag:t" + std::to_string(i) + "+";
  for (const std::string& q : {std::string("zeb%00ra"), many}) {
    auto r = call("GET", "/v1/search?q=" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.json()["error"]["code"], "bad_request");
    EXPECT_TRUE(r.json()["error"]["message"].get<std::string>().starts_with("bad query: "));
  }
  auto r = call("PUT", "/v1/note?path=" + std::string(300, 'n') + ".md", put_body("x", ""));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["code"], "bad_request");
}

}  // namespace
}  // namespace kiv::api::testing_api
