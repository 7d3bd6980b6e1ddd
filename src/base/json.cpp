#include "base/json.h"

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

std::string escape_html(std::string_view raw_json) {
  std::string out;
  out.reserve(raw_json.size() + 16);
  for (char c : raw_json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += dump(json(std::string(k)));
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
