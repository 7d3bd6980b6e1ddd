// The MCP server's protocol: one line in, the exact reply line (or none) out,
// and the line framing of Serve over real pipes.
#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/json.h"
#include "mcp/tools.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace kiv::mcp {
namespace {

// Held in its JSON-escaped form, with a backslash before each inner quote, because init_reply
// pastes it between quotes without escaping it again. A change to the server's instructions has to
// be repeated here character for character.
const std::string kInstructionsJSON =
    "KIV notes: the user's shared second brain, read and written by every AI CLI they use (Claude "
    "Code, Codex, Antigravity). Search it before asking the user for context; call "
    "get_project_context at the start of work on a project and get_recent_handoffs when "
    "continuing someone else's task; write durable findings and handoffs back. Vault conventions: "
    "notes are markdown files addressed by vault-relative paths ending in .md (e.g. "
    "\\\"projects/kiv/Event log.md\\\"). Project notes live under projects/<name>/ and/or carry "
    "the tag #project/<name>. Handoff notes (for the next agent or model picking up a task) go in "
    "handoffs/ named \\\"<YYYY-MM-DD> <short title>.md\\\" with sections Task, Done, Next, Open "
    "questions, and the tag #project/<name> when it belongs to a project. Link related notes with "
    "[[Note title]].";

// Takes the id as raw JSON text, so a string id must bring its own quotes. The version is the one
// the server settles on: a known one such as 2025-03-26 is echoed, while an unknown, empty or
// missing one, or params of the wrong type, gives 2025-11-25. The name and "1.2.3" match what the
// tests pass to Server and Serve.
std::string init_reply(const std::string& id, const std::string& version) {
  return R"({"id":)" + id +
         R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
         kInstructionsJSON + R"(","protocolVersion":")" + version +
         R"(","serverInfo":{"name":"kiv","title":"KIV notes","version":"1.2.3"}}})";
}

// The message is given unescaped and is quoted by base::dump, whereas the id is pasted as it
// stands. Callers pass "null" where the message was too broken for its id to be used.
std::string err(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         base::dump(base::json(message)) + R"(},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// The failure flag sits inside a normal result, so a client sees a tool's error as text for the
// agent and not as a failed request.
std::string tool_result(const std::string& id, const std::string& text, bool is_error) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" +
         base::dump(base::json(text)) + R"(,"type":"text"}],"isError":)" +
         (is_error ? "true" : "false") + "}}";
}

// The arguments are pasted as raw JSON, which lets a case send an array or null where an object is
// expected.
std::string call(const std::string& id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

class MCPServer : public ::testing::Test {
 protected:
  // The token file must exist although no daemon runs: without it the client would fail earlier,
  // with the message about a missing token instead of the one that names the address.
  void SetUp() override { std::ofstream(tmp_.path / "daemon.token") << std::string(64, 'a'); }
  // Nothing listens there: every request fails to connect.
  std::string addr_ = "127.0.0.1:" + std::to_string(kiv::testing::free_port());
  kiv::testing::TempDir tmp_{"kiv-mcp-server"};
  Client client() { return NewClient(addr_, tmp_.str()); }
};

// The table is one conversation with a single server, so the order of its rows matters. The "not
// initialized" rows hold only while no initialize request with an id has been handled, and
// server/discover is given one text before the handshake and a shorter one after it. A new row
// belongs in the part whose state it needs.
TEST_F(MCPServer, HandleLineByLine) {
  // Rows use prefix where the reply ends in text that is not pinned down here, such as the
  // system's reason for a failed connection.
  struct Case {
    std::string in;
    std::string out;      // "" for no reply
    bool prefix = false;  // out is only the reply's beginning
  };
  const std::string not_init = "server not initialized: send initialize first";
  // This check comes before the one for notifications: {"method":"ping"} has no id, yet it is
  // answered with this error and a null id because jsonrpc is missing. A well-formed message with
  // a missing or null id gets no reply at all, not even the error for a server that is not
  // initialised.
  const std::string invalid = "Invalid Request: jsonrpc must be \"2.0\" and method is required";
  // Covers params that are missing or an array and a name that is empty or not a string. An
  // unknown tool shares the code -32602 but has its own text; once the tool is found, bad
  // arguments become a tool result.
  const std::string bad_params = "Invalid params: tools/call needs {name, arguments}";
  // Columns count from 1 and leave out a leading byte-order mark. The text up to "params": is 49
  // characters and its brace is the first level, so the 64th bracket opens level 65 at column 49 +
  // 64 = 113, with or without the mark. A leading bracket is answered as a batch before anything
  // is parsed, which is why "[1," and a mebibyte of brackets get the same reply. When keys differ
  // only in case the last one wins: "Id":8 followed by "id":9 answers with 9, and "ID":8 followed
  // by "id":null makes a notification.
  std::vector<Case> cases = {
      // Before the handshake only ping and initialize are served.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"tools/list"})", err(R"("7")", -32600, not_init)},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_note"}})",
       err("7", -32600, not_init)},
      {R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})",
       err("2", -32601,
           "Method not found: server/discover (this server speaks the initialize handshake)")},
      // A notification is never run, so this does not initialise the server.
      {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", err("3", -32600, not_init)},
      // Malformed messages.
      {"not json",
       err("null", -32700,
           "Parse error: parse error at line 1, column 2: syntax error while parsing value - "
           "invalid literal; last read: 'no'")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
       err("null", -32700,
           "Parse error: parse error at line 1, column 42: syntax error while parsing value - "
           "invalid literal; last read: '\"ping\"} x'; expected end of input")},
      // The message quotes the bad bytes; the reply stays valid UTF-8.
      {"\xff", R"({"error":{"code":-32700,"message":"Parse error: )", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       err("null", -32600, "JSON-RPC batches are not supported")},
      {"[1,", err("null", -32600, "JSON-RPC batches are not supported")},
      {"5", err("null", -32700, "Parse error: json: cannot unmarshal number into an object")},
      {R"("x")", err("null", -32700, "Parse error: json: cannot unmarshal string into an object")},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
       err("null", -32700,
           "Parse error: json: cannot unmarshal number 2 into field \"jsonrpc\" of type string")},
      // Nesting is bounded before any value is built: 64 levels are read,
      // 65 are refused.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(63, '[') + std::string(63, ']') + "}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(64, '[') + std::string(64, ']') + "}",
       err("null", -32700, "Parse error: parse error at line 1, column 113: nesting deeper than 64 levels")},
      {std::string(1 << 20, '['), err("null", -32600, "JSON-RPC batches are not supported")},
      // A byte-order mark in front changes nothing; a second one is not JSON.
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"\xEF\xBB\xBF" R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       err("null", -32600, "JSON-RPC batches are not supported")},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(64, '[') +
           std::string(64, ']') + "}",
       err("null", -32700, "Parse error: parse error at line 1, column 113: nesting deeper than 64 levels")},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       err("null", -32700, "Parse error: parse error at line 1, column 4: a second byte-order mark")},
      {"null", err("null", -32600, invalid)},
      {R"({"id":4,"method":"ping"})", err("4", -32600, invalid)},
      {R"({"method":"ping"})", err("null", -32600, invalid)},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", err("5", -32600, invalid)},
      {R"({"jsonrpc":"2.0","id":6})", err("6", -32600, invalid)},
      {R"({"jsonrpc":"2.0","id":6,"method":""})", err("6", -32600, invalid)},
      // Ids come back byte for byte; keys match without regard to case.
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"\u0037","method":"ping"})",
       R"({"id":"\u0037","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":[1, {"a":"}"}],"method":"ping"})",
       R"({"id":[1,{"a":"}"}],"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","\u0069d":"a\"}\\","method":"ping"})",
       R"({"id":"a\"}\\","jsonrpc":"2.0","result":{}})"},
      {R"({"JSONRPC":"2.0","Id":8,"Method":"ping","id":9})", R"({"id":9,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","ID":8,"id":null,"method":"ping"})", ""},
      // Version negotiation.
      {R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       init_reply("10", "2025-03-26")},
      {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
       init_reply("11", "2024-11-05")},
      {R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       init_reply("12", "2025-11-25")},
      {R"({"jsonrpc":"2.0","id":13,"method":"initialize"})", init_reply("13", "2025-11-25")},
      {R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{"protocolVersion":""}})",
       init_reply("14", "2025-11-25")},
      {R"({"jsonrpc":"2.0","id":15,"method":"initialize","params":[1]})",
       init_reply("15", "2025-11-25")},
      // After the handshake.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":20,"method":"resources/list"})",
       err("20", -32601, "Method not found: resources/list")},
      {R"({"jsonrpc":"2.0","id":21,"method":"server/discover"})",
       err("21", -32601, "Method not found: server/discover")},
      {R"({"jsonrpc":"2.0","id":22,"method":"tools/call"})", err("22", -32602, bad_params)},
      {R"({"jsonrpc":"2.0","id":23,"method":"tools/call","params":[]})",
       err("23", -32602, bad_params)},
      {R"({"jsonrpc":"2.0","id":24,"method":"tools/call","params":{"name":""}})",
       err("24", -32602, bad_params)},
      {R"({"jsonrpc":"2.0","id":25,"method":"tools/call","params":{"name":5}})",
       err("25", -32602, bad_params)},
      {R"({"jsonrpc":"2.0","id":26,"method":"tools/call","params":{"name":"nope"}})",
       err("26", -32602, "Unknown tool: nope")},
      // A tool's failure is a result marked as an error, never a protocol error.
      {call("30", "read_note", "[1]"),
       tool_result("30", "Error: invalid arguments: json: cannot unmarshal array into an object",
                   true)},
      {call("31", "read_note", R"({"path":"a","limit":1})"),
       tool_result("31", "Error: invalid arguments: json: unknown field \"limit\"", true)},
      {call("32", "search_notes", R"({"query":"x","limit":"5"})"),
       tool_result("32",
                   "Error: invalid arguments: json: cannot unmarshal string into field \"limit\" "
                   "of type int",
                   true)},
      {call("33", "read_note", R"({"path":"   "})"), tool_result("33", "Error: path is required", true)},
      {call("34", "get_backlinks", "null"), tool_result("34", "Error: path is required", true)},
      {call("35", "search_notes", R"({"query":" \t "})"),
       tool_result("35", "Error: query is required", true)},
      {call("36", "write_note", R"({"path":"a"})"),
       tool_result("36", "Error: content is required", true)},
      {call("37", "write_note", R"({"path":"a","content":null})"),
       tool_result("37", "Error: content is required", true)},
      {call("38", "append_note", R"({"path":"a","text":"\n \n"})"),
       tool_result("38", "Error: text is required", true)},
      {call("39", "drive_read", R"({"file_id":"  "})"),
       tool_result("39", "Error: file_id is required", true)},
      {call("40", "get_project_context", R"({"project":"kiv/sub"})"),
       tool_result("40",
                   "Error: project must be a name like \"kiv\" (letters, digits, . _ -; no "
                   "slashes)",
                   true)},
      {call("41", "get_project_context", R"({"project":")" + std::string(65, 'k') + "\"}"),
       tool_result("41",
                   "Error: project must be a name like \"kiv\" (letters, digits, . _ -; no "
                   "slashes)",
                   true)},
      {call("42", "get_project_context", R"({"project":"-kiv"})"),
       tool_result("42",
                   "Error: project must be a name like \"kiv\" (letters, digits, . _ -; no "
                   "slashes)",
                   true)},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"read_note","arguments":{"path":"a"}}})",
       ""},
      // With arguments that pass, the request goes to the daemon, which is down.
      {call("50", "read_note", R"({"path":"a"})"),
       R"({"id":50,"jsonrpc":"2.0","result":{"content":[{"text":"The KIV daemon (kivd) is not running or not reachable at )" +
           addr_ +
           ", so the notes are unavailable. Ask the user to start it (open the KIV app, or run "
           "`kivd`), then retry. Detail: daemon not reachable at " + addr_ + ": ",
       true},
      {R"({"jsonrpc":"2.0","id":51,"method":"tools/call","params":{"name":"get_recent_handoffs"}})",
       R"({"id":51,"jsonrpc":"2.0","result":{"content":[{"text":"The KIV daemon (kivd) is not running)",
       true},
      {R"({"jsonrpc":"2.0","id":52,"method":"ping"})", R"({"id":52,"jsonrpc":"2.0","result":{}})"},
  };
  Server server(client(), "1.2.3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto reply = server.handle(c.in);
    if (c.out.empty()) {
      // The reply is dereferenced only when the check fails, which is when there is one to print.
      EXPECT_FALSE(reply) << *reply;
      continue;
    }
    // Fatal, because the lines below dereference the reply.
    ASSERT_TRUE(reply);
    if (c.prefix) {
      EXPECT_TRUE(reply->starts_with(c.out)) << *reply;
      // The beginning alone would not show a cut or badly encoded end, so the whole reply must
      // parse. This matters for the row with the byte 0xFF, which the error message quotes.
      EXPECT_TRUE(base::parse_json(*reply)) << *reply;
    } else {
      // Compared as text and not as parsed JSON, so key order, spacing and the spelling of the id
      // count as well.
      EXPECT_EQ(*reply, c.out);
    }
  }
}

TEST_F(MCPServer, ToolsListKeepsTableOrderAndStoredSchemas) {
  Server server(client(), "1.2.3");
  // An initialize request without params is enough. The list is served right after its reply,
  // without waiting for notifications/initialized.
  ASSERT_TRUE(server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  auto reply = server.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(reply);
  // The escaped form again, since it is pasted into the expected JSON. It appears in the
  // descriptions of read_note, write_note and append_note.
  const std::string conventions =
      "Vault conventions: notes are markdown files addressed by vault-relative paths ending in .md "
      "(e.g. \\\"projects/kiv/Event log.md\\\"). Project notes live under projects/<name>/ and/or "
      "carry the tag #project/<name>. Handoff notes (for the next agent or model picking up a "
      "task) go in handoffs/ named \\\"<YYYY-MM-DD> <short title>.md\\\" with sections Task, Done, "
      "Next, Open questions, and the tag #project/<name> when it belongs to a project. Link "
      "related notes with [[Note title]].";
  // The length of the unescaped text. The copy above is four characters longer, one backslash for
  // each of its four quotes.
  EXPECT_EQ(kConventions.size(), 469u);
  // Shared by the four tools that take a path: read_note, write_note, append_note and
  // get_backlinks.
  const std::string path_prop =
      R"J({"type":"string","description":"Vault-relative path ending in .md"})J";
  // The keys of the reply and of each tool entry are in alphabetical order, but inside inputSchema
  // "type" comes before "properties" and "description". The schemas must therefore go out as
  // stored text; passing them through an object that sorts its keys would break this comparison.
  // The J delimiter is needed because descriptions such as "(default 10)" put a parenthesis right
  // before a quote, which would end a plain raw string.
  const std::string expected =
      R"J({"id":2,"jsonrpc":"2.0","result":{"tools":[)J"
      R"J({"description":"Full-text search over the user's notes (titles, bodies, tags and text inside images/PDFs). Words are prefix-matched; filters: tag:x, folder:x, created:>=YYYY-MM-DD, updated:YYYY-MM-DD, has:image, has:pdf, \"exact phrase\". Returns path, title, where it matched and a snippet per note, best first. Use read_note to get a full note.",)J"
      R"J("inputSchema":{"type":"object","properties":{"query":{"type":"string","description":"Search text and/or filters, e.g. \"lease fencing tag:daemon\""},"limit":{"type":"integer","minimum":1,"maximum":50,"description":"Max results (default 10)"}},"required":["query"],"additionalProperties":false},"name":"search_notes"},)J"
      R"J({"description":"Read one note: its markdown content plus tags, outgoing [[links]] and last update time. )J" +
      conventions + R"J(","inputSchema":{"type":"object","properties":{"path":)J" + path_prop +
      R"J(},"required":["path"],"additionalProperties":false},"name":"read_note"},)J"
      R"J({"description":"Create a note, or replace the whole content of an existing one (read it first if you only want to change part). Folders are created as needed. )J" +
      conventions + R"J(","inputSchema":{"type":"object","properties":{"path":)J" + path_prop +
      R"J(,"content":{"type":"string","description":"The full markdown content"}},"required":["path","content"],"additionalProperties":false},"name":"write_note"},)J"
      R"J({"description":"Append text to the end of a note (on a new line), creating the note if it does not exist. Good for logs, journals and adding to a handoff. )J" +
      conventions + R"J(","inputSchema":{"type":"object","properties":{"path":)J" + path_prop +
      R"J(,"text":{"type":"string","description":"Markdown to append"}},"required":["path","text"],"additionalProperties":false},"name":"append_note"},)J"
      R"J({"description":"List the notes that link to a note with [[wikilinks]], each with the text around the link.","inputSchema":{"type":"object","properties":{"path":)J" +
      path_prop + R"J(},"required":["path"],"additionalProperties":false},"name":"get_backlinks"},)J"
      R"J({"description":"Everything the vault knows about a project: notes under projects/<project>/ or tagged #project/<project>, newest first, with their content trimmed. Call it before starting work on a project.",)J"
      R"J("inputSchema":{"type":"object","properties":{"project":{"type":"string","description":"Project name as used in projects/<name>/ and #project/<name>, e.g. \"kiv\""}},"required":["project"],"additionalProperties":false},"name":"get_project_context"},)J"
      R"J({"description":"The most recent handoff notes (under handoffs/), newest first, with their content trimmed: what the previous agent was doing, what is done and what is next. Call it when picking up or continuing a task.",)J"
      R"J("inputSchema":{"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":10,"description":"How many (default 3)"}},"additionalProperties":false},"name":"get_recent_handoffs"},)J"
      R"J({"description":"Search the user's Google Drive (file names and full text, everything they can see). Returns id, name, type, link and last change per file, newest first when the query is empty. Use drive_read to read one.",)J"
      R"J("inputSchema":{"type":"object","properties":{"query":{"type":"string","description":"Words to look for; empty lists recent files"}},"required":["query"],"additionalProperties":false},"name":"drive_search"},)J"
      R"J({"description":"Read a Google Drive file as text: Google Docs as markdown, Sheets as CSV (first sheet), Slides as plain text, text files as they are. Read-only.",)J"
      R"J("inputSchema":{"type":"object","properties":{"file_id":{"type":"string","description":"The id from drive_search"}},"required":["file_id"],"additionalProperties":false},"name":"drive_read"}]}})J";
  EXPECT_EQ(*reply, expected);
}

// Runs Serve over two pipes with `input` written up front; returns the
// output and the result.
struct Served {
  std::string out;
  // What Serve itself returned: success at the end of the input, otherwise the error that stopped
  // it.
  base::Status st;
};

// Two pipes seen from the server: in_ brings it requests and out_ takes its replies, with the read
// end at index 0 and the write end at index 1. A descriptor that is closed or was never opened is
// -1, so the destructor closes just what is left, also when a failed assertion leaves a test
// early.
class Pipes {
 public:
  Pipes() {
    // Close-on-exec keeps a child process from inheriting a write end. An inherited copy would
    // hold the pipe open, and its reader would never see the end of the input.
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
  }
  ~Pipes() {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  // Takes the array slot by reference so that it can be reset. Otherwise the destructor would
  // close the same number again, which may by then belong to another open file.
  static void close_fd(int& fd) {
    ::close(fd);
    fd = -1;
  }
};

// Returns once the write end is closed everywhere and the pipe is empty. A read error ends the
// loop in the same way and leaves what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Serve runs on the calling thread between a writer and a reader thread. A pipe holds only a
// limited amount, far less than the 32 MiB lines sent below, so input must be fed while Serve
// reads and replies drained while it writes; done one after the other, the two sides could block
// each other for good.
Served serve(const Client& client, const std::string& input) {
  Pipes p;
  std::thread writer([&] {
    size_t off = 0;
    // A write to a pipe may take only part of the data, so the offset moves on by what was
    // accepted. An error ends the loop, as when Serve has stopped early and the read end is gone.
    while (off < input.size()) {
      ssize_t n = ::write(p.in_[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end is how Serve learns that the input is over. It must happen after a
    // failed write too.
    Pipes::close_fd(p.in_[1]);
  });
  std::string out;
  // The reader thread alone writes to this string until it is joined, and it is copied into the
  // result only after that.
  std::thread reader([&] { out = read_all(p.out_[0]); });
  Served s{"", Serve(p.in_[0], p.out_[1], client, "1.2.3")};
  // The reader waits for the end of the replies, so joining it before this close would never
  // return.
  Pipes::close_fd(p.out_[1]);
  reader.join();
  // A writer blocked on input that Serve left unread gets EPIPE.
  Pipes::close_fd(p.in_[0]);
  // The writer uses p and input by reference, so it has to finish before this function returns.
  writer.join();
  s.out = out;
  return s;
}

// With the default action, a write to a pipe without a reader would kill the whole test program.
// Ignored, the signal turns into an EPIPE error, which the writer thread in serve and the
// closed-output test depend on. The setting is process-wide and is not restored afterwards.
class ServeOverPipes : public MCPServer {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ServeOverPipes, FramesLinesAndAnswersInOrder) {
  // Eight lines, of which three are blank (one of them made of spaces and a carriage return) and
  // one is a notification, so four replies are due. Spaces, tabs and a carriage return around a
  // message are ignored.
  const std::string input =
      "\n   \r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\t{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}  \n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"read_note\","
      "\"arguments\":{\"<&>\":1}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}";  // no final newline
  Served s = serve(client(), input);
  ASSERT_TRUE(s.st) << s.st.error().message();
  std::vector<std::string> lines;
  size_t pos = 0, nl;
  // Cuts the output at each newline. pos ends just behind the last one, so it equals the size only
  // if no unfinished text follows.
  while ((nl = s.out.find('\n', pos)) != std::string::npos) {
    lines.push_back(s.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  EXPECT_EQ(pos, s.out.size()) << "every reply ends with a newline";
  // Fatal, because the checks below index the four lines.
  ASSERT_EQ(lines.size(), 4u) << s.out;
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[1], init_reply("2", "2025-11-25"));
  // No HTML escaping anywhere: the agent reads <, > and & as they are.
  EXPECT_EQ(lines[2], tool_result("3", "Error: invalid arguments: json: unknown field \"<&>\"", true));
  // The expected text above is made with base::dump and would change along with the server if that
  // began to escape these characters. This check looks for the raw characters and so does not
  // depend on it.
  EXPECT_NE(lines[2].find("<&>"), std::string::npos);
  // The last request has no newline after it and is answered all the same.
  EXPECT_EQ(lines[3], R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

// The writer closes the pipe without sending a byte. An end of input before the first line counts
// as a normal end, not as an error.
TEST_F(ServeOverPipes, EmptyInputEndsCleanly) {
  Served s = serve(client(), "");
  EXPECT_TRUE(s.st);
  EXPECT_EQ(s.out, "");
}

TEST_F(ServeOverPipes, LineLimitIsEnforcedWhileReading) {
  // A line of exactly the limit is read (and skipped, being blank).
  std::string input(kMaxLine, ' ');
  // The ping shows that reading goes on at the right place after a line of full length. The limit
  // counts the bytes before the newline, not the newline itself.
  input += "\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  Served s = serve(client(), input);
  ASSERT_TRUE(s.st) << s.st.error().message();
  EXPECT_EQ(s.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // One byte more ends the server, after the replies before it.
  input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n" + std::string(kMaxLine + 1, 'x') +
          "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  // Serve gives up in the middle of the input, so much of it may never be read. The writer thread
  // is then released when serve closes the read end.
  s = serve(client(), input);
  ASSERT_FALSE(s.st);
  // The message states the limit in bytes: 32 * 1024 * 1024 = 33554432. Changing kMaxLine means
  // changing this number as well.
  EXPECT_NE(s.st.error().message().find("33554432"), std::string::npos) << s.st.error().message();
  // The first ping was answered before the long line came up; the one behind it gets no reply,
  // since the server does not skip ahead to the next line.
  EXPECT_EQ(s.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(ServeOverPipes, ClosedOutputEndsWithTheWriteError) {
  // No threads are needed here: one short request fits into the pipe's buffer, so the write below
  // returns before anyone reads.
  Pipes p;
  const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(p.in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The request stays readable in the pipe after this close. Serve takes it first and would meet
  // the end of the input next.
  Pipes::close_fd(p.in_[1]);
  // Closed before Serve starts, so that its first reply already finds no reader and fails with
  // EPIPE.
  Pipes::close_fd(p.out_[0]);
  auto st = Serve(p.in_[0], p.out_[1], client(), "1.2.3");
  ASSERT_FALSE(st);
  // The failed step followed by the system's text for EPIPE.
  EXPECT_EQ(st.error().message(), "write reply: Broken pipe");
}

}  // namespace
}  // namespace kiv::mcp
