// The claude and codex log collectors and their per-file cache.
#include "provider/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <fmt/format.h>
#include <simdjson.h>

#include "base/clock.h"
#include "base/utf8.h"
#include "provider/fields.h"

namespace kiv::provider {

void to_json(base::ordered_json& j, const Row& r) {
  j = base::ordered_json{{"day", r.Day},     {"project", r.Project}, {"model", r.Model},
                         {"input", r.Input}, {"output", r.Output},   {"messages", r.Messages}};
}

std::string minutesName(int64_t minutes) {
  if (minutes <= 0) return "current";
  if (minutes % 1440 == 0) return fmt::format("{}d", minutes / 1440);
  if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
  return fmt::format("{}m", minutes);
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool dayOf(std::string_view text, std::string& day, int64_t& ms) {
  auto at = base::parse_rfc3339(text);
  if (!at) return false;
  ms = *at;
  day = base::local_day(ms);
  return true;
}

namespace {

// The entries of a folder, sorted, with a name filter; none when it cannot
// be read. Names are matched as they are, so a folder named with glob
// characters is read like any other.
std::vector<std::string> entries(const std::string& dir, const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (keep(n)) out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool jsonl(std::string_view n) { return n.size() > 6 && n.ends_with(".jsonl"); }
bool any(std::string_view) { return true; }

int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::vector<const fileState*> Cache::eachFile(const std::vector<std::string>& paths, int64_t now, const LineFn& fn) {
  const int64_t cutoff = base::add_local_days(now, -8) * 1'000'000;
  std::set<std::string> visited;
  std::vector<const fileState*> out;
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || nanos(st.st_mtim) < cutoff) continue;
    visited.insert(path);
    auto it = files.find(path);
    if (it == files.end() || st.st_size < it->second.off || nanos(st.st_mtim) < it->second.mod)
      it = files.insert_or_assign(path, fileState{}).first;
    fileState& fs = it->second;
    if (fs.off < st.st_size && fs.off < kLogFileMax) {
      // Non-blocking and checked on the descriptor: a fifo or a file swapped
      // for one since the look-up never holds the reader.
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      struct stat fst;
      if (fd >= 0 && ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && ::lseek(fd, fs.off, SEEK_SET) == fs.off) {
        int64_t budget = kLogFileMax - fs.off;
        int64_t used = Lines(
            [&](char* buf, size_t n) -> ssize_t {
              if (budget <= 0) return 0;
              ssize_t k = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(budget, int64_t(n))));
              if (k > 0) budget -= k;
              return k;
            },
            kLogLineMax, false, [&](std::string_view line) { fn(fs, line, now); });
        fs.off += used;
      }
      if (fd >= 0) ::close(fd);
    }
    fs.mod = nanos(st.st_mtim);
    out.push_back(&fs);
  }
  for (auto it = files.begin(); it != files.end();) it = visited.contains(it->first) ? std::next(it) : files.erase(it);
  return out;
}

Report merge(const std::vector<const fileState*>& states, int64_t now) {
  const std::string cutoff = base::local_day(base::add_local_days(now, -8));
  std::map<std::string, Row> merged;  // key: day + project + model, the sort order
  Report r;
  for (const fileState* s : states) {
    for (const auto& [key, row] : s->rows) {
      if (row.Day < cutoff) continue;
      std::string k = row.Day + row.Project + row.Model;
      // Two triples can join to one text; keep them apart, in that order.
      auto [it, fresh] = merged.try_emplace(k + '\0' + row.Day + '\0' + row.Project, row);
      if (!fresh) {
        it->second.Input += row.Input;
        it->second.Output += row.Output;
        it->second.Messages += row.Messages;
      }
    }
    r.LastUsedAt = std::max(r.LastUsedAt, s->last);
  }
  for (auto& [_, row] : merged) r.Rows.push_back(std::move(row));
  return r;
}

namespace {

using base::json;

// One object of a log line, read through nlohmann-json: keys without regard
// to letter case, a value of the wrong type counting as absent.
class PlainObj {
 public:
  explicit PlainObj(const json& v) : v_(&v) {}
  std::string_view str(std::string_view key) const {
    const json* v = base::find_ci(*v_, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
  }
  std::optional<PlainObj> object(std::string_view key) const {
    const json* o = fields::object(*v_, key);
    return o ? std::optional<PlainObj>(PlainObj(*o)) : std::nullopt;
  }
  int64_t num(std::string_view key) const { return base::get_int(*v_, key).value_or(0); }
  double number(std::string_view key) const { return base::get_number(*v_, key).value_or(0); }

 private:
  const json* v_;
};

// The same reads over a simdjson document, picking the value PlainObj would
// see: nlohmann keeps the last of repeated keys and finds a key of another
// case as the first such key in byte order, so this does too.
class FastObj {
 public:
  explicit FastObj(simdjson::dom::object o) : o_(o) {}
  std::string_view str(std::string_view key) const {
    auto v = find(key);
    std::string_view text;
    if (!v || v->get(text) != simdjson::SUCCESS) return {};
    return text;
  }
  std::optional<FastObj> object(std::string_view key) const {
    auto v = find(key);
    simdjson::dom::object o;
    if (!v || v->get(o) != simdjson::SUCCESS) return std::nullopt;
    return FastObj(o);
  }
  int64_t num(std::string_view key) const {
    auto v = find(key);
    if (!v) return 0;
    switch (v->type()) {
      case simdjson::dom::element_type::INT64:
        return v->get_int64().value_unsafe();
      case simdjson::dom::element_type::UINT64:  // only above INT64_MAX: out of range
        return 0;
      case simdjson::dom::element_type::DOUBLE: {
        double d = v->get_double().value_unsafe();
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return 0;
        return static_cast<int64_t>(d);
      }
      default:
        return 0;
    }
  }
  double number(std::string_view key) const {
    auto v = find(key);
    if (!v) return 0;
    switch (v->type()) {
      case simdjson::dom::element_type::INT64:
        return static_cast<double>(v->get_int64().value_unsafe());
      case simdjson::dom::element_type::UINT64:
        return static_cast<double>(v->get_uint64().value_unsafe());
      case simdjson::dom::element_type::DOUBLE:
        return v->get_double().value_unsafe();
      default:
        return 0;
    }
  }

 private:
  std::optional<simdjson::dom::element> find(std::string_view key) const {
    // The fields are walked once per object; lines hold a handful each.
    if (!walked_) {
      walked_ = true;
      for (auto field : o_) {
        if (count_ == kKept) {
          count_ = kKept + 1;  // too many: look up by walking the object
          break;
        }
        keys_[count_] = field.key;
        values_[count_++] = field.value;
      }
    }
    std::optional<simdjson::dom::element> exact, folded;
    std::string_view foldedKey;
    auto consider = [&](std::string_view k, simdjson::dom::element v) {
      if (k == key) exact = v;
      else if (!exact && base::ascii_iequal(k, key) && (!folded || k <= foldedKey)) {
        folded = v;
        foldedKey = k;
      }
    };
    if (count_ <= kKept) {
      for (size_t i = 0; i < count_; ++i) consider(keys_[i], values_[i]);
    } else {
      for (auto field : o_) consider(field.key, field.value);
    }
    return exact ? exact : folded;
  }
  static constexpr size_t kKept = 12;
  simdjson::dom::object o_;
  mutable bool walked_ = false;
  mutable size_t count_ = 0;
  mutable std::array<std::string_view, kKept> keys_;
  mutable std::array<simdjson::dom::element, kKept> values_;
};

Row& rowOf(fileState& s, const std::string& day, const std::string& project, const std::string& model) {
  auto [it, fresh] = s.rows.try_emplace(RowKey{day, project, model});
  if (fresh) it->second = Row{day, project, model};
  return it->second;
}

template <class Obj>
void claudeLine(fileState& s, const Obj& v) {
  if (v.str("type") != "assistant") return;
  auto msg = v.object("message");
  auto usage = msg ? msg->object("usage") : std::nullopt;
  if (!usage) return;
  std::string_view model = msg->str("model");
  if (model == "<synthetic>") return;
  std::string day;
  int64_t at = 0;
  if (!dayOf(v.str("timestamp"), day, at)) return;
  std::string_view id = msg->str("id");
  if (!id.empty() && !s.seen.emplace(id).second) return;
  Row& r = rowOf(s, day, lastElement(v.str("cwd")), std::string(model));
  r.Input += usage->num("input_tokens") + usage->num("cache_creation_input_tokens") +
             usage->num("cache_read_input_tokens");
  r.Output += usage->num("output_tokens");
  r.Messages += 1;
  s.last = std::max(s.last, at);
}

template <class Obj>
void codexLine(fileState& s, const Obj& v) {
  std::string_view type = v.str("type");
  auto payload = v.object("payload");
  if (type == "session_meta") {
    s.project = lastElement(payload ? payload->str("cwd") : "");
    return;
  }
  if (type == "turn_context") {
    s.model = payload ? payload->str("model") : "";
    return;
  }
  if (type != "event_msg" || !payload || payload->str("type") != "token_count") return;
  std::string day;
  int64_t at = 0;
  if (!dayOf(v.str("timestamp"), day, at)) return;
  if (auto info = payload->object("info")) {
    auto total = info->object("total_token_usage");
    int64_t in = total ? total->num("input_tokens") : 0, out = total ? total->num("output_tokens") : 0;
    int64_t dIn = in - s.totalIn, dOut = out - s.totalOut;
    if (dIn > 0 || dOut > 0) {
      Row& r = rowOf(s, day, s.project, s.model);
      if (dIn > 0) r.Input += dIn;
      if (dOut > 0) r.Output += dOut;
      r.Messages += 1;
      s.totalIn = in;
      s.totalOut = out;
      s.last = std::max(s.last, at);
    }
  }
  if (auto limits = payload->object("rate_limits"); limits && at >= s.windowAt) {
    s.window.clear();
    s.plan = limits->str("plan_type");
    s.windowAt = at;
    for (const char* key : {"primary", "secondary"}) {
      auto w = limits->object(key);
      if (!w) continue;
      s.window.push_back(
          Window{minutesName(w->num("window_minutes")), w->number("used_percent"), EpochMs(w->num("resets_at")), "reported"});
    }
  }
}

// Lines up to this size go through simdjson, with a parser whose buffers
// grow to the longest such line of one pass; longer ones, and any line
// simdjson refuses (numbers beyond 64 bits, deep nesting, a stray byte after
// the object), are read by nlohmann-json, which the results then follow.
constexpr size_t kFastLineMax = 1 << 20;

// The line function of one pass: its parser and padded copy live as long as
// the pass.
template <void (*OnPlain)(fileState&, const PlainObj&), void (*OnFast)(fileState&, const FastObj&)>
LineFn lineFn(LineReader reader) {
  if (reader == LineReader::Plain)
    return [](fileState& s, std::string_view line, int64_t) {
      if (auto v = fields::decode(line)) OnPlain(s, PlainObj(*v));
    };
  struct Pass {
    simdjson::dom::parser parser{kFastLineMax};
    std::string padded;
  };
  return [pass = std::make_shared<Pass>()](fileState& s, std::string_view line, int64_t) {
    auto t = base::trim(line);
    if (t.empty() || t.front() != '{') return;
    if (t.size() <= kFastLineMax) {
      pass->padded.assign(t);
      pass->padded.resize(t.size() + simdjson::SIMDJSON_PADDING);
      simdjson::dom::object o;
      if (pass->parser.parse(pass->padded.data(), t.size(), false).get(o) == simdjson::SUCCESS) {
        OnFast(s, FastObj(o));
        return;
      }
    }
    if (auto v = fields::decode(t)) OnPlain(s, PlainObj(*v));
  };
}

}  // namespace

LineFn claudeLineFn(LineReader reader) { return lineFn<claudeLine<PlainObj>, claudeLine<FastObj>>(reader); }
LineFn codexLineFn(LineReader reader) { return lineFn<codexLine<PlainObj>, codexLine<FastObj>>(reader); }

Report claudeLogs(std::string_view folder, int64_t now, Cache& cache) {
  const std::string projects = std::string(folder) + "/projects";
  std::vector<std::string> logs, subagents;
  for (const std::string& p : entries(projects, any)) {
    const std::string dir = projects + "/" + p;
    for (const std::string& f : entries(dir, jsonl)) logs.push_back(dir + "/" + f);
    for (const std::string& c : entries(dir, any))
      for (const std::string& f : entries(dir + "/" + c + "/subagents", jsonl))
        subagents.push_back(dir + "/" + c + "/subagents/" + f);
  }
  logs.insert(logs.end(), subagents.begin(), subagents.end());
  return merge(cache.eachFile(logs, now, claudeLineFn(LineReader::Fast)), now);
}

Report codexRollouts(std::string_view folder, int64_t now, Cache& cache) {
  std::vector<std::string> paths;
  for (int back = 0; back <= 8; ++back) {
    std::string day = base::local_day(base::add_local_days(now, -back));  // YYYY-MM-DD
    std::string dir = std::string(folder) + "/sessions/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" +
                      day.substr(8, 2);
    for (const std::string& f : entries(dir, [](std::string_view n) { return n.starts_with("rollout-") && jsonl(n); }))
      paths.push_back(dir + "/" + f);
  }
  auto states = cache.eachFile(paths, now, codexLineFn(LineReader::Fast));
  Report r = merge(states, now);
  const fileState* newest = nullptr;
  for (const fileState* s : states)
    if (s->windowAt > 0 && (!newest || s->windowAt > newest->windowAt)) newest = s;
  if (newest) {
    r.Plan = newest->plan;
    for (const Window& w : newest->window)
      if (w.ResetsAt == 0 || w.ResetsAt > now) r.Windows.push_back(w);
  }
  return r;
}

const std::map<std::string, Collector, std::less<>>& Collectors() {
  static const std::map<std::string, Collector, std::less<>> t{{"claude", claudeLogs}, {"codex", codexRollouts}};
  return t;
}

}  // namespace kiv::provider
