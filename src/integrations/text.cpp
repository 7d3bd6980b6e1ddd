/*
 * Renders query strings and tidies text from outside services before it is shown. The functions
 * keep no changing state, so they can be called in any order.
 */
#include "integrations/text.h"

#include <re2/re2.h>

#include "base/utf8.h"
#include "integrations/errors.h"

namespace kiv::integrations {

std::string encode_query(const Values& v) {
  std::string out;
  for (const auto& [k, val] : v) {  // std::map: ascending byte order
    if (!out.empty()) out += '&';
    out += query_escape(k);
    out += '=';
    out += query_escape(val);
  }
  return out;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.size() <= 7) continue;
    // The marker is 10 bytes long, so the search resumes just behind it and cannot match inside
    // text it has inserted.
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 10))
      out.replace(at, s.size(), "[redacted]");
  }
  return out;
}

std::string firstLine(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (size_t nl = text.find_first_of("\r\n"); nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.size() <= 300) return std::string(text);
  return std::string(base::cut_utf8(text, 300)) + "\u2026";
}

std::string Reason(const base::Error& err) {
  std::string_view m = err.message();
  // Each prefix is tried once, in this order: "upstream error: not connected: x" becomes "not
  // connected: x", because "not connected" has had its turn.
  for (const base::Sentinel* s : {&ErrNotConnected, &ErrUpstream, &ErrBadRequest, &ErrKeyringUnavailable}) {
    if (m.size() >= s->text.size() + 2 && m.substr(0, s->text.size()) == s->text &&
        m.substr(s->text.size(), 2) == ": ")
      m.remove_prefix(s->text.size() + 2);
  }
  return std::string(m);
}

bool valid_drive_id(std::string_view id) {
  // Compiled on the first call and shared afterwards; matching does not change it.
  static const RE2 re("^[A-Za-z0-9_-]{1,200}$");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

}  // namespace kiv::integrations
