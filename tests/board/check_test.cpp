/*
 * Feeds tables of values to the board's validators and compares each refusal with its full text,
 * so a changed word in a message shows up here. The field, agent and MCP checks are plain
 * functions that need no daemon. The profile and permission checks go through a Daemon's board,
 * because they depend on which profiles exist. A wanted text of "" stands for success in the
 * tables, and the helper message gives a status the same form.
 */
#include <gtest/gtest.h>

#include <functional>

#include "board/check.h"
#include "tests/board/board_fixture.h"

namespace kiv::board {
namespace {

// The limit on names counts characters, not bytes: 200 copies of a four-byte emoji make 800 bytes
// and still pass.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Success becomes "", so one comparison covers both outcomes and error() is not called on a status
// that has none.
std::string message(const base::Status& st) { return st ? "" : st.error().message(); }

// Every check's verdict on a value; "" means it passes.
TEST(BoardCheck, FieldChecks) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  const std::string avatarMsg =
      "bad request: avatar is empty, an emoji or a data:image/png, jpeg or webp base64 URL of at most 64 KB";
  // Each check is stored as a closure, which lets functions with different parameters share one
  // table. They run in the loop below, while png, captured by reference, is still alive.
  struct Case {
    std::string name;
    std::function<base::Status()> check;
    std::string want;
  } cases[] = {
      {"200 emoji", [] { return checkShort("name", repeat("\xF0\x9F\x98\x80", 200), true); }, ""},
      {"201 emoji", [] { return checkShort("name", repeat("\xF0\x9F\x98\x80", 201), true); },
       "bad request: name is longer than 200 characters"},
      // An invalid byte counts as one character, never zero.
      {"201 invalid bytes", [] { return checkShort("name", repeat("\xFF", 201), false); },
       "bad request: name is longer than 200 characters"},
      {"blank required", [] { return checkShort("name", "  \t", true); }, "bad request: name is required"},
      {"65536 bytes", [] { return checkLong("instructions", std::string(65536, 'x')); }, ""},
      {"65537 bytes", [] { return checkLong("instructions", std::string(65537, 'x')); },
       "bad request: instructions is larger than 64 KB"},
      {"relative folder", [] { return checkFolder("folder", "tmp"); },
       "bad request: folder must be an absolute path or empty"},
      {"empty folder", [] { return checkFolder("folder", ""); }, ""},
      {"absolute folder", [] { return checkFolder("folder", "/tmp"); }, ""},
      {"status", [] { return checkStatus("doing"); },
       "bad request: status must be one of backlog, todo, in_progress, review, done"},
      {"empty avatar", [] { return checkAvatar(""); }, ""},
      {"two-code-point emoji", [] { return checkAvatar("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"); }, ""},
      {"17 bytes", [] { return checkAvatar(std::string(17, 'a')); }, avatarMsg},
      {"tab", [] { return checkAvatar("a\tb"); }, avatarMsg},
      {"C1 control", [] { return checkAvatar("a\xC2\x85"); }, avatarMsg},
      {"short data:", [] { return checkAvatar("data:x"); }, avatarMsg},
      {"png", [&] { return checkAvatar(png); }, ""},
      {"broken base64", [] { return checkAvatar("data:image/png;base64,iVBOR$"); }, avatarMsg},
      {"data URL of 65537 bytes",
       [] {
         // The prefix is 23 bytes, so 65514 letters follow and the whole text is 65537 bytes, one
         // over 64 KB.
         std::string u = "data:image/jpeg;base64,";
         return checkAvatar(u + std::string(65537 - u.size(), 'A'));
       },
       avatarMsg},
      {"http url", [] { return ticketFields("t", "", "todo", "", "", "http://x"); },
       "bad request: url must be https or empty"},
      {"comment kind", [] { return checkComment(Comment{.author = "you", .kind = "note"}); },
       "bad request: a comment's kind, parent, session, seconds or steps are not valid"},
      {"comment parent", [] { return checkComment(Comment{.author = "you", .parent = "a b"}); },
       "bad request: a comment's kind, parent, session, seconds or steps are not valid"},
      {"comment seconds", [] { return checkComment(Comment{.author = "you", .seconds = -1}); },
       "bad request: a comment's kind, parent, session, seconds or steps are not valid"},
      {"21 steps",
       [] { return checkComment(Comment{.author = "you", .steps = std::vector<std::string>(21, "s")}); },
       "bad request: a comment's kind, parent, session, seconds or steps are not valid"},
      {"long step", [] { return checkComment(Comment{.author = "you", .steps = {std::string(201, 's')}}); },
       "bad request: a step is longer than 200 characters"},
  };
  for (const auto& c : cases) {
    auto st = c.check();
    if (c.want.empty()) EXPECT_TRUE(st) << c.name << ": " << message(st);
    else {
      // ASSERT leaves the test if the check passed, because the next two lines read an error that
      // would not exist.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
      EXPECT_TRUE(st.error().is(ErrBadRequest)) << c.name;
    }
  }
}

// Three bad fields give one error with a line for each, in the order name, folder, max_parallel.
// The check does not stop at the first, and the joined error keeps its kind.
TEST(BoardCheck, AgentFailuresAreJoinedInOrder) {
  Agent a;
  a.name = "";
  a.folder = "rel";
  a.max_parallel = 11;
  auto st = checkAgentFields(a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrBadRequest));
  EXPECT_EQ(st.error().message(),
            "bad request: name is required\n"
            "bad request: folder must be an absolute path or empty\n"
            "bad request: max_parallel is 1-10");

  // Of three skills two share a name. The message names "plan" once and leaves out the valid "ok".
  Agent dup;
  dup.name = "x";
  dup.skills = {{.name = "plan"}, {.name = "plan"}, {.name = "ok"}};
  EXPECT_EQ(message(checkAgentFields(dup)),
            "bad request: skill names are unique, 1-64 letters, digits, - or _: \"plan\"");

  // An agent that sets no limit of its own has room for 3 runs after the check.
  Agent dflt;
  dflt.name = "x";
  ASSERT_TRUE(checkAgentFields(dflt));
  EXPECT_EQ(dflt.max_parallel, 3);
}

// There are two refusals. The shape message covers text that is no such object, keys it does not
// know and values of the wrong type. The server message covers an entry that could be read but has
// a bad name, a bad url or a mix of the two forms: even an empty args list beside a url is
// refused.
TEST(BoardCheck, MCPText) {
  const std::string shape =
      "bad request: mcp must be empty or {\"mcpServers\": {name: {command, args?, env?} | {url}}}";
  auto server = [](std::string name) {
    return "bad request: mcp server \"" + name +
           "\": a name of letters, digits, - or _ with either a command or an http(s) url";
  };
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {R"({"mcpServers":{"docs":{"url":"https://x"}}})", ""},
      {R"({"MCPSERVERS":{"k":{"command":"kivd","args":["mcp"],"env":{"A":"1"}}}} ]trailing)", ""},
      {R"({"mcpServers":{"docs":{"url":"https://x","args":[]}}})", server("docs")},
      {R"({"mcpServers":{"b":{"command":"c","url":"https://x"}}})", server("b")},
      {R"({"mcpServers":{"t":{"type":"stdio","command":"c"}}})", server("t")},
      {R"({"mcpServers":{"a b":{"command":"c"}}})", server("a b")},
      {R"({"mcpServers":{"f":{"url":"ftp://x"}}})", server("f")},
      // Bad entries are met in name order, so the message is always the same.
      {R"({"mcpServers":{"z":{"url":"x"},"a":{"url":"y"}}})", server("a")},
      {"{}", shape},
      {R"({"mcpServers":null})", shape},
      {R"({"mcpServers":{},"other":1})", shape},
      {R"({"mcpServers":{"a":{"command":"c","cwd":"/"}}})", shape},
      {R"({"mcpServers":{"a":{"command":5}}})", shape},
      {R"({"mcpServers":{}} x)", shape},
      {"[1]", shape},
  };
  for (const auto& c : cases) {
    auto r = parseMCP(c.text);
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a parsed result.
    if (c.want.empty()) EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    }
  }
  // An empty server map is valid and gives an empty result, unlike null or a missing key, which
  // the table refuses.
  EXPECT_TRUE(parseMCP(R"({"mcpServers":{}})")->empty());
}

using testing_board::Daemon;

// The agent is otherwise valid, so each message stands alone instead of being joined with others.
TEST(BoardCheck, ProfileAndPermissionComeAlone) {
  Daemon d;
  Agent a;
  a.name = "x";
  a.profile = "nobody";
  EXPECT_EQ(message(d.board->checkAgent(a)), "bad request: profile \"nobody\" does not exist");
  // With a known profile the permission is judged next, against the modes of that profile's
  // provider: codex refuses "edits" and accepts "plan".
  a.profile = "codex";
  a.permission = "edits";
  EXPECT_EQ(message(d.board->checkAgent(a)), "bad request: permission: codex's CLI has no mode \"edits\"");
  a.permission = "plan";
  EXPECT_TRUE(d.board->checkAgent(a));
}

}  // namespace
}  // namespace kiv::board
