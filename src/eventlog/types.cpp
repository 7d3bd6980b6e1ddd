/*
 * Builds the items to append and turns their payloads into compact JSON. The builders fill a map,
 * a record or ready bytes without validating them; byte strings and ready JSON inside a tree
 * travel as binary nodes with a subtype. encode_payload, which an append calls for its items,
 * walks the tree and is where a bad value shows up as ErrEncode.
 */
#include "eventlog/types.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/id.h"

namespace kiv::eventlog {

namespace {

// Binary values inside a payload carry one of these subtypes; the encoder
// turns them into base64 text or splices them as JSON.
constexpr std::uint8_t kBytes = 1;
constexpr std::uint8_t kRaw = 2;

base::json binary(std::string_view data, std::uint8_t subtype) {
  return base::json::binary(std::vector<std::uint8_t>(data.begin(), data.end()), subtype);
}

// {"data":"<base64>"}, as pty_output writes it: compact and valid, so it is
// taken as it is (the check is one pass over the bytes, no parse).
bool dataOfBase64(std::string_view raw) {
  constexpr std::string_view head = "{\"data\":\"", tail = "\"}";
  // The head has 9 characters and the tail 2. Without the length test {"data":"} with its 10 would
  // pass, the last quote counted for both.
  if (raw.size() < head.size() + tail.size() || !raw.starts_with(head) || !raw.ends_with(tail)) return false;
  // Without quotes, backslashes or control characters the text is a valid JSON string as it
  // stands. Length and padding are not looked at, since JSON does not depend on them.
  for (char c : raw.substr(head.size(), raw.size() - head.size() - tail.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  return true;
}

// Appends raw as one value, or nothing when it fails. Text outside the pty_output form is scanned
// in full by accept before it is made compact.
base::Status splice_raw(std::string& out, std::string_view raw) {
  if (dataOfBase64(raw)) {
    out += raw;
    return {};
  }
  if (!base::json::accept(raw)) return base::fail(ErrEncode, "embedded value is not valid JSON");
  out += base::compact_json(raw);
  return {};
}

template <class J>
base::Status write(std::string& out, const J& v) {
  // Nested values are written by recursion. J decides the key order: base::json iterates sorted,
  // base::ordered_json as inserted. After an error out may end in the middle of a value, so the
  // caller must drop it.
  switch (v.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Dumped as a JSON string so that quotes and control characters in a key are escaped.
        out += base::dump(base::json(it.key()));
        out += ':';
        if (auto r = write(out, it.value()); !r) return r;
      }
      out += '}';
      return {};
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = write(out, e); !r) return r;
      }
      out += ']';
      return {};
    }
    case J::value_t::number_float:
      // The JSON library would write null for NaN or infinity without an error, so the value is
      // refused first.
      if (!std::isfinite(v.template get<double>()))
        return base::fail(ErrEncode, "number is not finite");
      out += base::dump(v);
      return {};
    case J::value_t::binary: {
      const auto& b = v.get_binary();
      std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());
      if (b.has_subtype() && b.subtype() == kBytes) {
        out += '"';
        out += base::base64_encode(data);
        out += '"';
        return {};
      }
      if (b.has_subtype() && b.subtype() == kRaw) return splice_raw(out, data);
      return base::fail(ErrEncode, "binary value without a known form");
    }
    case J::value_t::discarded:
      return base::fail(ErrEncode, "discarded value");
    default:
      out += base::dump(v);
      return {};
  }
}

Item item(std::string_view type, Payload p) { return Item{std::string(type), std::move(p)}; }

}  // namespace

base::json bytes(std::string_view data) { return binary(data, kBytes); }
base::json raw(std::string_view json_bytes) { return binary(json_bytes, kRaw); }

base::Result<std::string> encode_payload(const Payload& p) {
  std::string out;
  base::Status r;
  if (auto* m = std::get_if<base::json>(&p)) {
    r = write(out, *m);
  } else if (auto* o = std::get_if<base::ordered_json>(&p)) {
    r = write(out, *o);
  } else {
    r = splice_raw(out, std::get<RawJSON>(p).bytes);
  }
  if (!r) return std::unexpected(r.error());
  return out;
}

Item session_started(const Started& s) {
  // Keys come out sorted whatever the order of insertion: board, added later, is still written
  // between base_commit and cols.
  base::json m = {
      {"argv", s.argv},
      {"ask_permissions", s.ask_permissions},
      {"base_commit", s.base_commit},
      {"cols", s.cols},
      {"cwd", s.cwd},
      {"failover", s.failover},
      {"mode", s.mode},
      {"pid", s.pid},
      {"provider", s.provider},
      {"rows", s.rows},
      {"task", s.task},
      {"title", s.title},
  };
  if (s.board) m["board"] = true;
  if (s.issue) m["issue"] = raw(*s.issue);
  if (!s.lead.empty()) m["lead"] = s.lead;
  // A model without a permission still writes the permission key, as an empty string, and the
  // other way round.
  if (!s.model.empty() || !s.permission.empty()) {
    m["model"] = s.model;
    m["permission"] = s.permission;
  }
  if (s.teams) m["teams"] = true;
  if (s.worktree) m["worktree"] = raw(*s.worktree);
  return item(kSessionStarted, std::move(m));
}

Item worktree_created(std::string_view repo, std::string_view path, std::string_view branch) {
  base::ordered_json r;
  r["repo"] = repo;
  r["path"] = path;
  r["branch"] = branch;
  return item(kWorktreeCreated, std::move(r));
}

Item failover_completed(std::string_view from_session) {
  // The inner braces make the pair a member of an object; without them the list would become an
  // array of two strings.
  return item(kFailoverCompleted, base::json{{"from_session", from_session}});
}

Item agent_message(std::string_view role, std::string_view kind, std::string_view text,
                   std::optional<std::string_view> raw_json) {
  base::json m = {{"kind", kind}, {"role", role}, {"text", text}};
  m["raw"] = raw_json ? raw(*raw_json) : base::json(nullptr);
  return item(kAgentMessage, std::move(m));
}

Item turn_started(const std::vector<std::string>& argv, std::string_view model,
                  std::string_view permission, int64_t pid) {
  return item(kTurnStarted, base::json{{"argv", argv},
                                       {"model", model},
                                       {"permission", permission},
                                       {"pid", pid}});
}

Item chat_thread(std::string_view thread) {
  return item(kChatThread, base::json{{"thread", thread}});
}

Item pty_output(std::string_view data) {
  // The most frequent payload: written straight from the bytes, without a
  // JSON tree.
  std::string json;
  // Four characters for every three bytes begun, plus 9 and 2 for the wrapping: 100 bytes give 34
  // * 4 + 11 = 147. Alone in an append, 6135 bytes give 8191 and count as small; 6136 give 8195
  // and do not.
  json.reserve((data.size() + 2) / 3 * 4 + 11);
  // dataOfBase64 must recognise exactly this form; if the two differ, encoding still works but
  // validates and compacts the output again.
  json += "{\"data\":\"";
  json += base::base64_encode(data);
  json += "\"}";
  return item(kPtyOutput, RawJSON{std::move(json)});
}

Item pty_resize(int cols, int rows) {
  return item(kPtyResize, base::json{{"cols", cols}, {"rows", rows}});
}

namespace {
// Both lease events are built here so that their keys and order cannot drift apart.
Item lease_item(std::string_view type, std::string_view client_id, int64_t fence) {
  base::ordered_json r;
  r["client_id"] = client_id;
  r["fence"] = fence;
  return item(type, std::move(r));
}
}  // namespace

Item lease_granted(std::string_view client_id, int64_t fence) {
  return lease_item(kLeaseGranted, client_id, fence);
}

Item lease_released(std::string_view client_id, int64_t fence) {
  return lease_item(kLeaseReleased, client_id, fence);
}

Item session_exited(int code) { return item(kSessionExited, base::json{{"code", code}}); }

Item session_interrupted(std::string_view reason) {
  return item(kSessionInterrupted, base::json{{"reason", reason}});
}

Item issue_linked(bool remote, std::string_view url) {
  return item(kIssueLinked, base::json{{"remote", remote}, {"url", url}});
}

Item handoff_written(std::string_view path) {
  return item(kHandoffWritten, base::json{{"path", path}});
}

Item failover_started(std::string_view from, std::string_view session, std::string_view to) {
  return item(kFailoverStarted, base::json{{"from", from}, {"session", session}, {"to", to}});
}

Item failover_blocked(std::string_view reason, int64_t retry_at) {
  return item(kFailoverBlocked, base::json{{"reason", reason}, {"retry_at", retry_at}});
}

Item limit_hit(std::string_view profile, std::string_view raw_message, int64_t resets_at) {
  // Unlike in agent_message, raw is an ordinary string here: the message is escaped, not embedded,
  // so it need not be JSON.
  return item(kLimitHit,
              base::json{{"profile", profile}, {"raw", raw_message}, {"resets_at", resets_at}});
}

Item usage_snapshot(std::string_view usage_json, std::string_view rows_json) {
  base::ordered_json r;
  // raw() returns a base::json node, so the same kRaw form is built directly for the ordered
  // record. If either text is not JSON, the whole append fails with ErrEncode.
  r["usage"] = base::ordered_json::binary(
      std::vector<std::uint8_t>(usage_json.begin(), usage_json.end()), kRaw);
  r["rows"] = base::ordered_json::binary(
      std::vector<std::uint8_t>(rows_json.begin(), rows_json.end()), kRaw);
  return item(kUsageSnapshot, std::move(r));
}

}  // namespace kiv::eventlog
