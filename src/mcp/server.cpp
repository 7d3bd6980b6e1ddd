/*
 * Turns lines of JSON-RPC into replies. Serve cuts the input into lines and passes each non-blank
 * one to Server::handle, which checks the envelope, enforces the handshake and picks the method;
 * tools/call goes on to call_tool, which looks the tool up and runs it with the client. Replies
 * are finished JSON texts, and write_all sends each one whole before the next line is taken up.
 * Protocol faults become JSON-RPC errors, while a failing tool still yields a normal result,
 * marked isError.
 */
#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json.h"
#include "base/raw_member.h"
#include "base/utf8.h"
#include "mcp/decode.h"
#include "mcp/tools.h"

namespace kiv::mcp {

const std::string_view kInstructions =
    "KIV notes: the user's shared second brain, read and written by every AI CLI they use (Claude "
    "Code, Codex, Antigravity). Search it before asking the user for context; call "
    "get_project_context at the start of work on a project and get_recent_handoffs when "
    "continuing someone else's task; write durable findings and handoffs back.";

namespace {

// JSON-RPC 2.0 error codes, for messages that cannot be dispatched. A tool's own failure does not
// use them.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Replies are built as text so that the id goes back as the bytes that came
// in; every object has its keys in lexical order.
std::string result_reply(std::string_view id, std::string_view result) {
  return base::ObjectWriter().raw("id", id).field("jsonrpc", "2.0").raw("result", result).finish();
}

std::string error_reply(std::string_view id, int code, std::string_view message) {
  base::ordered_json err = {{"code", code}, {"message", message}};
  return base::ObjectWriter().field("error", err).raw("id", id).field("jsonrpc", "2.0").finish();
}

// Echoes the version the client asked for when it is in kProtocolVersions, else offers the first,
// which is the newest: "2025-03-26" is answered with itself, an unlisted one with "2025-11-25".
// Missing or unreadable params count as no version asked and do not fail the handshake.
std::string initialize_result(std::string_view params, std::string_view version) {
  std::string asked;
  if (!decode_whole(params, false, [&](base::FieldReader& r) { r.str("protocolVersion", asked); }))
    asked.clear();
  std::string_view answer = kProtocolVersions[0];
  for (auto v : kProtocolVersions)
    if (v == asked) answer = v;
  base::json result = {
      {"protocolVersion", answer},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "kiv"}, {"title", "KIV notes"}, {"version", version}}},
      {"instructions", fmt::format("{} {}", kInstructions, kConventions)},
  };
  return base::dump(result);
}

std::string tools_list_result() {
  std::string list = "[";
  for (const auto& t : tool_table()) {
    // A size above 1 means an entry already follows the opening bracket, so a comma is due.
    if (list.size() > 1) list += ',';
    list += base::ObjectWriter()
                .field("description", t.desc)
                .raw("inputSchema", t.schema)
                .field("name", t.name)
                .finish();
  }
  list += ']';
  return base::ObjectWriter().raw("tools", list).finish();
}

}  // namespace

Server::Server(Client client, std::string version)
    : client_(std::move(client)), version_(std::move(version)) {}

// The order of the checks decides the reply: parse failure, then a bad envelope, then silence for
// notifications, then the handshake, then the method.
std::optional<std::string> Server::handle(std::string_view line) {
  std::string jsonrpc, method;
  auto decoded = decode_whole(line, false, [&](base::FieldReader& r) {
    r.str("jsonrpc", jsonrpc).str("method", method).ignore("id").ignore("params");
  });
  // The parse took one leading byte-order mark as nothing; so do the
  // looks at the raw text.
  line = base::skip_byte_order_mark(line);
  if (!decoded) {
    // A batch is an array, so it fails to decode as a record; it gets its own message instead of a
    // parse error.
    if (line.starts_with('[')) return error_reply("null", kInvalidRequest, "JSON-RPC batches are not supported");
    return error_reply("null", kParseError, "Parse error: " + decoded.error().message());
  }
  auto raw_id = base::raw_member(line, "id");
  // An explicit null id counts as no id, so such a message is handled as a notification.
  const bool notification = !raw_id || *raw_id == "null";
  const std::string id = raw_id ? base::compact_json(*raw_id) : "null";
  // Checked before notifications are dropped, so a malformed message without an id is still
  // answered, with a null id.
  if (jsonrpc != "2.0" || method.empty())
    return error_reply(id, kInvalidRequest,
                       "Invalid Request: jsonrpc must be \"2.0\" and method is required");
  if (notification) return std::nullopt;

  const std::string_view params = base::raw_member(line, "params").value_or("");
  // Only initialize and ping are served before the handshake. A server/discover probe is told that
  // the method does not exist, which points the client to initialize.
  if (!initialized_ && method != "initialize" && method != "ping") {
    if (method == "server/discover")
      return error_reply(id, kMethodNotFound,
                         "Method not found: server/discover (this server speaks the initialize "
                         "handshake)");
    return error_reply(id, kInvalidRequest, "server not initialized: send initialize first");
  }
  if (method == "ping") return result_reply(id, "{}");
  if (method == "initialize") {
    initialized_ = true;
    return result_reply(id, initialize_result(params, version_));
  }
  if (method == "tools/list") return result_reply(id, tools_list_result());
  if (method == "tools/call") return call_tool(id, params);
  return error_reply(id, kMethodNotFound, "Method not found: " + method);
}

// A missing name or an unknown tool is a JSON-RPC error; once the tool has run, success and
// failure both return a result.
std::string Server::call_tool(std::string_view id, std::string_view params) {
  std::string name;
  auto decoded = decode_whole(params, false, [&](base::FieldReader& r) {
    r.str("name", name).ignore("arguments");
  });
  if (!decoded || name.empty())
    return error_reply(id, kInvalidParams, "Invalid params: tools/call needs {name, arguments}");
  const Tool* tool = find_tool(name);
  if (!tool) return error_reply(id, kInvalidParams, "Unknown tool: " + name);
  std::string_view args = base::raw_member(params, "arguments").value_or("null");
  // Absent and null arguments both become an empty object, so a tool without required arguments
  // can be called with neither.
  if (args == "null") args = "{}";
  auto text = tool->run(client_, args);
  base::json result = {
      {"content", base::json::array({{{"type", "text"}, {"text", text ? *text : toolError(text.error(), client_.Addr)}}})},
      {"isError", !text},
  };
  return result_reply(id, base::dump(result));
}

std::string toolError(const base::Error& err, std::string_view addr) {
  if (err.is(ErrNoDaemon))
    return fmt::format(
        "The KIV daemon (kivd) is not running or not reachable at {}, so the notes are "
        "unavailable. Ask the user to start it (open the KIV app, or run `kivd`), then retry. "
        "Detail: {}",
        addr, err.message());
  return "Error: " + err.message();
}

namespace {

// Waits until fd is ready for `events`; a descriptor in non-blocking mode
// would otherwise fail with EAGAIN.
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// A write may take only part of the data, so the loop drops what was accepted and goes on until
// nothing is left.
base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT);
        continue;
      }
      return std::unexpected(base::sys_error("write reply", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Input gathers in buf; start and scanned let one read serve several lines, without searching the
// same bytes twice when a line arrives in pieces.
base::Status Serve(int in_fd, int out_fd, const Client& client, std::string_view version) {
  Server server(client, std::string(version));
  constexpr size_t kChunk = 64 * 1024;
  std::string buf;   // input not yet consumed
  size_t start = 0;   // where the current line begins in buf
  size_t scanned = 0; // buf[start, scanned) holds no newline
  bool eof = false;

  auto serve_line = [&](std::string_view line) -> base::Status {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    // Blank lines get no reply, and handle relies on never seeing one.
    if (line.empty()) return {};
    auto reply = server.handle(line);
    if (!reply) return {};
    *reply += '\n';
    return write_all(out_fd, *reply);
  };

  while (true) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (auto st = serve_line(std::string_view(buf).substr(start, nl - start)); !st) return st;
      start = scanned = nl + 1;
      continue;
    }
    // Reached only when no full line is left: the served lines are dropped in one go, and the
    // unfinished rest moves to the front.
    buf.erase(0, start);
    start = 0;
    scanned = buf.size();
    if (buf.size() > kMaxLine)
      return base::fail_plain(
          fmt::format("input line longer than {} bytes (the 32 MiB limit)", kMaxLine));
    if (eof) {
      // A last line without a newline is still served when the input ends.
      if (!buf.empty()) return serve_line(buf);
      return {};
    }
    // Never read more than the line limit allows to be held.
    size_t want = std::min(kChunk, kMaxLine + 1 - buf.size());
    size_t old = buf.size();
    buf.resize(old + want);
    ssize_t n = ::read(in_fd, buf.data() + old, want);
    if (n < 0) {
      // Takes back the space added for the read, so that its filler bytes are not later taken for
      // input.
      buf.resize(old);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(in_fd, POLLIN);
        continue;
      }
      return std::unexpected(base::sys_error("read input", errno));
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) eof = true;
  }
}

}  // namespace kiv::mcp
