// Reading the agents' JSON output lines, step summaries, the bounded line
// reader and terminal text.
#include <gtest/gtest.h>

#include <cstring>

#include "base/json.h"
#include "base/utf8.h"
#include "provider/output.h"

namespace kiv::provider {
namespace {

// Turns the whole window list into one JSON string, so a case can state count, order, values and
// number form in a single comparison. The ordered type keeps keys in insertion order, which the
// expected strings depend on, and starting from array() makes an empty list read "[]" rather than
// null.
std::string windows(const ParsedLine& p) {
  base::ordered_json j = base::ordered_json::array();
  for (auto& w : p.Windows) j.push_back(w);
  return base::dump(j);
}

// One agent line and everything expected from reading it. The defaults describe a record with
// nothing in it, so a case lists fields only up to the last one that matters. A new field belongs
// at the end with a default, because the cases are filled by position.
struct ParseCase {
  const char* name;
  const char* provider;
  std::string line;
  bool ok = true;
  const char* role = "";
  const char* kind = "";
  std::string text = "";
  bool error = false;
  const char* thread = "";
  std::string tokens = "";   // "in/out" or empty for none
  // Compared as exact text: used_pct has to print as a float (42.0) and resets_at as an integer.
  std::string wins = "[]";
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Reads) {
  const auto& c = GetParam();
  auto [p, ok] = Parse(c.provider, c.line);
  // The fields below are checked for refused lines too. A case that stops at false therefore also
  // demands that the returned record is still empty.
  ASSERT_EQ(ok, c.ok);
  EXPECT_EQ(p.Role, c.role);
  EXPECT_EQ(p.Kind, c.kind);
  EXPECT_EQ(p.Text, c.text);
  EXPECT_EQ(p.IsError, c.error);
  EXPECT_EQ(p.Thread, c.thread);
  // An absent count becomes the empty string, which keeps it distinct from a reported count of
  // zero, "0/0".
  EXPECT_EQ(p.Tokens ? std::to_string(p.Tokens->Input) + "/" + std::to_string(p.Tokens->Output) : "", c.tokens);
  if (p.Tokens) {
    EXPECT_EQ(p.Tokens->Source, "reported");
  }
  EXPECT_EQ(windows(p), c.wins);
}

// Keys match whatever their case ("TYPE", "Message"), and a value of the wrong type is passed over
// while good ones beside it still count. Utilization becomes a percentage, 0.42 to 42.0. A
// resetsAt of 1 is taken as seconds and gives 1000, while 1773162000000 is already in milliseconds
// and stays. With unifiedWindows the outer utilization is not listed, five_hour comes before
// seven_day_opus despite the input order, and an empty window yields nothing. For antigravity the
// error text replaces the response only when the status is a failure; with SUCCESS it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(
        ParseCase{"Empty", "claude", "   ", false},
        ParseCase{"PlainText", "claude", "Thinking...", false},
        ParseCase{"CutOff", "claude", R"({"type":"assistant")", false},
        ParseCase{"InvalidUtf8", "claude", "{\"type\":\"x\xff\"}", false},
        ParseCase{"ShellKnowsNothing", "shell", R"({"type":"assistant"})", true, "system", "unknown"},
        ParseCase{"ClaudeAssistantBlocks", "claude",
                  R"({"type":"assistant","session_id":"s-1","message":{"content":[{"type":"text","text":"Hi"},{"type":"thinking","thinking":"hm"},{"type":"tool_use","name":"Bash"},{"type":"tool_use"}]}})",
                  true, "assistant", "assistant", "Hi\ntool: Bash\ntool: ", false, "s-1"},
        ParseCase{"ClaudeUserString", "claude", R"({"TYPE":"user","Message":{"content":"do it"}})", true, "user", "user",
                  "do it"},
        ParseCase{"ClaudeInit", "claude", R"({"type":"system","subtype":"init","session_id":"abc"})", true, "system",
                  "system/init", "", false, "abc"},
        ParseCase{"ClaudeResult", "claude",
                  R"({"type":"result","subtype":"success","result":"done","is_error":false,"usage":{"input_tokens":12,"output_tokens":34}})",
                  true, "system", "result/success", "done", false, "", "12/34"},
        ParseCase{"ClaudeResultError", "claude", R"({"type":"result","result":"bad","is_error":true})", true, "system",
                  "result", "bad", true},
        ParseCase{"ClaudeWrongTypesBesideGood", "claude",
                  R"({"type":"result","result":7,"is_error":"yes","session_id":"t","usage":[1]})", true, "system",
                  "result", "", false, "t"},
        ParseCase{"ClaudeRateLimitSingle", "claude",
                  R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","utilization":0.42,"rateLimitType":"five_hour","resetsAt":1}})",
                  true, "system", "rate_limit_event", "allowed", false, "", "",
                  R"([{"name":"5h","used_pct":42.0,"resets_at":1000,"source":"reported"}])"},
        ParseCase{"ClaudeRateLimitUnified", "claude",
                  R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","utilization":0.9,"unifiedWindows":{"seven_day_opus":{"utilization":0.5,"resetsAt":0},"five_hour":{"utilization":1,"resetsAt":1773162000000},"other":{}}}})",
                  true, "system", "rate_limit_event", "rejected", true, "", "",
                  R"([{"name":"5h","used_pct":100.0,"resets_at":1773162000000,"source":"reported"},{"name":"7d_opus","used_pct":50.0,"resets_at":0,"source":"reported"}])"},
        ParseCase{"ClaudeRateLimitNoInfo", "claude", R"({"type":"rate_limit_event","session_id":"q"})", true, "system",
                  "rate_limit_event", "", false, "q"},
        ParseCase{"ClaudeRateLimitNoType", "claude",
                  R"({"type":"rate_limit_event","rate_limit_info":{"utilization":0.1}})", true, "system",
                  "rate_limit_event", "", false, "", "",
                  R"([{"name":"current","used_pct":10.0,"resets_at":0,"source":"reported"}])"},
        ParseCase{"CodexAgentMessage", "codex",
                  R"({"type":"item.completed","thread_id":"th","item":{"type":"agent_message","text":"ok"}})", true,
                  "assistant", "item.completed/agent_message", "ok", false, "th"},
        ParseCase{"CodexCommand", "codex", R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
                  true, "assistant", "item.started/command_execution", "ls"},
        ParseCase{"CodexItemError", "codex", R"({"type":"item.completed","item":{"type":"error","message":"boom"}})",
                  true, "system", "item.completed/error", "boom", true},
        ParseCase{"CodexOtherItem", "codex", R"({"type":"item.completed","item":{"type":"todo_list","text":"x"}})", true,
                  "assistant", "item.completed/todo_list", ""},
        ParseCase{"CodexTurnCompleted", "codex",
                  R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":1,"output_tokens":6}})", true,
                  "system", "turn.completed", "", false, "", "5/6"},
        ParseCase{"CodexTurnFailed", "codex", R"({"type":"turn.failed","error":{"message":"limit"}})", true, "system",
                  "turn.failed", "limit", true},
        ParseCase{"CodexTurnFailedBare", "codex", R"({"type":"turn.failed"})", true, "system", "turn.failed", ""},
        ParseCase{"CodexError", "codex", R"({"type":"error","message":"stream error"})", true, "system", "error",
                  "stream error", true},
        ParseCase{"AgyInit", "antigravity", R"({"event":"init","init":{"conversation_id":"c9"}})", true, "system", "init",
                  "", false, "c9"},
        ParseCase{"AgyStep", "antigravity",
                  R"({"event":"step","conversation_id":"c1","step_update":{"step_type":"agent_response","text_delta":"hey"}})",
                  true, "assistant", "step/agent_response", "hey", false, "c1"},
        ParseCase{"AgyUserStep", "antigravity", R"({"event":"step","step_update":{"step_type":"user_input","text_delta":"q"}})",
                  true, "user", "step/user_input", "q"},
        ParseCase{"AgySuccess", "antigravity",
                  R"({"event":"result","result":{"status":"SUCCESS","response":"fine","error":"x","usage":{"input_tokens":1,"output_tokens":2}}})",
                  true, "system", "result", "fine", false, "", "1/2"},
        ParseCase{"AgyEmptyStatus", "antigravity", R"({"event":"result","result":{"response":"r"}})", true, "system",
                  "result", "r"},
        ParseCase{"AgyStringError", "antigravity",
                  R"({"event":"result","result":{"status":"FAILED","response":"r","error":"quota"}})", true, "system",
                  "result", "quota", true},
        ParseCase{"AgyObjectError", "antigravity",
                  R"({"event":"result","result":{"status":"FAILED","error":{"message":"m"}}})", true, "system", "result",
                  "m", true},
        ParseCase{"AgyNullError", "antigravity", R"({"event":"result","result":{"status":"FAILED","error":null}})", true,
                  "system", "result", "null", true},
        // Any other error is the agent's own text of it, spacing, key order
        // and number forms kept.
        ParseCase{"AgyListError", "antigravity",
                  R"({"event":"result","result":{"status":"FAILED","error":[1, 2,  3]}})", true, "system", "result",
                  "[1, 2,  3]", true},
        ParseCase{"AgyObjectErrorWithoutMessage", "antigravity",
                  R"({"event":"result","Result":{"status":"FAILED","ERROR":{ "z": 1.0, "a" :"\u00e9" }}})",
                  true, "system", "result", R"({ "z": 1.0, "a" :"\u00e9" })", true},
        ParseCase{"AgyNumberError", "antigravity",
                  R"({"event":"result","result":{"status":"FAILED","response":"r","error":1e2}})", true, "system",
                  "result", "1e2", true},
        ParseCase{"AgyNoError", "antigravity", R"({"event":"result","result":{"status":"FAILED","response":"r"}})", true,
                  "system", "result", "r", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The single "a" shifts every two-byte "é" so that characters end at odd sizes. A plain cut at
// kTextMax, which is even, would split one, so the text has to end a byte earlier. With an odd
// kTextMax the expected size would no longer hold.
TEST(ParseTest, LongTextIsCutAtACharacter) {
  std::string text = "a";
  while (text.size() < kTextMax + 10) text += "é";
  base::json line{{"type", "result"}, {"result", text}};
  auto [p, ok] = Parse("claude", base::dump(line));
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Text.size(), kTextMax - 1);
  EXPECT_TRUE(base::valid_utf8(p.Text));
}

TEST(ParseTest, DeeplyNestedLineDoesNotExhaustTheStack) {
  // 2 << 20 is 2,097,152, so the line holds that many opening brackets and as many closing ones,
  // about 4 MiB. They balance, which makes the line well-formed JSON: the refusal must come from
  // its depth, not from a syntax error. A parser that recursed per bracket would need over two
  // million frames.
  std::string line = "{\"a\":" + std::string(2 << 20, '[') + std::string(2 << 20, ']') + "}";
  auto [p, ok] = Parse("claude", line);
  // Nesting beyond any record's is not read as one: the line is kept as the
  // run's plain output instead, and nothing of it is built in memory.
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.Kind, "");
}

// Builds a Claude assistant line with one tool call. Both arguments are spliced in unescaped:
// input must itself be valid JSON, and name must hold no quotes or backslashes.
std::string toolUse(const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" + name + R"(","input":)" + input +
         "}]}}";
}

// Each provider gets lines that yield steps mixed with lines that must not, and the expected lists
// also fix the order, which follows the input.
TEST(StepsTest, SummarisesToolCallsPerProvider) {
  std::vector<std::string> claude{
      toolUse("Bash", R"({"description":"list","command":"ls  -la\n"})"),
      toolUse("Read", R"({"zeta":"z","alpha":"  ","beta":"b"})"),
      toolUse("Edit", R"({"path":"   "})"),
      toolUse("Grep", R"({"Pattern":"x"})"),
      "not json",
      R"({"type":"user","message":{"content":[{"type":"tool_use","name":"Nope"}]}})",
  };
  // The command wins over the description, and its runs of whitespace shrink to one space with the
  // ends trimmed. For Read, no key is a preferred one: the blank alpha is skipped and beta is
  // taken ahead of zeta, though zeta comes first in the line. A blank argument leaves the bare
  // tool name. The text that is not JSON and the user's line add nothing.
  EXPECT_EQ(Steps("claude", claude),
            (std::vector<std::string>{"Bash: ls -la", "Read: b", "Edit", "Grep: x"}));

  std::vector<std::string> codex{
      R"({"type":"item.completed","item":{"type":"web_search","query":"kiv"}})",
      R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a.go","kind":"update"},{"path":"b","kind":"add"}]}})",
      R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"kiv","tool":"search"}})",
      R"({"type":"item.completed","item":{"type":"command_execution","command":"make"}})",
      R"({"type":"item.started","item":{"type":"command_execution","command":"skip"}})",
      R"({"type":"item.completed","item":{"type":"agent_message","text":"skip"}})",
  };
  // One file_change gives a step for each changed path, labelled with its kind. Only completed
  // items count, so a command that is reported at both start and completion appears once. Agent
  // messages are not steps.
  EXPECT_EQ(Steps("codex", codex), (std::vector<std::string>{"web_search: kiv", "update: a.go", "add: b",
                                                             "mcp: kiv/search", "shell: make"}));

  std::vector<std::string> agy{
      R"({"step_update":{"step_type":"tool","state":"DONE","tool_info":{"tool_name":"run","parameters":{"CommandLine":"go test"}}}})",
      R"({"step_update":{"step_type":"tool","state":"RUNNING","tool_info":{"tool_name":"run"}}})",
  };
  // Only the DONE update yields a step; the RUNNING one is dropped, which keeps a call from being
  // listed for each state it passes through.
  EXPECT_EQ(Steps("antigravity", agy), (std::vector<std::string>{"run: go test"}));
  // The lines are the same ones that gave four steps above, so the empty result depends on the
  // provider alone.
  EXPECT_TRUE(Steps("shell", claude).empty());
}

TEST(StepsTest, CapsCountAndLength) {
  std::vector<std::string> lines;
  // 25 calls exceed the limit of 20 entries. The last entry is given up for the remainder note, so
  // 19 steps stay, c0 to c18, and 25 - 19 = 6 are reported as left out.
  for (int i = 0; i < 25; ++i) lines.push_back(toolUse("T", R"({"command":"c)" + std::to_string(i) + R"("})"));
  auto s = Steps("claude", lines);
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s[18], "T: c18");
  EXPECT_EQ(s[19], "… and 6 more");

  std::string long_arg;
  // A two-byte letter shows that the limit counts characters, not bytes: the 200 characters
  // expected below take 3 + 392 + 3 = 398 bytes.
  for (int i = 0; i < 300; ++i) long_arg += "é";
  auto one = Steps("claude", {toolUse("T", R"({"command":")" + long_arg + R"("})")});
  ASSERT_EQ(one.size(), 1u);
  // "T: " and 196 letters are 199 characters, then the ellipsis.
  std::string want = "T: ";
  for (int i = 0; i < 196; ++i) want += "é";
  EXPECT_EQ(one[0], want + "…");
}

// Feeds data in reads of at most `step` bytes.
struct Feed {
  std::string data;
  size_t step;
  // Offset of the next unread byte. It moves with every call, so one Feed serves a single pass
  // over its data.
  size_t at = 0;
  ssize_t operator()(char* buf, size_t n) {
    // The smallest of the three keeps the copy inside both the caller's buffer and the remaining
    // data. Once everything is read this is 0, which signals the end of input as read() does.
    size_t k = std::min({n, step, data.size() - at});
    std::memcpy(buf, data.data() + at, k);
    at += k;
    return static_cast<ssize_t>(k);
  }
};

// Runs Lines over data and returns the delivered lines, storing its result in *count, which must
// not be null. Each view is copied into a string so that the lines outlive the callback. The feed
// is passed by reference, which spares copying its data and keeps its offset in one place.
std::vector<std::string> collect(const std::string& data, size_t max, bool final, int64_t* count,
                                 size_t step = 1000, std::string* buffer = nullptr) {
  std::vector<std::string> got;
  Feed f{data, step};
  *count = Lines(std::ref(f), max, final, [&](std::string_view l) { got.emplace_back(l); }, buffer);
  return got;
}

TEST(LinesTest, DeliversBoundedLines) {
  struct Case {
    std::string data;
    // The bound includes the newline: with 16, fifteen letters and "\n" are delivered, while
    // sixteen letters and "\n" are skipped.
    size_t max;
    // Whether an unterminated last line is handed out as well.
    bool final;
    std::vector<std::string> want;
    // Bytes up to and including the last newline, counting skipped lines and carriage returns. An
    // unterminated tail is never included, even when delivered: "ab\r\nc" gives 4 either way.
    int64_t count;
  };
  // Nineteen letters, twenty bytes with the newline, which is over the bound of 16.
  const std::string twenty(19, 'x');
  std::vector<Case> cases{
      {"ab\r\nc", 16, false, {"ab"}, 4},
      {"ab\r\nc", 16, true, {"ab", "c"}, 4},
      {"a\n" + twenty + "\nb\n", 16, false, {"a", "b"}, 24},
      {"a\n" + twenty + "\nb", 16, true, {"a", "b"}, 22},
      {"a\n" + twenty, 16, true, {"a"}, 2},  // an over-long last line is never handed out
      {std::string(15, 'y') + "\n", 16, false, {std::string(15, 'y')}, 16},
      {std::string(16, 'y') + "\nz\n", 16, false, {"z"}, 19},
      {"\n\r\n", 16, false, {"", ""}, 3},
      {"x\r\r", 16, true, {"x"}, 0},
      {"", 16, true, {}, 0},
      // Lines well beyond the reader's first buffer: the longest allowed one
      // still arrives whole, one byte more is passed over.
      {std::string(299'999, 'L') + "\nz\n", 300'000, false, {std::string(299'999, 'L'), "z"}, 300'002},
      {std::string(300'000, 'L') + "\nz\n", 300'000, false, {"z"}, 300'003},
      {"a\n" + std::string(150'000, 'L') + "\r\n" + std::string(70'000, 'M'), 300'000, true,
       {"a", std::string(150'000, 'L'), std::string(70'000, 'M')}, 150'004},
  };
  // Each call with its own buffer, and all with one that the calls before
  // have grown beyond the bound of the next.
  std::string shared;
  // The cast is needed because nullptr and &shared have different types, and the braced list must
  // have a single element type.
  for (std::string* buffer : {static_cast<std::string*>(nullptr), &shared}) {
    // Reads of one byte split every "\r\n" and put every line across several reads; reads of 1000
    // bring several short lines at once. The results must not depend on this.
    for (size_t step : {size_t(1), size_t(3), size_t(1000)}) {
      for (const auto& c : cases) {
        int64_t count = -1;
        auto got = collect(c.data, c.max, c.final, &count, step, buffer);
        // Forty bytes identify a case without flooding the output with the very long ones, and
        // JSON escaping makes "\r" and "\n" visible.
        const std::string shown = base::json(c.data.substr(0, 40)).dump();
        EXPECT_EQ(got, c.want) << shown << " step " << step << (buffer ? " shared" : "");
        EXPECT_EQ(count, c.count) << shown << " step " << step << (buffer ? " shared" : "");
      }
    }
  }
}

TEST(LinesTest, StopsAtAReadFailure) {
  int calls = 0;
  std::vector<std::string> got;
  auto n = Lines(
      [&](char* buf, size_t) -> ssize_t {
        // The first call sees 0 and delivers data; every later one fails.
        if (calls++) return -1;
        std::memcpy(buf, "a\nb", 3);
        return 3;
      },
      16, true, [&](std::string_view l) { got.emplace_back(l); });
  // Only "a\n" is counted. The "b" read before the failure is still delivered, because final is
  // true, but has no newline and so stays out of the count.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(StripANSITest, LeavesPlainText) {
  struct Case {
    std::string in, want;
  };
  // Moving the cursor right leaves one space whatever the distance, and moves to another row or
  // position leave one newline, so words do not run together. Colours and terminated titles or
  // links vanish. An unterminated title loses only its two introducing characters, so the text
  // after them is kept. A lone "\r" becomes a newline, a tab stays, other control characters go,
  // and each invalid byte becomes its own replacement character.
  std::vector<Case> cases{
      {"a\x1b[5Cb", "a b"},
      {"a\x1b[Cb", "a b"},
      {"a\x1b[3;1Hb\x1b[2Ec\x1b[Bd\x1b[;5fe", "a\nb\nc\nd\ne"},
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bx\x1b=y", "(Bx=y"},  // neither ( nor = follows ESC as a sequence of its own
      {"one\rtwo", "one\ntwo"},
      {"tab\there\x07\x01\x7f", "tab\there"},
      {"bad\xff\xfeok", "bad\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {"\xc3\xa9\xe2\x80\x99", "é’"},
      {"unterminated \x1b]0;title", "unterminated 0;title"},
      {"lone escape\x1b", "lone escape"},
  };
  // Some inputs are not valid UTF-8, which JSON text cannot carry, so they are sanitized before
  // being shown.
  for (const auto& c : cases) EXPECT_EQ(StripANSI(c.in), c.want) << base::json(base::sanitize_utf8(c.in)).dump();

  // A single colour sequence with 10,000 bytes of parameters must still be recognised up to its
  // final "m", leaving just the letter after it.
  std::string many = "\x1b[";
  for (int i = 0; i < 5000; ++i) many += "1;";
  many += "mX";
  EXPECT_EQ(StripANSI(many), "X");
}

}  // namespace
}  // namespace kiv::provider
