#include "base/json.h"

#include <algorithm>
#include <array>
#include <sstream>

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

void append_json_string(std::string& out, std::string_view s) {
  if (!valid_utf8(s)) {
    // Invalid bytes become U+FFFD as dump writes them; rare enough to take
    // the long way.
    append_escaped_html(out, dump(json(std::string(s))));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t extra = 0;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') extra += 1;
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') extra += 5;
  }
  out.reserve(out.size() + s.size() + extra + 2);
  out += '"';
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
  out += '"';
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

Result<json> parse_first_value(std::string_view text) {
  std::istringstream in{std::string(text)};
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) {
    return fail(ErrBadJSON, e.what());
  }
  return v;
}

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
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
