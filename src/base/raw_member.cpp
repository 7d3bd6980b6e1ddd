/*
 * Finds a member's value in JSON text by walking the top level of the object and returns a view
 * into the caller's text, which must therefore outlive the result. The helpers each take an index
 * and return the one after the token; nested values are skipped, not searched.
 */
#include "base/raw_member.h"

#include <string>

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::base {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// i is at the opening quote; returns the index after the closing one.
size_t end_of_string(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t end_of_value(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return end_of_string(s, i);
  // Braces and brackets share one counter, which suffices because valid JSON nests them properly.
  // Strings are jumped whole, so the brace in {"a":"}"} is not counted.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = end_of_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The text of a key token (quotes included).
std::string key_text(std::string_view token) {
  if (token.size() >= 2 && token.find('\\') == std::string_view::npos)
    return std::string(token.substr(1, token.size() - 2));
  auto v = parse_json(token);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
  size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  const std::string want = ascii_lower(key);
  std::optional<std::string_view> found;
  bool exact = false;
  std::string found_key;
  i = skip_ws(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t key_end = end_of_string(text, i);
    std::string k = key_text(text.substr(i, key_end - i));
    i = skip_ws(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    size_t start = skip_ws(text, i + 1);
    size_t end = end_of_value(text, start);
    std::string_view value = text.substr(start, end - start);
    if (k == key) {
      found = value;
      exact = true;
    } else if (!exact && ascii_lower(k) == want && (!found || k <= found_key)) {
      // Using <= lets a repeat of the same spelling replace the earlier value. For key "id" in
      // {"Id":1,"ID":2,"ID":3} the result is 3: "ID" sorts below "Id", and its last repeat wins.
      // Once an exact match is found, this branch is closed.
      found = value;
      found_key = k;
    }
    i = skip_ws(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_ws(text, i + 1);
  }
  return found;
}

}  // namespace kiv::base
