/*
 * Tests the fields of agents, tickets and comments against fixed limits and turns each fault into
 * a bad-request error. The small field checks return at their first fault; checkComment,
 * checkAgentFields and ticketFields go on through all of theirs and gather the outcomes in a
 * Failures, so that one answer can report several faults. parseMCP reads an agent's server text
 * into a map and stops at its first fault. Nothing here touches the database or the disk, and the
 * only lasting state is constant.
 */
#include "board/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/field_reader.h"
#include "base/id.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace kiv::board {
namespace {

// kShort counts characters, while kLong and kAvatarText count bytes.
constexpr size_t kShort = 200;
constexpr size_t kLong = 65536;
constexpr size_t kMaxSkills = 50;
constexpr size_t kAvatarText = 16;
constexpr size_t kMaxSteps = 20;

// Anchored at the front only: checkAvatar consumes this prefix and hands what follows to the
// base64 decoder.
const re2::RE2& dataURLPattern() {
  static const re2::RE2 re("^data:image/(png|jpeg|webp);base64,");
  return re;
}

// The end of the first JSON value of an object or array text (strings and
// their escapes skipped); npos when it does not close.
size_t valueEnd(std::string_view s, size_t start) {
  // Expects start on an opening bracket. Both kinds of bracket share one counter, so a mismatched
  // pair such as {] also ends the value here and is left for the JSON parser to refuse. In
  // {"a":"}"} the brace inside the string is not counted, and the result is 9, one past the last
  // brace.
  int depth = 0;
  bool in_str = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      // Steps over the escaped character as well, so that an escaped quote does not end the
      // string.
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const std::string kShapeMessage =
    "mcp must be empty or {\"mcpServers\": {name: {command, args?, env?} | {url}}}";

}  // namespace

// Compiled once, on the first call, and shared from then on. In RE2 the $ matches only at the very
// end of the text, so a name followed by a line break is refused.
const re2::RE2& idPattern() {
  static const re2::RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}

// The outer ? lets the empty text through. Otherwise the first character must be a letter or
// digit, which refuses a model such as -x, and up to 99 more make the 100.
const re2::RE2& modelPat() {
  static const re2::RE2 re(R"(^([A-Za-z0-9][A-Za-z0-9._:/\[\]-]{0,99})?$)");
  return re;
}

// PartialMatch accepts a match anywhere in the text, so the whole text is tested only because the
// patterns bring their own ^ and $.
bool matches(const re2::RE2& re, std::string_view s) {
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

base::Error bad(std::string detail) { return base::make_error(ErrBadRequest, detail); }

// Both overloads store finished messages: a plain detail gets its prefix from bad, an error from
// another check already carries it.
void Failures::add(std::string detail) { lines_.push_back(bad(std::move(detail)).message()); }
void Failures::add(const base::Error& e) { lines_.push_back(e.message()); }

base::Status Failures::result() const {
  if (lines_.empty()) return {};
  std::string msg;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) msg += '\n';
    msg += lines_[i];
  }
  // Built straight from the joined text and not through bad, because each line has its prefix
  // already and the first would get a second one.
  return std::unexpected(base::Error(ErrBadRequest, std::move(msg)));
}

// Blank text counts as missing when the field is required, yet the length is taken from the
// untrimmed value: 200 characters pass, 201 do not.
base::Status checkShort(std::string_view name, std::string_view value, bool required) {
  if (required && base::trim(value).empty()) return std::unexpected(bad(fmt::format("{} is required", name)));
  if (base::count_chars(value) > kShort)
    return std::unexpected(bad(fmt::format("{} is longer than {} characters", name, kShort)));
  return {};
}

base::Status checkLong(std::string_view name, std::string_view value) {
  if (value.size() > kLong) return std::unexpected(bad(fmt::format("{} is larger than 64 KB", name)));
  return {};
}

base::Status checkFolder(std::string_view name, std::string_view value) {
  if (!value.empty() && value.front() != '/')
    return std::unexpected(bad(fmt::format("{} must be an absolute path or empty", name)));
  return {};
}

const std::vector<std::string_view>& statuses() {
  static const std::vector<std::string_view> s{"backlog", "todo", "in_progress", "review", "done"};
  return s;
}

// An unknown status gives an empty label, not an error, and moved would then leave a gap in its
// sentence. A new status therefore has to be added both to this table and to statuses().
std::string_view statusLabel(std::string_view status) {
  static const std::map<std::string_view, std::string_view> labels{{"backlog", "Backlog"},
                                                                   {"todo", "Todo"},
                                                                   {"in_progress", "In Progress"},
                                                                   {"review", "In Review"},
                                                                   {"done", "Done"}};
  auto it = labels.find(status);
  return it == labels.end() ? std::string_view() : it->second;
}

std::string moved(std::string_view from, std::string_view to) {
  return fmt::format("moved this from {} to {}", statusLabel(from), statusLabel(to));
}

// The comparison is exact, so "Done" and the empty text are both refused.
base::Status checkStatus(std::string_view value) {
  const auto& all = statuses();
  if (std::find(all.begin(), all.end(), value) != all.end()) return {};
  std::string list;
  for (size_t i = 0; i < all.size(); ++i) list += (i ? ", " : "") + std::string(all[i]);
  return std::unexpected(bad("status must be one of " + list));
}

base::Status checkAvatar(std::string_view value) {
  auto fail = [] {
    return std::unexpected(
        bad("avatar is empty, an emoji or a data:image/png, jpeg or webp base64 URL of at most 64 KB"));
  };
  re2::StringPiece in(value.data(), value.size());
  if (re2::RE2::Consume(&in, dataURLPattern())) {
    std::string out;
    // The limit covers the whole URL, prefix included, and is tested first so that oversized text
    // is never decoded. The decoded bytes are dropped; only whether the decoding succeeds matters.
    if (value.size() > kLong || !base::base64_decode(std::string_view(in.data(), in.size()), out)) return fail();
    return {};
  }
  // The data: test is needed because a short URL of another type could fit: data:image/gif; is 15
  // bytes. UTF-8 is checked here, before the loop below walks the text character by character.
  // Empty text passes and never enters that loop.
  if (value.size() > kAvatarText || !base::valid_utf8(value) || value.starts_with("data:")) return fail();
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    size_t len = base::utf8_at(value, i, cp);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return fail();
    i += len;
  }
  return {};
}

base::Status checkComment(const Comment& c) {
  Failures f;
  f.add(checkShort("a comment's author", c.author, true));
  f.add(checkLong("a comment", c.body));
  bool kind_ok = c.kind.empty() || c.kind == "event" || c.kind == "run";
  // These faults share one message, so a comment with a wrong kind and negative seconds adds a
  // single line. An empty parent or session means none and skips the pattern.
  if (!kind_ok || (!c.parent.empty() && !matches(idPattern(), c.parent)) ||
      (!c.session.empty() && !matches(idPattern(), c.session)) || c.seconds < 0 || c.steps.size() > kMaxSteps)
    f.add("a comment's kind, parent, session, seconds or steps are not valid");
  for (const auto& s : c.steps) f.add(checkShort("a step", s, false));
  return f.result();
}

base::Status checkAgentFields(Agent& a) {
  Failures f;
  f.add(checkShort("name", a.name, true));
  f.add(checkLong("instructions", a.instructions));
  f.add(checkLong("memory", a.memory));
  f.add(checkFolder("folder", a.folder));
  f.add(checkShort("job", a.job, false));
  f.add(checkAvatar(a.avatar));
  if (!matches(modelPat(), a.model)) f.add("model is at most 100 letters, digits or . _ : / [ ] -");
  if (a.skills.size() > kMaxSkills) f.add(fmt::format("at most {} skills", kMaxSkills));
  std::set<std::string> seen;
  for (const auto& s : a.skills) {
    // Names are compared with their case, so Review and review may stand side by side. Of two
    // equal valid names only the second is reported.
    if (!matches(idPattern(), s.name) || seen.contains(s.name))
      f.add(fmt::format("skill names are unique, 1-64 letters, digits, - or _: {}", base::quote(s.name)));
    seen.insert(s.name);
    f.add(checkShort("a skill's description", s.description, false));
    f.add(checkLong("a skill's content", s.content));
  }
  // The parsed servers are dropped here; only the error counts, and it adds one entry at most.
  if (auto m = parseMCP(a.mcp); !m) f.add(m.error());
  // Zero, the field's default, becomes 3 before the range is tested, which is why the agent is not
  // const. The value is set even when other checks fail.
  if (a.max_parallel == 0) a.max_parallel = 3;
  if (a.max_parallel < 1 || a.max_parallel > 10) f.add("max_parallel is 1-10");
  return f.result();
}

// An empty status is a fault here, so a default has to be filled in before the call; description,
// project, ref and url may be empty.
base::Status ticketFields(std::string_view title, std::string_view description, std::string_view status,
                          std::string_view project, std::string_view ref, std::string_view url) {
  Failures f;
  f.add(checkShort("title", title, true));
  f.add(checkLong("description", description));
  f.add(checkStatus(status));
  f.add(checkShort("project", project, false));
  f.add(checkShort("ref", ref, false));
  if (!url.empty() && !url.starts_with("https://")) f.add("url must be https or empty");
  return f.result();
}

base::Result<std::map<std::string, McpServer>> parseMCP(std::string_view text) {
  std::map<std::string, McpServer> out;
  // Only truly empty text means no servers. Blank text and {} get the shape message, while
  // {"mcpServers": {}} gives an empty map.
  if (text.empty()) return out;
  auto shape = [] { return std::unexpected(bad(kShapeMessage)); };

  // One value, then nothing but white space, or a closing bracket.
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size() || text[start] != '{') return shape();
  size_t end = valueEnd(text, start);
  if (end == std::string_view::npos) return shape();
  size_t rest = end;
  while (rest < text.size() && isSpace(text[rest])) ++rest;
  if (rest < text.size() && text[rest] != ']' && text[rest] != '}') return shape();
  auto v = base::parse_json(text.substr(start, end - start));
  if (!v) return shape();

  const base::json* servers = nullptr;
  {
    base::FieldReader r(*v, true);
    // The reader passes over this key because its value is fetched by find_ci below and its type
    // is tested by hand.
    r.ignore("mcpServers");
    if (!r.finish()) return shape();
    servers = base::find_ci(*v, "mcpServers");
  }
  if (!servers || servers->is_null() || !servers->is_object()) return shape();

  // Decode every entry first (a decoding failure anywhere is the shape
  // message), then check them in name order.
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    McpServer s;
    const base::json& e = it.value();
    // A null entry is not refused on this line, but without a command or url it cannot pass the
    // loop at the end.
    if (!e.is_object() && !e.is_null()) return shape();
    base::FieldReader r(e, true);
    r.str("type", s.type).str("command", s.command).strings("args", s.args).str("url", s.url).ignore("env");
    if (!r.finish()) return shape();
    // Presence is kept apart from content: an empty args list beside a url is refused below, while
    // a null counts as absent.
    if (const base::json* a = base::find_ci(e, "args"); a && !a->is_null()) s.has_args = true;
    if (const base::json* env = base::find_ci(e, "env"); env && !env->is_null()) {
      if (!env->is_object()) return shape();
      for (auto kv = env->begin(); kv != env->end(); ++kv) {
        // A null variable becomes the empty string; a number or boolean gets the shape message.
        if (kv.value().is_null()) {
          s.env[kv.key()] = "";
          continue;
        }
        if (!kv.value().is_string()) return shape();
        s.env[kv.key()] = kv.value().get<std::string>();
      }
      s.has_env = true;
    }
    out[it.key()] = std::move(s);
  }
  // A server has either a command, with args and env optional, or a url with neither of them;
  // both, none or a non-empty type fail. The map is sorted, so of several bad servers the first by
  // name is reported.
  for (const auto& [name, s] : out) {
    bool by_command = !s.command.empty() && s.url.empty();
    bool by_url = (s.url.starts_with("https://") || s.url.starts_with("http://")) && s.command.empty() &&
                  !s.has_args && !s.has_env;
    if (!matches(idPattern(), name) || !s.type.empty() || !(by_command || by_url))
      return std::unexpected(bad(fmt::format(
          "mcp server {}: a name of letters, digits, - or _ with either a command or an http(s) url",
          base::quote(name))));
  }
  return out;
}

}  // namespace kiv::board
