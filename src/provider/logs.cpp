// The claude and codex log collectors and their per-file cache.
#include "provider/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <fmt/format.h>
#include <simdjson.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

namespace {

// Token counts come from files anyone can write: a count read is never
// negative, and totals stop at the type's limit instead of wrapping.
int64_t clampCount(int64_t read) { return std::max<int64_t>(read, 0); }
void addCount(int64_t& total, int64_t n) { total = base::saturating_add(total, n); }

// lastElement without the copy.
std::string_view lastElementView(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string lastElement(std::string_view path) { return std::string(lastElementView(path)); }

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
std::vector<std::string> sortedEntries(const std::string& dir, const std::function<bool(std::string_view)>& keep) {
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

// Reads of this size keep syscalls few while what was read still sits in
// the processor's cache when the lines are scanned.
constexpr int64_t kReadMax = 256 << 10;

std::vector<const fileState*> Cache::eachFile(const std::vector<std::string>& paths, int64_t now, const LineFn& fn) {
  const int64_t cutoff = base::add_local_days(now, -8) * 1'000'000;
  std::set<std::string> visited;
  std::vector<const fileState*> out;
  std::string buffer;  // shared by the files of the pass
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
        // Large reads for large files; small ones keep the buffer small.
        if (int64_t want = std::clamp<int64_t>(fst.st_size - fs.off, 0, kReadMax); int64_t(buffer.size()) < want)
          buffer.resize(size_t(want));
        int64_t used = Lines(
            [&](char* buf, size_t n) -> ssize_t {
              if (budget <= 0) return 0;
              ssize_t k = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(budget, int64_t(n))));
              if (k > 0) budget -= k;
              return k;
            },
            kLogLineMax, false, [&](std::string_view line) { fn(fs, line, now); }, &buffer);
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
        addCount(it->second.Input, row.Input);
        addCount(it->second.Output, row.Output);
        addCount(it->second.Messages, row.Messages);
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

using simdjson::dom::element;

// Which of a few wanted keys each key of an object stands for, as PlainObj's
// lookup decides it once the whole object is seen: nlohmann keeps the last of
// repeated keys and finds a key of another case as the first such key in
// byte order.
template <size_t N>
struct Wanted {
  const std::array<std::string_view, N>& keys;
  std::array<bool, N> exact{};
  std::array<std::string_view, N> folded{};
  std::array<bool, N> any{};
  // The index whose value the key's value replaces; N for none.
  size_t take(std::string_view k) {
    for (size_t i = 0; i < N; ++i) {
      if (k.size() != keys[i].size()) continue;
      if (k == keys[i]) {
        exact[i] = any[i] = true;
        return i;
      }
      if (!exact[i] && base::ascii_iequal(k, keys[i]) && (!any[i] || k <= folded[i])) {
        any[i] = true;
        folded[i] = k;
        return i;
      }
    }
    return N;
  }
};

// The values of a few keys of one object, found in one walk over it.
template <size_t N>
std::array<std::optional<element>, N> pick(simdjson::dom::object o, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<element>, N> out;
  Wanted<N> w{keys};
  for (auto field : o)
    if (size_t i = w.take(field.key); i < N) out[i] = field.value;
  return out;
}

std::string_view text(const std::optional<element>& v) {
  std::string_view t;
  if (!v || v->get(t) != simdjson::SUCCESS) return {};
  return t;
}

std::optional<simdjson::dom::object> object(const std::optional<element>& v) {
  simdjson::dom::object o;
  if (!v || v->get(o) != simdjson::SUCCESS) return std::nullopt;
  return o;
}

// base::get_int's reading: unsigned beyond 63 bits and floats out of range
// count as absent, other floats are cut towards zero.
int64_t int64Of(const std::optional<element>& v) {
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

double number(const std::optional<element>& v) {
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

// PlainObj's reads over a simdjson object.
class FastObj {
 public:
  explicit FastObj(simdjson::dom::object o) : o_(o) {}
  std::string_view str(std::string_view key) const { return text(find(key)); }
  std::optional<FastObj> object(std::string_view key) const {
    auto o = provider::object(find(key));
    return o ? std::optional<FastObj>(FastObj(*o)) : std::nullopt;
  }
  int64_t num(std::string_view key) const { return int64Of(find(key)); }
  double number(std::string_view key) const { return provider::number(find(key)); }

 private:
  std::optional<element> find(std::string_view key) const { return pick<1>(o_, {key})[0]; }
  simdjson::dom::object o_;
};

// The local day of the instants of one pass. A day without a clock change
// is remembered as its span, which the lines of a log mostly fall in.
class Days {
 public:
  bool of(std::string_view text, std::string& day, int64_t& ms) {
    auto at = base::parse_rfc3339(text);
    if (!at) return false;
    ms = *at;
    if (ms >= from_ && ms < to_) {
      day = day_;
      return true;
    }
    day = base::local_day(ms);
    constexpr int64_t kDayMs = 86'400'000;
    int64_t from = base::local_midnight(ms), to = base::local_midnight(from + kDayMs + kDayMs / 4);
    if (to - from == kDayMs && ms >= from && ms < to && base::local_day(from) == day &&
        base::local_day(to - 1) == day) {
      from_ = from;
      to_ = to;
      day_ = day;
    }
    return true;
  }

 private:
  int64_t from_ = 0, to_ = 0;  // [from_, to_) are the instants of day_
  std::string day_;
};

// The row of a day, project and model, looked up through a key whose texts
// keep their capacity from line to line.
Row& rowOf(fileState& s, RowKey& key, std::string_view day, std::string_view project, std::string_view model) {
  std::get<0>(key).assign(day);
  std::get<1>(key).assign(project);
  std::get<2>(key).assign(model);
  auto it = s.rows.find(key);
  if (it == s.rows.end()) it = s.rows.emplace(key, Row{std::get<0>(key), std::get<1>(key), std::get<2>(key)}).first;
  return it->second;
}

// What the claude line function reads of a line.
struct ClaudeEntry {
  std::string_view type, timestamp, cwd, id, model;
  bool usage = false;  // message.usage is an object
  int64_t input = 0, output = 0, cacheCreation = 0, cacheRead = 0;
};

ClaudeEntry claudeEntry(const PlainObj& v) {
  ClaudeEntry e;
  e.type = v.str("type");
  e.timestamp = v.str("timestamp");
  e.cwd = v.str("cwd");
  auto msg = v.object("message");
  if (!msg) return e;
  e.id = msg->str("id");
  e.model = msg->str("model");
  auto usage = msg->object("usage");
  if (!usage) return e;
  e.usage = true;
  e.input = usage->num("input_tokens");
  e.output = usage->num("output_tokens");
  e.cacheCreation = usage->num("cache_creation_input_tokens");
  e.cacheRead = usage->num("cache_read_input_tokens");
  return e;
}

ClaudeEntry claudeEntry(simdjson::dom::object v) {
  auto top = pick<4>(v, {"type", "timestamp", "cwd", "message"});
  ClaudeEntry e;
  e.type = text(top[0]);
  if (e.type != "assistant") return e;  // counts nothing: the rest is not needed
  e.timestamp = text(top[1]);
  e.cwd = text(top[2]);
  auto msg = object(top[3]);
  if (!msg) return e;
  auto m = pick<3>(*msg, {"id", "model", "usage"});
  e.id = text(m[0]);
  e.model = text(m[1]);
  auto usage = object(m[2]);
  if (!usage) return e;
  e.usage = true;
  auto u = pick<4>(*usage, {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"});
  e.input = int64Of(u[0]);
  e.output = int64Of(u[1]);
  e.cacheCreation = int64Of(u[2]);
  e.cacheRead = int64Of(u[3]);
  return e;
}

// A strict reader of one line that takes what the claude line function needs
// in one pass over the bytes, without building a document. It accepts only
// text that nlohmann-json accepts too, and gives up on anything it does not
// settle itself: an escape in a key or in a text it reads, a count that is
// not a plain integer of at most 18 digits, a number that might not be
// finite, nesting beyond the limit, broken text. The line then goes to the
// readers above, which decide.
class ClaudeScan {
 public:
  explicit ClaudeScan(std::string_view line)
      : p_(reinterpret_cast<const unsigned char*>(line.data())), e_(p_ + line.size()) {}

  bool read(ClaudeEntry& out) {
    if (!top(out)) return false;
    space();
    return p_ == e_;
  }

 private:
  // What a wanted key found: nothing, a text without escapes, an object
  // (read by the caller), an integer, or a value of another kind.
  enum class Kind { None, Text, Object, Int, Other };

  static constexpr size_t kDepthMax = 64;

  void space() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    space();
    if (p_ == e_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  // The items of an object or an array, p_ just past its opening bracket,
  // each read by item.
  template <class Item>
  bool items(unsigned char close, Item&& item) {
    if (++depth_ > kDepthMax) return false;
    space();
    if (p_ < e_ && *p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      space();
      if (!item()) return false;
      space();
      if (p_ == e_) return false;
      if (*p_ == close) {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // The members of an object, p_ just past its "{": each key to fn, which
  // reads the value.
  template <class Fn>
  bool members(Fn&& fn) {
    return items('}', [&] {
      std::string_view key;
      bool plain = true;
      if (p_ == e_ || *p_ != '"' || !string(key, plain) || !plain || !eat(':')) return false;
      space();
      return fn(key);
    });
  }

  bool top(ClaudeEntry& out) {
    static constexpr std::array<std::string_view, 4> keys{"type", "timestamp", "cwd", "message"};
    Wanted<4> w{keys};
    std::array<std::string_view*, 3> texts{&out.type, &out.timestamp, &out.cwd};
    ClaudeEntry msg;  // the message chosen so far
    if (!eat('{')) return false;
    bool ok = members([&](std::string_view key) {
      size_t i = w.take(key);
      if (i == 3) {
        ClaudeEntry m;
        if (!message(m)) return false;
        msg = m;
        return true;
      }
      if (i == 4) return value();
      return text(*texts[i]);
    });
    out.id = msg.id;
    out.model = msg.model;
    out.usage = msg.usage;
    out.input = msg.input;
    out.output = msg.output;
    out.cacheCreation = msg.cacheCreation;
    out.cacheRead = msg.cacheRead;
    return ok;
  }

  // A value where a text is wanted: the text when it is one, else empty.
  bool text(std::string_view& out) {
    out = {};
    if (p_ == e_ || *p_ != '"') return value();
    bool plain = true;
    return string(out, plain) && plain;
  }

  // A value where the message object is wanted; another kind leaves m empty.
  bool message(ClaudeEntry& m) {
    if (p_ == e_ || *p_ != '{') return value();
    ++p_;
    static constexpr std::array<std::string_view, 3> keys{"id", "model", "usage"};
    Wanted<3> w{keys};
    return members([&](std::string_view key) {
      switch (w.take(key)) {
        case 0: return text(m.id);
        case 1: return text(m.model);
        case 2: return usage(m);
        default: return value();
      }
    });
  }

  bool usage(ClaudeEntry& m) {
    m.usage = false;
    m.input = m.output = m.cacheCreation = m.cacheRead = 0;
    if (p_ == e_ || *p_ != '{') return value();
    ++p_;
    m.usage = true;
    static constexpr std::array<std::string_view, 4> keys{"input_tokens", "output_tokens",
                                                          "cache_creation_input_tokens", "cache_read_input_tokens"};
    Wanted<4> w{keys};
    std::array<int64_t*, 4> counts{&m.input, &m.output, &m.cacheCreation, &m.cacheRead};
    return members([&](std::string_view key) {
      size_t i = w.take(key);
      return i == 4 ? value() : count(*counts[i]);
    });
  }

  // A value where a count is wanted: a plain integer, 0 for another kind.
  bool count(int64_t& out) {
    out = 0;
    if (p_ == e_ || (*p_ != '-' && (*p_ < '0' || *p_ > '9'))) return value();
    const unsigned char* s = p_;
    bool neg = *p_ == '-';
    if (neg) ++p_;
    int64_t v = 0;
    int digits = 0;
    for (; p_ < e_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (++digits > 18) return false;
      v = v * 10 + (*p_ - '0');
    }
    if (digits == 0 || (digits > 1 && s[neg] == '0')) return false;
    if (p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = neg ? -v : v;
    return true;
  }

  // Any value, checked and passed over.
  bool value() {
    if (p_ == e_) return false;
    switch (*p_) {
      case '"': {
        std::string_view t;
        bool plain = true;
        return string(t, plain);
      }
      case '{':
        ++p_;
        return members([&](std::string_view) { return value(); });
      case '[':
        ++p_;
        return elements();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool elements() {
    return items(']', [&] { return value(); });
  }

  bool literal(std::string_view word) {
    if (size_t(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // JSON's number form. Long ones and those with a long exponent are left
  // to the other readers: nlohmann-json refuses a number that is not finite.
  bool number() {
    const unsigned char* s = p_;
    auto digits = [&] {
      const unsigned char* d = p_;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    if (p_ < e_ && *p_ == '-') ++p_;
    if (p_ == e_) return false;
    if (*p_ == '0') ++p_;
    else if (digits() == 0) return false;
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      auto n = digits();
      if (n == 0 || n > 2) return false;
    }
    return p_ - s <= 32;
  }

  // A string, p_ at its opening quote: its raw text, and whether it holds
  // no escape (the raw text is then the text). Control characters, bad
  // escapes, lone surrogates and bytes that are not UTF-8 refuse it.
  bool string(std::string_view& out, bool& plain) {
    const unsigned char* s = ++p_;
    for (;;) {
#ifdef __SSE2__
      // Sixteen bytes at a time up to a quote, a backslash, a control
      // character or a byte above 0x7f (negative as a signed byte).
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), blank = _mm_set1_epi8(0x20);
      while (e_ - p_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                               _mm_cmplt_epi8(v, blank)));
        if (m) {
          p_ += __builtin_ctz(static_cast<unsigned>(m));
          break;
        }
        p_ += 16;
      }
#endif
      if (p_ == e_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        out = std::string_view(reinterpret_cast<const char*>(s), size_t(p_ - s));
        ++p_;
        return true;
      }
      if (c == '\\') {
        plain = false;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool escape() {
    if (e_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        return true;
      case 'u': {
        int u = hex4(p_ + 2);
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
        p_ += 6;
        if (u < 0xD800 || u > 0xDBFF) return true;
        if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        int low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  int hex4(const unsigned char* h) const {
    if (e_ - h < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = h[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // One UTF-8 character of RFC 3629, p_ at its first byte (above 0x7f).
  bool utf8() {
    unsigned char c = *p_;
    int n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else return false;
    if (e_ - p_ <= n) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= n; ++i)
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    p_ += n + 1;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* e_;
  size_t depth_ = 0;
};

// What one pass of a line function keeps between lines.
struct Scratch {
  explicit Scratch(bool cacheDays) : cacheDays(cacheDays) {}
  Days days;
  bool cacheDays;  // through days, else through dayOf alone
  RowKey key;
  std::string day;
};

void claudeCount(fileState& s, const ClaudeEntry& e, Scratch& x) {
  if (e.type != "assistant" || !e.usage || e.model == "<synthetic>") return;
  int64_t at = 0;
  if (x.cacheDays ? !x.days.of(e.timestamp, x.day, at) : !dayOf(e.timestamp, x.day, at)) return;
  if (!e.id.empty() && !s.seen.emplace(e.id).second) return;
  Row& r = rowOf(s, x.key, x.day, lastElementView(e.cwd), e.model);
  int64_t input = clampCount(e.input);
  addCount(input, clampCount(e.cacheCreation));
  addCount(input, clampCount(e.cacheRead));
  addCount(r.Input, input);
  addCount(r.Output, clampCount(e.output));
  addCount(r.Messages, 1);
  s.last = std::max(s.last, at);
}

template <class Obj>
void codexLine(fileState& s, const Obj& v, Scratch& x) {
  std::string_view type = v.str("type");
  auto payload = v.object("payload");
  if (type == "session_meta") {
    s.project = lastElementView(payload ? payload->str("cwd") : "");
    return;
  }
  if (type == "turn_context") {
    s.model = payload ? payload->str("model") : "";
    return;
  }
  if (type != "event_msg" || !payload || payload->str("type") != "token_count") return;
  int64_t at = 0;
  if (x.cacheDays ? !x.days.of(v.str("timestamp"), x.day, at) : !dayOf(v.str("timestamp"), x.day, at)) return;
  if (auto info = payload->object("info")) {
    auto total = info->object("total_token_usage");
    int64_t in = total ? clampCount(total->num("input_tokens")) : 0;
    int64_t out = total ? clampCount(total->num("output_tokens")) : 0;
    // Both in [0, 2^63 - 1]: a difference cannot wrap.
    int64_t dIn = in - s.totalIn, dOut = out - s.totalOut;
    if (dIn > 0 || dOut > 0) {
      Row& r = rowOf(s, x.key, x.day, s.project, s.model);
      if (dIn > 0) addCount(r.Input, dIn);
      if (dOut > 0) addCount(r.Output, dOut);
      addCount(r.Messages, 1);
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

void claudePlain(fileState& s, const json& v, Scratch& x) { claudeCount(s, claudeEntry(PlainObj(v)), x); }
void claudeFast(fileState& s, simdjson::dom::object v, Scratch& x) { claudeCount(s, claudeEntry(v), x); }
bool claudeQuick(fileState& s, std::string_view line, Scratch& x) {
  ClaudeEntry e;
  if (!ClaudeScan(line).read(e)) return false;
  claudeCount(s, e, x);
  return true;
}
bool codexQuick(fileState&, std::string_view, Scratch&) { return false; }
void codexPlain(fileState& s, const json& v, Scratch& x) { codexLine(s, PlainObj(v), x); }
void codexFast(fileState& s, simdjson::dom::object v, Scratch& x) { codexLine(s, FastObj(v), x); }

// Whether a line may hold one of the values a line function acts on. A value
// is in the line as it is, or written with \u escapes: a line with neither
// cannot count and is not parsed.
template <size_t N>
bool mayHold(std::string_view line, const std::array<std::string_view, N>& values) {
  for (std::string_view v : values)
    if (line.find(v) != std::string_view::npos) return true;
  return line.find("\\u") != std::string_view::npos;
}
bool claudeMayCount(std::string_view line) { return mayHold<1>(line, {"assistant"}); }
bool codexMayCount(std::string_view line) {
  return mayHold<3>(line, {"token_count", "session_meta", "turn_context"});
}

// Lines up to this size go through simdjson, with a parser whose buffers
// grow to the longest such line of one pass; longer ones, and any line
// simdjson refuses (numbers beyond 64 bits, a stray byte after the object),
// are read by nlohmann-json, which the results then follow.
constexpr size_t kFastLineMax = 1 << 20;
// The nesting base::parse_json allows; simdjson counts depth the same way.
constexpr size_t kFastDepthMax = 64;

// The line function of one pass: its parser, padded copy and scratch live
// as long as the pass.
template <bool (*MayCount)(std::string_view), bool (*OnQuick)(fileState&, std::string_view, Scratch&),
          void (*OnFast)(fileState&, simdjson::dom::object, Scratch&), void (*OnPlain)(fileState&, const json&, Scratch&)>
LineFn lineFn(LineReader reader) {
  if (reader == LineReader::Plain)
    return [x = std::make_shared<Scratch>(false)](fileState& s, std::string_view line, int64_t) {
      if (auto v = fields::decode(line)) OnPlain(s, *v, *x);
    };
  struct Pass {
    simdjson::dom::parser parser{kFastLineMax};
    bool fast = parser.allocate(0, kFastDepthMax) == simdjson::SUCCESS;
    std::string padded;
    Scratch x{true};
  };
  return [pass = std::make_shared<Pass>()](fileState& s, std::string_view line, int64_t) {
    if (!MayCount(line)) return;
    auto t = base::trim(line);
    if (t.empty() || t.front() != '{') return;
    if (OnQuick(s, t, pass->x)) return;
    if (pass->fast && t.size() <= kFastLineMax) {
      pass->padded.assign(t);
      pass->padded.resize(t.size() + simdjson::SIMDJSON_PADDING);
      simdjson::dom::object o;
      if (pass->parser.parse(pass->padded.data(), t.size(), false).get(o) == simdjson::SUCCESS) {
        OnFast(s, o, pass->x);
        return;
      }
    }
    if (auto v = fields::decode(t)) OnPlain(s, *v, pass->x);
  };
}

}  // namespace

LineFn claudeLineFn(LineReader reader) { return lineFn<claudeMayCount, claudeQuick, claudeFast, claudePlain>(reader); }
LineFn codexLineFn(LineReader reader) { return lineFn<codexMayCount, codexQuick, codexFast, codexPlain>(reader); }

Report claudeLogs(std::string_view folder, int64_t now, Cache& cache) {
  const std::string projects = std::string(folder) + "/projects";
  std::vector<std::string> logs, subagents;
  for (const std::string& p : sortedEntries(projects, any)) {
    const std::string dir = projects + "/" + p;
    for (const std::string& f : sortedEntries(dir, jsonl)) logs.push_back(dir + "/" + f);
    for (const std::string& c : sortedEntries(dir, any))
      for (const std::string& f : sortedEntries(dir + "/" + c + "/subagents", jsonl))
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
    for (const std::string& f : sortedEntries(dir, [](std::string_view n) { return n.starts_with("rollout-") && jsonl(n); }))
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
