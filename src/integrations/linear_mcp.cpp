// Linear's MCP server as a small client: one fresh MCP session per call
// (initialize, the initialized notification, the call), replies read as a
// JSON body or an event stream, and the readers of its loosely typed answers.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "integrations/service.h"
#include "integrations/transport.h"

namespace kiv::integrations {
namespace {

// Speaks JSON-RPC to Linear's MCP endpoint and turns what comes back into plain values. A tool
// call passes from linearTool to mcp, which posts three messages in a fixed order and feeds each
// reply through a fresh MCPReader as the bytes arrive. mcp hands back the last reply's "result" as
// JSON text; linearTool digs the tool's text out of that and parses it again, since the payload is
// JSON inside a string. mcpIssues then reads such a value leniently: a field of an unexpected
// shape leaves a default instead of failing the list. No session outlives a call.
constexpr const char* kMCPProtocol = "2025-06-18";

bool present(const base::json* v) { return v && !v->is_null(); }

// The first member of these that is present and not null.
const base::json* first_of(const base::json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const base::json* v = base::find_ci(obj, k); present(v)) return v;
  return nullptr;
}

}  // namespace

std::string value_text(const base::json* v) {
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_object()) return "";
  // "name" is consulted only when "key" is absent or null. A "key" of another type blocks it:
  // {"key": 5, "name": "x"} gives "".
  const base::json* m = base::find_ci(*v, "key");
  if (!present(m)) m = base::find_ci(*v, "name");
  return m && m->is_string() ? m->get<std::string>() : "";
}

int64_t time_ms(const base::json* v) {
  if (!v || !v->is_string()) return 0;
  return base::parse_rfc3339(v->get<std::string>()).value_or(0);
}

std::vector<LinearIssue> mcpIssues(const base::json& v) {
  const base::json* items = nullptr;
  if (v.is_array()) items = &v;
  else if (v.is_object()) items = first_of(v, {"issues", "nodes", "results"});
  std::vector<LinearIssue> out;
  if (!items || !items->is_array()) return out;
  for (const auto& it : *items) {
    if (!it.is_object()) continue;
    // The status comes as an object with its own "type", or as a plain value with the type beside
    // it in "statusType". An item with no type at all is kept.
    const base::json* status = first_of(it, {"status", "state"});
    const base::json* type = status && status->is_object() ? base::find_ci(*status, "type")
                                                           : base::find_ci(it, "statusType");
    if (type && type->is_string()) {
      auto t = type->get<std::string>();
      if (t == "completed" || t == "canceled" || t == "duplicate") continue;
    }
    LinearIssue i;
    const base::json* prio = base::find_ci(it, "priority");
    // Priority may be a bare number or an object: {"value": 2, "name": "High"} gives 2. Anything
    // else leaves 0.
    if (prio && prio->is_object()) prio = base::find_ci(*prio, "value");
    if (prio && prio->is_number()) i.priority = prio->get<double>();
    i.updated_at = time_ms(base::find_ci(it, "updatedAt"));
    i.id = value_text(base::find_ci(it, "id"));
    i.identifier = value_text(base::find_ci(it, "identifier"));
    if (i.identifier.empty()) i.identifier = i.id;
    i.title = value_text(base::find_ci(it, "title"));
    i.url = value_text(base::find_ci(it, "url"));
    i.state = value_text(status);
    // A team object gives its key before its name: {"key": "ENG", "name": "Engineering"} becomes
    // "ENG".
    i.team = value_text(first_of(it, {"team", "teamKey"}));
    out.push_back(std::move(i));
  }
  return out;
}

MCPReader::MCPReader(std::string_view content_type, size_t limit)
    : stream_(base::ascii_lower(content_type).starts_with("text/event-stream")), limit_(limit) {}

// Lines that don't start with "data:" leave data_ alone, so event names and blank separators don't
// disturb the kept text. The copy into data_ is needed because l may view buf_ or the caller's
// piece, neither of which lasts.
void MCPReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.starts_with("data:")) data_ = std::string(base::trim(l.substr(5)));
}

bool MCPReader::feed(std::string_view piece) {
  if (done_) return false;
  if (!stream_) {
    // buf_ never grows past limit_, so this can't wrap below zero. With a limit of 10 and 8 bytes
    // held, a piece of 5 adds 2 and ends the reading; a piece that exactly fills the room ends it
    // too.
    size_t room = limit_ - buf_.size();
    buf_.append(piece.substr(0, room));
    if (piece.size() >= room) done_ = true;  // what lies beyond is cut off
    return !done_;
  }
  // Only the line in progress is held; each whole line replaces or leaves
  // the kept data.
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    // The newline isn't counted but a trailing carriage return is. A line of exactly limit_ bytes
    // still passes.
    if (buf_.size() + part.size() > limit_) {
      error_ = fmt::format("an event-stream line is longer than {} bytes", limit_);
      done_ = true;
      return false;
    }
    if (nl == std::string_view::npos) {
      buf_.append(part);
      break;
    }
    // A line that lies whole within the piece is read in place; only one split across pieces is
    // joined in buf_ first.
    if (buf_.empty()) {
      line(part);
    } else {
      buf_.append(part);
      line(buf_);
      buf_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
  return true;
}

std::string MCPReader::result() {
  if (!stream_) return std::move(buf_);
  // A stream may end without a final newline, so the leftover counts as a last line. After an
  // error the leftover is a fragment and is dropped.
  if (!buf_.empty() && error_.empty()) line(buf_);
  buf_.clear();
  return std::move(data_);
}

// Any step that fails ends the call. The returned text is the "result" of the third reply, or ""
// when that reply has none. auth goes out as given, so it may be a "Bearer " value or a bare key.
base::Result<std::string> Service::mcp(const std::string& auth, std::string_view method,
                                       const base::json& params) {
  // Both forms are needed for redaction below, as an error text might repeat the token without its
  // prefix.
  std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : auth;
  base::json init = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "initialize"},
                     {"params",
                      {{"capabilities", base::json::object()},
                       {"clientInfo", {{"name", "kivd"}, {"version", "1"}}},
                       {"protocolVersion", kMCPProtocol}}}};
  base::json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  base::json call = {{"id", 3}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
  struct Step {
    const base::json& msg;
    std::string name;
    bool decode;
  };
  // The order is the MCP handshake. The notification has no id, so no JSON-RPC reply is due and
  // its body isn't decoded.
  const Step steps[] = {{init, "initialize", true},
                        {note, "notifications/initialized", false},
                        {call, std::string(method), true}};
  std::string session;
  std::string result;
  for (size_t n = 0; n < 3; ++n) {
    const Step& s = steps[n];
    OutRequest req;
    req.method = "POST";
    req.url = linearResource();
    req.headers = {{"Authorization", auth},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    // Empty on the first step, and on the later ones when the server gave no session id; both
    // headers are then left out.
    if (!session.empty()) {
      req.headers.emplace_back("Mcp-Session-Id", session);
      req.headers.emplace_back("MCP-Protocol-Version", kMCPProtocol);
    }
    req.body = base::dump(s.msg);
    OutHead head;
    std::optional<MCPReader> reader;
    // The reader can't be built earlier, because the content type that picks its mode is known
    // only once the head has arrived.
    auto st = perform_stream(req, HTTPTimeout, head, [&reader](const OutHead& h, std::string_view piece) {
      if (!reader) reader.emplace(h.content_type);
      return reader->feed(piece);
    });
    // A failure once the status line came is a failed read of the body.
    if (!st && head.status == 0) return base::failf(ErrUpstream, "Linear MCP: {}", Reason(st.error()));
    // With an empty body the callback may not have run, so the reader is made here for result() to
    // work on.
    if (!reader) reader.emplace(head.content_type);
    std::string body = reader->result();
    std::string read_err = !st ? Reason(st.error()) : reader->error();
    if (n == 0) session = head.header("Mcp-Session-Id");
    // Tested before the general status check so that a refused credential comes back as
    // ErrBadRequest with advice to reconnect, not as ErrUpstream.
    if (head.status == 401 || head.status == 403)
      return base::failf(ErrBadRequest, "Linear rejected the sign-in (HTTP {}); connect again", head.status);
    if (!ok_status(head.status) || !read_err.empty()) {
      std::string msg = fmt::format("Linear MCP {}: HTTP {}", s.name, head.status);
      if (!read_err.empty()) msg += " " + read_err;
      return base::fail(ErrUpstream, msg);
    }
    if (!s.decode) continue;
    auto v = base::parse_first_value(body);
    // A JSON-RPC failure can arrive with a successful HTTP status, so the body's "error" member is
    // checked as well.
    const base::json* err = v && v->is_object() ? base::find_ci(*v, "error") : nullptr;
    if (!v || !v->is_object() || present(err)) {
      std::string m;
      if (present(err) && err->is_object()) m = base::get_string(*err, "message").value_or("");
      if (m.empty()) m = "bad reply";
      return base::failf(ErrUpstream, "Linear MCP {}: {}", s.name, firstLine(redact(m, {auth, token})));
    }
    if (n == 2) {
      const base::json* r = base::find_ci(*v, "result");
      result = r ? base::dump(*r) : "";
    }
  }
  return result;
}

base::Result<base::json> Service::linearTool(const std::string& auth, std::string_view tool,
                                             const base::json& args) {
  // The text blocks of the answer are joined without a separator before parsing. Blocks of other
  // types are skipped.
  auto raw = mcp(auth, "tools/call", {{"arguments", args}, {"name", std::string(tool)}});
  if (!raw) return std::unexpected(raw.error());
  std::string text;
  bool is_error = false;
  if (auto v = base::parse_first_value(*raw); v && v->is_object()) {
    if (const base::json* content = base::find_ci(*v, "content"); content && content->is_array())
      for (const auto& c : *content)
        if (c.is_object() && base::get_string(c, "type").value_or("") == "text")
          text += base::get_string(c, "text").value_or("");
    is_error = base::get_bool(*v, "isError").value_or(false);
  }
  // Checked after the text is gathered, because a failed tool explains itself in that same text.
  if (is_error) return base::failf(ErrUpstream, "Linear {}: {}", tool, firstLine(text));
  if (auto parsed = base::parse_json(text)) return *parsed;
  // Text that isn't JSON is returned as a JSON string, so the caller gets a value either way;
  // mcpIssues reads such a string as an empty list.
  return base::json(text);
}

}  // namespace kiv::integrations
