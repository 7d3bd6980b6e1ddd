// One-line summaries of the tool calls in a finished run's output.
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "provider/fields.h"
#include "provider/output.h"

namespace kiv::provider {

using base::json;

namespace {

using fields::object;
using fields::str;

constexpr size_t kMaxSteps = 20;
constexpr size_t kMaxChars = 200;

bool blank(std::string_view s) { return base::trim(s).empty(); }

// The name and the first telling string argument of a tool call.
std::string toolCall(const std::string& name, const json* args) {
  // Without an argument object the summary is the bare name.
  if (args) {
    static constexpr std::string_view preferred[] = {"command", "CommandLine", "file_path", "notebook_path",
                                                     "pattern", "url",         "query",     "path",
                                                     "description"};
    // The order of this list decides, not the order of the arguments: with both "description" and
    // "command" set, the command is shown. A blank value is passed over and the next key tried.
    for (std::string_view k : preferred) {
      auto v = base::get_string(*args, k);
      if (v && !blank(*v)) return name + ": " + *v;
    }
    // No preferred key had text, so the first non-blank string in the object's iteration order
    // stands in. Numbers, lists and nested objects are skipped.
    for (auto it = args->begin(); it != args->end(); ++it)
      if (it.value().is_string() && !blank(it.value().get_ref<const std::string&>()))
        return name + ": " + it.value().get<std::string>();
  }
  return name;
}

// Appends to out what one event tells: nothing for an event of another kind or an unknown
// provider, several entries when a claude message or a codex file change holds several items.
void collectSteps(std::string_view provider, const json& v, std::vector<std::string>& out) {
  if (provider == "claude") {
    if (str(v, "type") != "assistant") return;
    const json* msg = object(v, "message");
    const json* content = msg ? base::find_ci(*msg, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const json& b : *content)
      if (b.is_object() && str(b, "type") == "tool_use") out.push_back(toolCall(str(b, "name"), object(b, "input")));
  } else if (provider == "antigravity") {
    const json* step = object(v, "step_update");
    // Updates in other states are dropped, so a tool step is listed when it is done and not while
    // it is in progress.
    if (!step || str(*step, "step_type") != "tool" || str(*step, "state") != "DONE") return;
    const json* info = object(*step, "tool_info");
    if (!info) {
      // The empty entry keeps the step in the list and in the total that Steps counts.
      out.push_back("");
      return;
    }
    out.push_back(toolCall(str(*info, "tool_name"), object(*info, "parameters")));
  } else if (provider == "codex") {
    if (str(v, "type") != "item.completed") return;
    const json* item = object(v, "item");
    if (!item) return;
    std::string type = str(*item, "type");
    if (type == "web_search") {
      out.push_back("web_search: " + str(*item, "query"));
    } else if (type == "file_change") {
      const json* changes = base::find_ci(*item, "changes");
      if (!changes || !changes->is_array()) return;
      for (const json& c : *changes)
        if (c.is_object()) out.push_back(str(c, "kind") + ": " + str(c, "path"));
    } else if (type == "mcp_tool_call") {
      out.push_back("mcp: " + str(*item, "server") + "/" + str(*item, "tool"));
    } else if (type == "command_execution") {
      out.push_back("shell: " + str(*item, "command"));
    }
  }
}

// White space runs made single blanks, ends trimmed, at most 200 characters.
std::string tidy(const std::string& s) {
  static const re2::RE2 space(R"(\s+)");
  std::string t = s;
  re2::RE2::GlobalReplace(&t, space, " ");
  t = std::string(base::trim(t));
  // cut is the byte offset where character 200 starts, so the part before it holds 199 characters
  // and the ellipsis makes 200. A text of exactly 200 characters stays whole.
  size_t chars = 0, cut = 0;
  for (size_t i = 0; i < t.size();) {
    size_t n = base::utf8_len_at(t, i);
    // A length of zero would keep the loop at the same byte forever, so such a byte counts as one
    // character.
    if (!n) n = 1;
    if (chars == kMaxChars - 1) cut = i;
    ++chars;
    i += n;
  }
  if (chars > kMaxChars) t = t.substr(0, cut) + "…";
  return t;
}

}  // namespace

std::vector<std::string> Steps(std::string_view provider, const std::vector<std::string>& lines) {
  std::vector<std::string> all;
  for (const std::string& line : lines) {
    std::string_view t = base::trim(line);
    // Output lines that cannot be a JSON object are dropped before the parser sees them.
    if (t.empty() || t.front() != '{') continue;
    auto v = base::parse_json(t);
    if (!v || !v->is_object()) continue;
    collectSteps(provider, *v, all);
  }
  for (auto& e : all) e = tidy(e);
  if (all.size() > kMaxSteps) {
    // The closing line takes one of the 20 places: 25 steps give 19 summaries and "… and 6 more".
    size_t more = all.size() - (kMaxSteps - 1);
    all.resize(kMaxSteps - 1);
    all.push_back(fmt::format("… and {} more", more));
  }
  return all;
}

}  // namespace kiv::provider
