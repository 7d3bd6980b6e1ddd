// Reading one JSON output line of a headless agent run.
#include "base/raw_member.h"
#include "base/utf8.h"
#include "provider/fields.h"
#include "provider/output.h"

namespace kiv::provider {

using base::find_ci;
using base::json;

// Turns one JSON output line of an agent into the common record, with a separate reader for each
// known provider. Parse checks that the trimmed line holds a JSON object, passes it to the
// provider's reader and cuts the text to the limit afterwards, so the readers may fill in text of
// any length. Each reader starts from the role "system" and refines it by event type. Token counts
// and usage windows go through small shared helpers that mark them "reported".
void to_json(base::ordered_json& j, const Window& w) {
  j = base::ordered_json{{"name", w.Name}, {"used_pct", w.UsedPct}, {"resets_at", w.ResetsAt}, {"source", w.Source}};
}

void to_json(base::ordered_json& j, const Tokens& t) {
  j = base::ordered_json{{"input", t.Input}, {"output", t.Output}, {"source", t.Source}};
}

// Applying this twice is harmless only for real dates: 1,700,000,000 becomes 1,700,000,000,000 and
// then stays, but a value up to 99,999,999 would be multiplied again.
int64_t EpochMs(int64_t v) { return v >= 1 && v <= 99'999'999'999 ? v * 1000 : v; }

std::string WindowName(std::string_view name) {
  if (name.empty()) return "current";
  // Both prefixes are nine characters long, so substr(9) keeps just the suffix: "seven_day_opus"
  // becomes "7d_opus".
  if (name.starts_with("five_hour")) return "5h" + std::string(name.substr(9));
  if (name.starts_with("seven_day")) return "7d" + std::string(name.substr(9));
  return std::string(name);
}

namespace {

using fields::object;
using fields::str;

// No usage object gives nullopt, while an object lacking a count gives 0 for it, so callers can
// tell "not reported" from "none used".
std::optional<Tokens> usage(const json& obj) {
  const json* u = object(obj, "usage");
  if (!u) return std::nullopt;
  return Tokens{base::get_int(*u, "input_tokens").value_or(0), base::get_int(*u, "output_tokens").value_or(0),
                "reported"};
}

// Content is either a plain string or an array of blocks. Text blocks and tool names are joined by
// line breaks, so a text "Hi" and a call of "Bash" give "Hi\ntool: Bash"; other block types add
// nothing.
std::string contentText(const json& line) {
  const json* msg = object(line, "message");
  const json* content = msg ? find_ci(*msg, "content") : nullptr;
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  std::string out;
  bool first = true;
  auto add = [&](std::string_view s) {
    if (!first) out += '\n';
    out += s;
    first = false;
  };
  for (const json& b : *content) {
    if (!b.is_object()) continue;
    std::string type = str(b, "type");
    if (type == "text") {
      std::string t = str(b, "text");
      if (!t.empty()) add(t);
    } else if (type == "tool_use") {
      add("tool: " + str(b, "name"));
    }
  }
  return out;
}

// Takes utilization as a fraction, so 0.5 becomes 50 percent; a missing reset time becomes 0,
// unknown.
Window window(std::string_view name, double util, std::optional<int64_t> resets) {
  return Window{WindowName(name), util * 100, EpochMs(resets.value_or(0)), "reported"};
}

void readClaudeLine(const json& v, ParsedLine& p) {
  std::string type = str(v, "type"), sub = str(v, "subtype");
  p.Role = "system";
  p.Kind = sub.empty() ? type : type + "/" + sub;
  p.Thread = str(v, "session_id");
  if (type == "user" || type == "assistant") {
    p.Role = type;
    p.Text = contentText(v);
  } else if (type == "result") {
    p.Text = str(v, "result");
    p.IsError = base::get_bool(v, "is_error").value_or(false);
    p.Tokens = usage(v);
  } else if (type == "rate_limit_event") {
    const json* info = object(v, "rate_limit_info");
    if (!info) return;
    p.Text = str(*info, "status");
    p.IsError = p.Text == "rejected";
    const json* unified = object(*info, "unifiedWindows");
    auto util = base::get_number(*info, "utilization");
    // The single top-level figure counts only when unifiedWindows is absent or empty; otherwise
    // the same window could be listed twice.
    if ((!unified || unified->empty()) && util)
      p.Windows.push_back(window(str(*info, "rateLimitType"), *util, base::get_int(*info, "resetsAt")));
    if (unified) {
      for (auto it = unified->begin(); it != unified->end(); ++it) {  // ascending byte order
        if (!it.value().is_object()) continue;
        auto u = base::get_number(it.value(), "utilization");
        // A window without a numeric utilization is left out rather than shown as 0 percent used.
        if (!u) continue;
        p.Windows.push_back(window(it.key(), *u, base::get_int(it.value(), "resetsAt")));
      }
    }
  }
}

void readCodexLine(const json& v, ParsedLine& p) {
  std::string type = str(v, "type");
  p.Role = "system";
  p.Kind = type;
  p.Thread = str(v, "thread_id");
  // A line with an item is described by the item alone, giving kinds such as
  // "item.completed/reasoning"; the turn and error types below are for lines without one.
  if (const json* item = object(v, "item")) {
    std::string it = str(*item, "type");
    p.Kind = type + "/" + it;
    p.Role = "assistant";
    if (it == "error") {
      p.Role = "system";
      p.Text = str(*item, "message");
      p.IsError = true;
    } else if (it == "reasoning" || it == "agent_message") {
      p.Text = str(*item, "text");
    } else if (it == "command_execution") {
      p.Text = str(*item, "command");
    }
    return;
  }
  if (type == "turn.completed") {
    p.Tokens = usage(v);
  } else if (type == "turn.failed") {
    if (const json* err = object(v, "error")) {
      p.Text = str(*err, "message");
      p.IsError = true;
    }
  } else if (type == "error") {
    p.Text = str(v, "message");
    p.IsError = true;
  }
}

// line: the text v was parsed from.
void readAntigravityLine(const json& v, std::string_view line, ParsedLine& p) {
  std::string event = str(v, "event");
  p.Role = "system";
  p.Kind = event;
  p.Thread = str(v, "conversation_id");
  // The conversation id may stand at the top level or inside init; the top-level one wins.
  if (p.Thread.empty())
    if (const json* init = object(v, "init")) p.Thread = str(*init, "conversation_id");
  if (const json* step = object(v, "step_update")) {
    std::string st = str(*step, "step_type");
    p.Kind = event + "/" + st;
    p.Text = str(*step, "text_delta");
    if (st == "user_input") p.Role = "user";
    else if (st == "agent_response" || st == "tool") p.Role = "assistant";
    return;
  }
  const json* res = object(v, "result");
  if (!res) return;
  p.Tokens = usage(*res);
  p.Text = str(*res, "response");
  std::string status = str(*res, "status");
  // Status is compared exactly, and a missing one counts as success, so the response text stays as
  // it is.
  if (status.empty() || status == "SUCCESS") return;
  p.IsError = true;
  const json* err = find_ci(*res, "error");
  std::string text;
  if (err && err->is_string()) text = err->get<std::string>();
  // The error text is sought in order: a string, an object's message, then the raw JSON of the
  // error.
  if (text.empty() && err && err->is_object()) text = str(*err, "message");
  if (text.empty() && err) {
    // The agent's own text of it, not a re-serialisation.
    auto raw = base::raw_member(base::raw_member(line, "result").value_or(""), "error");
    text = raw ? std::string(*raw) : base::dump(*err);
  }
  // With no error text found, the response set above remains as the text.
  if (!text.empty()) p.Text = std::move(text);
}

}  // namespace

std::pair<ParsedLine, bool> Parse(std::string_view provider, std::string_view line) {
  std::string_view t = base::trim(line);
  // Ordinary non-JSON output is turned away by its first character, without the cost of a parse.
  if (t.empty() || t.front() != '{') return {ParsedLine{}, false};
  auto v = base::parse_json(t);
  if (!v || !v->is_object()) return {ParsedLine{}, false};
  ParsedLine p;
  if (provider == "claude") {
    readClaudeLine(*v, p);
  } else if (provider == "codex") {
    readCodexLine(*v, p);
  } else if (provider == "antigravity") {
    // The trimmed text goes along with the parsed value because the reader may quote an error from
    // it verbatim.
    readAntigravityLine(*v, t, p);
  } else {
    p.Role = "system";
    p.Kind = "unknown";
  }
  if (p.Text.size() > kTextMax) p.Text = std::string(base::cut_utf8(p.Text, kTextMax));
  return {std::move(p), true};
}

}  // namespace kiv::provider
