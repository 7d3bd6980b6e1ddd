#include "vault/paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "base/id.h"

namespace kiv::vault {
namespace {

// Lexical cleaning of a slash-separated path: repeated "/" collapsed, "."
// segments removed, ".." resolved against the segment before it, no trailing
// "/". An empty result is ".".
std::string clean(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    size_t n = static_cast<size_t>(at) - i;
    if (c < 0) {  // invalid UTF-8: one byte
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c == ' ' || (c > 0x20 && c != 0x7f && u_isgraph(c))) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          char buf[12];
          if (c <= 0xFFFF)
            snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          else
            snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

base::Status checkPath(std::string_view path, bool note) {
  bool bad = path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/' ||
             clean(path) != path;
  if (!bad && note && !ends_with(path, ".md")) bad = true;
  // Every segment: a leading dot hides .trash, .git and temporary files.
  size_t i = 0;
  while (!bad && i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && path[i] == '.') bad = true;
    i = j + 1;
  }
  if (bad) return base::fail(ErrInvalidPath, quote(path));
  return {};
}

base::Error fsErr(const base::Error& err) {
  if (err.is(base::ErrNotExist)) return err.as(ErrNotFound);
  if (err.is(base::ErrEscape) || err.message().find("escapes") != std::string::npos) return err.as(ErrInvalidPath);
  return err;
}

std::string etag(std::string_view content) { return base::sha256_hex(content); }

std::string titleOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (ends_with(last, ".md")) last.remove_suffix(3);
  return std::string(last);
}

}  // namespace kiv::vault
