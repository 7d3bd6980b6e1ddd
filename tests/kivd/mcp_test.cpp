// `kivd mcp` from the outside: a child on pipes, as an agent starts it,
// talking to a running daemon of the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

// Talks JSON-RPC with a `kivd mcp` child, one message per line in each direction. The constructor
// spawns the child and keeps the far ends of its pipes; request() pairs send() with read_line(),
// and call() builds on it for tool calls, reducing a reply to its text and error flag. The first
// test goes from the handshake through note edits to a stopped daemon; the second closes the
// child's output before asking for a reply. The child ends at end of input, so close_input() has
// to come before wait().
class McpChild {
 public:
  explicit McpChild(const Sandbox& sb, bool close_output = false) {
    int in[2], out[2];
    // O_CLOEXEC keeps stray copies of the pipe ends out of the child. Were it to inherit the write
    // end of its own stdin, closing in_ here would never give it an end of input. On failure proc_
    // stays null and ok() is false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    err_path_ = sb.root / "mcp.err";
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::SpawnSpec spec;
    spec.argv = {KIVD_BIN, "mcp", "-addr", sb.addr, "-data-dir", sb.data.string()};
    spec.env = sb.env();
    spec.dir = sb.home.string();
    spec.stdin_fd = in[0];
    spec.stdout_fd = out[1];
    spec.stderr_fd = err;
    auto proc = base::spawn(spec);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // The child's own ends are closed by now: with out[1] still open in this process, read_line()
    // would see no end of file when the child exits.
    in_ = in[1];
    out_ = out[0];
    if (close_output) {
      ::close(out_);
      out_ = -1;
    }
    if (proc) proc_ = std::move(*proc);
  }
  ~McpChild() {
    close_input();
    if (out_ >= 0) ::close(out_);
    // A reaped child is left alone, since its process id may already belong to another process.
    if (proc_ && !proc_->reaped()) {
      proc_->signal(SIGKILL);
      proc_->wait();
    }
  }
  bool ok() const { return proc_ != nullptr; }
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next reply line; "" when none came in time.
  std::string read_line(std::chrono::milliseconds limit = 30s) {
    // The limit covers the whole line, so a reply that trickles in does not extend it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t nl;
    // The buffer is searched before reading, because one read may already have brought the next
    // line too.
    while ((nl = buf_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }
  base::json request(const std::string& line) {
    send(line);
    auto reply = base::parse_json(read_line());
    return reply ? *reply : base::json();
  }
  // The text of a tools/call reply and whether it is an error.
  std::pair<std::string, bool> call(const std::string& tool, const base::json& args) {
    base::json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", args}}}};
    base::json reply = request(req.dump());
    const base::json& r = reply["result"];
    // A protocol error or an unreadable reply has no result object. It counts as an error and
    // carries the reply's text, so a failed comparison shows it.
    if (!r.is_object()) return {"no result: " + reply.dump(), true};
    return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>()};
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  int wait() { return proc_->wait(); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::unique_ptr<base::Process> proc_;
  int in_ = -1, out_ = -1;
  std::string buf_;
  fs::path err_path_;
  int id_ = 100;
};

TEST(KivdMcp, ServesTheNoteToolsAgainstTheDaemonAndSurvivesItsEnd) {
  Sandbox sb;
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  McpChild mcp(sb);
  ASSERT_TRUE(mcp.ok());

  base::json init =
      mcp.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init.dump();
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kiv");
  // A notification has no id and gets no reply, so request() would wait here until its time limit.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  base::json list = mcp.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search_notes", "read_note", "write_note",
                                             "append_note", "get_backlinks", "get_project_context",
                                             "get_recent_handoffs", "drive_search", "drive_read"}));

  EXPECT_EQ(mcp.call("write_note", {{"path", "x"}, {"content", "x"}}),
            std::make_pair(std::string("Created x.md (1 bytes)."), false));
  // The size adds up as "x" (1), a line break put in between (1), "line" (4) and one closing line
  // break (1): 7 bytes. The second trailing break of the text is dropped.
  EXPECT_EQ(mcp.call("append_note", {{"path", "x.md"}, {"text", "line\n\n"}}),
            std::make_pair(std::string("Appended to x.md (now 7 bytes)."), false));
  EXPECT_EQ(read_file(sb.notes / "x.md"), "x\nline\n");
  auto [read, read_failed] = mcp.call("read_note", {{"path", "x"}});
  EXPECT_FALSE(read_failed);
  EXPECT_TRUE(read.starts_with("path: x.md\ntags: \nlinks: \nupdated: ")) << read;
  EXPECT_TRUE(read.ends_with("\n\nx\nline\n")) << read;

  EXPECT_EQ(mcp.call("write_note", {{"path", "y"}, {"content", "see [[x]] here"}}).second, false);
  auto [back, back_failed] = mcp.call("get_backlinks", {{"path", "x"}});
  EXPECT_FALSE(back_failed);
  EXPECT_TRUE(back.starts_with("1 note(s) link to x.md:\n\n- y.md (y)\n")) << back;
  EXPECT_EQ(mcp.call("read_note", {{"path", "missing"}}).second, true);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
  auto [down, down_failed] = mcp.call("read_note", {{"path", "x"}});
  EXPECT_TRUE(down_failed);
  EXPECT_TRUE(down.starts_with("The KIV daemon (kivd) is not running or not reachable at " +
                               sb.addr + ", so the notes are unavailable."))
      << down;
  // Ping needs no daemon, so it shows that the child still works, and the id comes back as the
  // string it was.
  EXPECT_EQ(mcp.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            base::json::parse(R"({"id":"p","jsonrpc":"2.0","result":{}})"));

  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0) << mcp.err();
}

// An agent that goes away closes the server's output: the server must end
// with a logged error, not die silently of SIGPIPE.
TEST(KivdMcp, ClosedOutputEndsWithALoggedError) {
  Sandbox sb;
  McpChild mcp(sb, /*close_output=*/true);
  ASSERT_TRUE(mcp.ok());
  // The request is what makes the child write, and so hit the closed pipe; end of input alone
  // would give it nothing to answer.
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 1);
  std::string err = mcp.err();
  EXPECT_TRUE(err.starts_with("kivd mcp: ")) << err;
  EXPECT_NE(err.find("write reply: Broken pipe"), std::string::npos) << err;
}

}  // namespace
}  // namespace kiv::testing
