// Usage reports and model listings of the agent programs.
#include "provider/reports.h"

#include <algorithm>
#include <memory>

#include "base/clock.h"
#include "base/utf8.h"
#include "provider/fields.h"
#include "provider/logs.h"

namespace kiv::provider {

using base::json;
using fields::decode;
using fields::object;
using fields::str;

// Asks the agent programs for their account usage and reads their model listings. ReadReport picks
// a reader by provider; each draws its input through a shared byte limit and closes the process's
// standard input when its exchange allows. The claude and agy questions are on the command line,
// so their input is closed at once, while codex needs it open for a JSON-RPC handshake. The
// answers end as windows with a percentage used and a reset time in Unix ms. Model listings come
// from output already collected and touch no pipe.
void to_json(base::ordered_json& j, const Model& m) {
  j = base::ordered_json{{"id", m.ID}, {"name", m.Name}, {"group", m.Group}};
}

std::optional<std::vector<std::string>> ReportArgv(std::string_view provider) {
  if (provider == "claude")
    return std::vector<std::string>{"claude", "-p", "/usage", "--output-format", "stream-json", "--verbose"};
  if (provider == "codex") return std::vector<std::string>{"codex", "app-server"};
  if (provider == "antigravity") return std::vector<std::string>{"agy", "-p", "/usage", "--output-format", "json"};
  return std::nullopt;
}

std::optional<std::vector<std::string>> ModelsArgv(std::string_view provider) {
  if (provider == "codex") return std::vector<std::string>{"codex", "debug", "models"};
  if (provider == "antigravity") return std::vector<std::string>{"agy", "models"};
  return std::nullopt;
}

namespace {

// A value of another type counts as absent, so callers need only one null check.
const json* list(const json& obj, std::string_view key) {
  const json* v = base::find_ci(obj, key);
  return v && v->is_array() ? v : nullptr;
}

// A missing or unreadable time becomes 0, which a Window takes as unknown.
int64_t isoMS(std::string_view t) { return base::parse_rfc3339(t).value_or(0); }


// Reads at most kReportMax bytes in all; reading stops once done is set.
struct Limited {
  ReportIO& io;
  size_t left = kReportMax;
  bool done = false;
  bool failed = false;
  ssize_t operator()(char* buf, size_t n) {
    // Returning 0 looks like the end of input to the caller, so both an answer found and a used-up
    // allowance end the reading loop without a further read, which might block.
    if (done || left == 0) return 0;
    ssize_t k = io.read(buf, std::min(n, left));
    if (k < 0) failed = true;
    if (k > 0) left -= static_cast<size_t>(k);
    return k;
  }
  // Tells a broken pipe from an end of input without an answer; "<nil>" stands in the message for
  // the latter.
  std::string why() const { return failed ? "read failed" : "<nil>"; }
};

// Closes standard input once, either when called or at the latest on leaving the scope, so early
// returns need no closing of their own.
struct CloseIn {
  ReportIO& io;
  bool closed = false;
  void operator()() {
    if (!closed && io.closeIn) io.closeIn();
    closed = true;
  }
  ~CloseIn() { (*this)(); }
};

// Builds the window name from the group and, for a limit on one model, its display name: group
// "weekly" with model "Opus" gives "7d_opus". An unlisted group keeps its own name.
std::string claudeName(const json& limit) {
  static const std::map<std::string, std::string, std::less<>> groups{
      {"weekly", "7d"}, {"session", "5h"}, {"five_hour", "5h"}};
  std::string g = str(limit, "group");
  if (auto it = groups.find(g); it != groups.end()) g = it->second;
  if (const json* scope = object(limit, "scope"))
    if (const json* model = object(*scope, "model"))
      if (std::string d = str(*model, "display_name"); !d.empty()) g += "_" + base::lower(d);
  return g;
}

base::Result<UsageReport> claudeReport(ReportIO& io) {
  CloseIn closeIn{io};
  // The question is already in the arguments, so the program gets the end of its input before any
  // output is read.
  closeIn();
  Limited in{io};
  std::optional<base::Result<UsageReport>> answer;
  // std::ref matters: Lines must read through this very object, or done set in the callback would
  // not stop it and failed would not reach the message below.
  Lines(std::ref(in), kReportMax, true, [&](std::string_view line) {
    // Lines already buffered still arrive after done is set; the first answer stands.
    if (answer) return;
    auto v = decode(line);
    if (!v || str(*v, "type") != "assistant") return;
    const json* report = object(*v, "usage_report");
    if (!report) return;
    in.done = true;
    const json* limits = object(*report, "rate_limits");
    if (!limits) {
      answer = base::failf_tagged(ErrReport, "claude /usage: no plan limits in the report");
      return;
    }
    // The limits list stands in rate_limits, or beside it in the report.
    const json* entries = list(*limits, "limits");
    // Only a missing list falls back to the one beside it; an empty list in rate_limits is taken
    // as it is.
    if (!entries) entries = list(*report, "limits");
    UsageReport r;
    if (entries) {
      for (const json& e : *entries) {
        if (!e.is_object()) continue;
        auto pct = base::get_number(e, "percent");
        if (!pct) continue;
        // Percent is on the 0 to 100 scale already, so it is not multiplied here.
        r.Windows.push_back(Window{claudeName(e), *pct, isoMS(str(e, "resets_at")), "reported"});
      }
    }
    answer = std::move(r);
  });
  if (answer) return std::move(*answer);
  return base::failf_tagged(ErrReport, "claude /usage: no usage_report ({})", in.why());
}

// The length of the JSON value at the front of s: 0 while it may still be
// incomplete, npos when it cannot be one. Strings and nesting are followed
// without building anything.
size_t valueEnd(std::string_view s, bool ended) {
  // The caller strips leading blanks, so a scalar is at least one character long and 0 can only
  // mean "read more".
  if (s.empty()) return ended ? std::string_view::npos : 0;
  if (s[0] != '{' && s[0] != '[') {
    size_t i = 0;
    bool inStr = s[0] == '"', esc = false;
    for (i = inStr ? 1 : 0; i < s.size(); ++i) {
      char c = s[i];
      if (inStr) {
        if (esc) esc = false;
        else if (c == '\\') esc = true;
        else if (c == '"') return i + 1;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '[' || c == '"') {
        // A bare value ends where a blank or another value begins: "12 {" gives 2.
        return i;
      }
    }
    // A bare "12" at the end of the buffer may still grow into "123", so its length is known only
    // once input has ended; an unclosed string is then no value at all.
    return ended && !inStr ? s.size() : (ended ? std::string_view::npos : 0);
  }
  int depth = 0;
  bool inStr = false, esc = false;
  // Brackets inside strings do not count: {"a":"}"} ends at 9, not at the quoted brace. Depth does
  // not tell braces from square brackets; a mismatch is left to the parser.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') inStr = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return ended ? std::string_view::npos : 0;
}

// Values may span lines or share one, so this reads chunks into a buffer and cuts complete JSON
// values off its front until one is the usage command.
base::Result<UsageReport> antigravityReport(ReportIO& io) {
  CloseIn closeIn{io};
  closeIn();
  Limited in{io};
  std::string buf;
  char chunk[65536];
  bool ended = false;
  for (;;) {
    // Parse every complete value at the front of the buffer.
    while (!buf.empty()) {
      size_t start = buf.find_first_not_of(" \t\r\n");
      if (start == std::string::npos) {
        buf.clear();
        break;
      }
      std::string_view rest = std::string_view(buf).substr(start);
      size_t n = valueEnd(rest, ended);
      if (n == 0) break;  // not complete yet
      auto parsed = n == std::string_view::npos ? base::Result<json>(base::fail(base::ErrBadJSON))
                                                : base::parse_json(rest.substr(0, n));
      bool bad = !parsed;
      bool complete = !bad;
      json v = bad ? json() : std::move(*parsed);
      size_t used = start + (bad ? 0 : n);
      if (bad) return base::failf_tagged(ErrReport, "agy /usage: no usage report ({})", "invalid JSON");
      if (!complete) break;
      // Only now may the buffer change, since rest is a view into it; v holds its own copy of the
      // data.
      buf.erase(0, used);
      const json* cmd = object(v, "command");
      // Other values are dropped and the search goes on with what follows in the buffer.
      if (!cmd || str(*cmd, "name") != "usage") continue;
      UsageReport r;
      const json* data = object(*cmd, "data");
      if (const json* groups = data ? list(*data, "groups") : nullptr) {
        for (const json& g : *groups) {
          const json* buckets = g.is_object() ? list(g, "buckets") : nullptr;
          if (!buckets) continue;
          for (const json& b : *buckets) {
            if (!b.is_object()) continue;
            auto frac = base::get_number(b, "remaining_fraction");
            if (!frac) continue;
            // The program reports what remains, so it is turned round: a remaining fraction of
            // 0.25 is 75 percent used.
            r.Windows.push_back(Window{str(b, "id"), (1 - *frac) * 100, isoMS(str(b, "reset_time")), "reported"});
          }
        }
      }
      return r;
    }
    if (ended)
      return base::failf_tagged(ErrReport, "agy /usage: no usage report ({})", in.failed ? "read failed" : "EOF");
    ssize_t k = in(chunk, sizeof chunk);
    if (k <= 0) {
      // The loop runs once more after the end, so that valueEnd can judge the leftover bytes as
      // final.
      ended = true;
      continue;
    }
    buf.append(chunk, static_cast<size_t>(k));
  }
}

// Prefers the snapshots kept by limit id; the single rateLimits object is used only without them
// and is treated as the id "codex".
base::Result<UsageReport> codexReport(const json& result) {
  std::vector<std::pair<std::string, const json*>> snaps;
  const json* byId = object(result, "rateLimitsByLimitId");
  if (byId && !byId->empty()) {
    for (auto it = byId->begin(); it != byId->end(); ++it) snaps.emplace_back(it.key(), &it.value());
  } else if (const json* one = object(result, "rateLimits")) {
    snaps.emplace_back("codex", one);
  }
  UsageReport r;
  for (auto& [id, snap] : snaps) {
    if (!snap->is_object()) continue;
    std::string plan = str(*snap, "planType");
    // The first plan found holds until the "codex" snapshot names one, which replaces it whatever
    // the order.
    if (!plan.empty() && (r.Plan.empty() || id == "codex")) r.Plan = plan;
    for (const char* key : {"primary", "secondary"}) {
      const json* w = object(*snap, key);
      if (!w) continue;
      std::string name = minutesName(base::get_int(*w, "windowDurationMins").value_or(0));
      // Limits other than the main one carry their id, so that two windows of equal length keep
      // different names, such as "5h" and "5h_x".
      if (id != "codex") name += "_" + id;
      r.Windows.push_back(Window{name, base::get_number(*w, "usedPercent").value_or(0),
                                 EpochMs(base::get_int(*w, "resetsAt").value_or(0)), "reported"});
    }
  }
  // Names sort as text, and the stable sort keeps equal names in the order they were read.
  std::stable_sort(r.Windows.begin(), r.Windows.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  return r;
}

// The exchange is initialize (id 0), its answer, then initialized and the rate-limit request (id
// 1), then the report. Standard input stays open until the return because the callback still
// writes to it.
base::Result<UsageReport> codexReport(ReportIO& io) {
  CloseIn closeIn{io};
  if (!io.write(R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"kivd","version":"1"}}})"
                "\n"))
    return base::failf_tagged(ErrReport, "codex app-server: write initialize failed");
  Limited in{io};
  std::optional<base::Result<UsageReport>> answer;
  Lines(std::ref(in), kReportMax, true, [&](std::string_view line) {
    if (answer) return;
    auto v = decode(line);
    if (!v) return;
    auto id = base::get_int(*v, "id");
    // Messages without an id are notifications, not answers, and are passed over.
    if (!id) return;
    const json* err = base::find_ci(*v, "error");
    // A null error counts as no error; a real one ends the exchange, whichever request it answers.
    if (err && !err->is_null()) {
      in.done = true;
      answer = base::failf_tagged(ErrReport, "codex app-server answered with a JSON-RPC error");
      return;
    }
    // The limits are requested only after initialize has been answered; reading then goes on for
    // the answer with id 1.
    if (*id == 0) {
      bool a = io.write(R"({"method":"initialized"})" "\n");
      bool b = io.write(R"({"id":1,"method":"account/rateLimits/read"})" "\n");
      if (!a || !b) {
        in.done = true;
        answer = base::failf_tagged(ErrReport, "{}",
                                    !a && !b ? "codex app-server: write failed; write failed"
                                             : "codex app-server: write failed");
      }
      return;
    }
    const json* result = base::find_ci(*v, "result");
    if (*id == 1 && result && result->is_object()) {
      in.done = true;
      answer = codexReport(*result);
    }
  });
  if (answer) return std::move(*answer);
  return base::failf_tagged(ErrReport, "codex app-server: no rateLimits response ({})", in.why());
}

}  // namespace

base::Result<UsageReport> ReadReport(std::string_view provider, ReportIO& io) {
  if (provider == "claude") return claudeReport(io);
  if (provider == "antigravity") return antigravityReport(io);
  if (provider == "codex") return codexReport(io);
  // An unknown provider still has its input closed, which keeps the promise made for every way
  // out.
  CloseIn closeIn{io};
  return base::failf_tagged(ErrReport, "no usage report for {}", provider);
}

// The claude list is fixed and ignores out; the others are read from it, and entries without an id
// are skipped.
std::vector<Model> Models(std::string_view provider, std::string_view out) {
  std::vector<Model> models;
  if (provider == "claude") {
    for (const char* id : {"fable", "opus", "sonnet", "haiku"}) {
      std::string name = id;
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      models.push_back(Model{id, name, "Latest"});
    }
  } else if (provider == "codex") {
    auto v = base::parse_first_value(out);
    const json* list = v && v->is_object() ? base::find_ci(*v, "models") : nullptr;
    if (list && list->is_array()) {
      for (const json& m : *list) {
        if (!m.is_object()) continue;
        std::string slug = str(m, "slug");
        // Only models marked "list" are offered; a missing visibility leaves the model out too.
        if (slug.empty() || str(m, "visibility") != "list") continue;
        std::string name = str(m, "display_name");
        models.push_back(Model{slug, name.empty() ? slug : name, "Codex"});
      }
    }
  } else if (provider == "antigravity") {
    size_t at = 0;
    // The bound is inclusive and a last line without a line break moves at to size + 1, which ends
    // the loop.
    while (at <= out.size()) {
      size_t nl = out.find('\n', at);
      std::string_view line = base::trim(out.substr(at, nl == std::string_view::npos ? out.npos : nl - at));
      at = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
      size_t tab = line.find('\t');
      // Model lines have the form id, tab, name; lines without a tab, such as headings, are passed
      // over.
      if (tab == std::string_view::npos) continue;
      std::string id(base::trim(line.substr(0, tab))), rest(base::trim(line.substr(tab + 1)));
      if (id.empty()) continue;
      std::string name = rest.empty() ? id : rest;
      // The group is the first word of the name, or the whole name when it has no blank.
      models.push_back(Model{id, name, name.substr(0, name.find(' '))});
    }
  }
  return models;
}

}  // namespace kiv::provider
