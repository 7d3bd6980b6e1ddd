#include "base/json.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json_pieces.h"
#include "base/utf8.h"

namespace kiv::base {

std::string dump(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string compact_json(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_str = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_str) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

namespace {

// The next '<', '>' or '&' at or after from, or the size.
size_t next_html(std::string_view s, size_t from) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    t['<'] = t['>'] = t['&'] = true;
    return t;
  }();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = from;
  // Eight bytes at a time where none of the three can be among them.
  while (i + 8 <= n) {
    if (kTable[p[i]] | kTable[p[i + 1]] | kTable[p[i + 2]] | kTable[p[i + 3]] | kTable[p[i + 4]] |
        kTable[p[i + 5]] | kTable[p[i + 6]] | kTable[p[i + 7]])
      break;
    i += 8;
  }
  while (i < n && !kTable[p[i]]) ++i;
  return i;
}

const char* html_escape(char c) {
  switch (c) {
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    default: return "\\u0026";
  }
}

}  // namespace

void append_escaped_html(std::string& out, std::string_view raw_json) {
  size_t i = 0;
  for (;;) {
    size_t j = next_html(raw_json, i);
    out.append(raw_json.data() + i, j - i);
    if (j == raw_json.size()) return;
    out.append(html_escape(raw_json[j]), 6);
    i = j + 1;
  }
}

std::string escape_html(std::string_view raw_json) {
  std::string out;
  out.reserve(raw_json.size() + 16);
  append_escaped_html(out, raw_json);
  return out;
}

std::string escape_html(std::string&& raw_json) {
  size_t first = next_html(raw_json, 0);
  if (first == raw_json.size()) return std::move(raw_json);
  std::string out;
  out.reserve(raw_json.size() + 64);
  out.append(raw_json.data(), first);
  append_escaped_html(out, std::string_view(raw_json).substr(first));
  return out;
}

namespace {

// The bytes that escaping adds to valid UTF-8 text.
size_t escape_extra(std::string_view s) {
  size_t extra = 0;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') extra += 1;
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') extra += 5;
  }
  return extra;
}

// Appends valid UTF-8 text as it stands between the quotes of a JSON string.
void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          buf[0] = '\\';
          buf[1] = 'u';
          buf[2] = '0';
          buf[3] = '0';
          buf[4] = kHex[c >> 4];
          buf[5] = kHex[c & 15];
          buf[6] = 0;
          esc = buf;
        }
    }
    if (!esc) continue;
    out.append(s.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Any text between the quotes, invalid bytes written as U+FFFD the way
// dump writes them; rare enough to take the long way.
std::string escaped_any(std::string_view s) {
  std::string d = dump(json(std::string(s)));
  return escape_html(std::string_view(d).substr(1, d.size() - 2));
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the next slice of s from `from`, at most max bytes: cut before
// a byte that begins a character, so that the slice escapes alone as it
// does within s (a broken character is replaced the same either way). Only
// after three continuation bytes, where no character can still be open,
// is the cut made between two of them.
size_t slice_end(std::string_view s, size_t from, size_t max) {
  if (s.size() - from <= max) return s.size();
  size_t end = from + max;
  for (size_t k = end; k > from && k + 4 > end; --k)
    if (!continuation(s[k])) return k;
  return end;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (!valid_utf8(s)) {
    out += '"';
    out += escaped_any(s);
    out += '"';
    return;
  }
  out.reserve(out.size() + s.size() + escape_extra(s) + 2);
  out += '"';
  append_escaped_valid(out, s);
  out += '"';
}

JsonStringPieces::JsonStringPieces(std::string_view s, size_t slice)
    : s_(s), slice_(std::max<size_t>(slice, 4)), valid_(valid_utf8(s)) {
  size_ = 2;
  if (valid_) {
    size_ += s.size() + escape_extra(s);
    return;
  }
  for (size_t at = 0; at < s.size();) {
    size_t end = slice_end(s, at, slice_);
    std::string_view piece = s.substr(at, end - at);
    size_ += valid_utf8(piece) ? piece.size() + escape_extra(piece) : escaped_any(piece).size();
    at = end;
  }
}

bool JsonStringPieces::next(std::string& out) {
  if (done_) return false;
  if (!opened_) {
    out += '"';
    opened_ = true;
  }
  size_t end = slice_end(s_, pos_, slice_);
  std::string_view piece = s_.substr(pos_, end - pos_);
  if (valid_ || valid_utf8(piece)) append_escaped_valid(out, piece);
  else out += escaped_any(piece);
  pos_ = end;
  if (pos_ == s_.size()) {
    out += '"';
    done_ = true;
  }
  return true;
}

// Ids, types and keys are printable ASCII: written as they are, which is
// what the JSON writer makes of them, without building a value for each.
void ObjectWriter::string(std::string_view v) {
  bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out_ += dump(json(std::string(v)));
    return;
  }
  out_ += '"';
  out_ += v;
  out_ += '"';
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  string(k);
  out_ += ':';
}

ObjectWriter& ObjectWriter::field(std::string_view k, const ordered_json& value) {
  key(k);
  out_ += dump(value);
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view value_json) {
  key(k);
  out_ += value_json;
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Refuses text that opens more than kMaxDepth arrays and objects at
// once, looking only at brackets outside strings; with first_only, only the
// first value counts, as only it is parsed. A pass over the bytes is cheap
// next to the tree the parser would build (a parser callback that discards
// values does not keep the library from growing its own stack per level).
// Every JSON text is read through parse_first_value or parse_json (never
// through the library's own parse), so that this bound holds everywhere.
// No record of ours nests more than a handful of levels, and a tree costs
// about a hundred bytes per level where the text costs one.
constexpr int kMaxDepth = 64;

Status check_depth(std::string_view text, bool first_only) {
  size_t i = 0;
  if (first_only) {
    while (i < text.size() && json_space(text[i])) ++i;
    // A string, number or literal first: nothing nests in it.
    if (i == text.size() || (text[i] != '[' && text[i] != '{')) return {};
  }
  int depth = 0;
  bool in_str = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
      continue;
    }
    switch (c) {
      case '"': in_str = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) {
          std::string_view before = text.substr(0, i);
          size_t line_start = before.rfind('\n');
          line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
          return fail(ErrBadJSON, fmt::format("parse error at line {}, column {}: nesting deeper than {} levels",
                                              std::count(before.begin(), before.end(), '\n') + 1,
                                              i - line_start + 1, kMaxDepth));
        }
        break;
      case ']':
      case '}':
        if (--depth == 0 && first_only) return {};
        break;
      default: break;
    }
  }
  return {};
}

// The text after one leading UTF-8 byte-order mark. The library would skip
// the mark itself, but then the depth check and the parser would read
// different bytes; and a second mark after the first is refused here, since
// the library would take it for the first.
Result<std::string_view> without_mark(std::string_view text) {
  text = skip_byte_order_mark(text);
  if (text.starts_with(kByteOrderMark))
    return fail(ErrBadJSON, "parse error at line 1, column 4: a second byte-order mark");
  return text;
}

}  // namespace

std::string_view skip_byte_order_mark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

Result<json> parse_first_value(std::string_view raw) {
  auto text = without_mark(raw);
  if (!text) return std::unexpected(text.error());
  if (auto st = check_depth(*text, true); !st) return std::unexpected(st.error());
  json v;
  try {
    // Not strict: the parse stops after the first value and ignores the rest.
    nlohmann::detail::json_sax_dom_parser<json> sax(v, true);
    json::sax_parse(text->begin(), text->end(), &sax, json::input_format_t::json, false);
  } catch (const json::exception& e) {
    return fail(ErrBadJSON, e.what());
  }
  return v;
}

Result<json> parse_json(std::string_view raw) {
  auto text = without_mark(raw);
  if (!text) return std::unexpected(text.error());
  if (auto st = check_depth(*text, false); !st) return std::unexpected(st.error());
  try {
    return json::parse(text->begin(), text->end());
  } catch (const json::exception& e) {
    return fail(ErrBadJSON, e.what());
  }
}

const json* find_ci(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  std::string want = ascii_lower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (ascii_lower(i.key()) == want) return &i.value();
  return nullptr;
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
  const json* v = find_ci(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> get_int(const json& obj, std::string_view key) {
  const json* v = find_ci(obj, key);
  if (!v) return std::nullopt;
  // Unsigned first: the library also reports non-negative numbers as
  // integers, and a value above INT64_MAX must not wrap to a negative one.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Out of range (or NaN) counts as the wrong type rather than undefined.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> get_number(const json& obj, std::string_view key) {
  const json* v = find_ci(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> get_bool(const json& obj, std::string_view key) {
  const json* v = find_ci(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace kiv::base
