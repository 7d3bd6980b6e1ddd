/*
 * Renders arbitrary bytes as one quoted, printable string. Each round of the loop decodes one
 * UTF-8 character with ICU, then takes the first form that fits: a byte escape for bad input, a
 * short escape, the character itself, or a numeric escape by size.
 */
#include "base/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include <fmt/format.h>

namespace kiv::base {

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < s.size()) {
    int32_t at = static_cast<int32_t>(i);
    int32_t next = at;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // Only one byte is consumed here and next is ignored, so decoding resumes at the following
    // byte: E2 82 followed by 'A' gives \xe2\x82A, and the 'A' is not lost.
    if (c < 0) {  // a byte that starts no valid character
      out += "\\x";
      out += hex[p[i] >> 4];
      out += hex[p[i] & 15];
      ++i;
      continue;
    }
    i = static_cast<size_t>(next);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    bool printable = c == ' ';
    if (!printable && c > ' ') {
      int8_t cat = u_charType(c);
      printable = !(cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_PRIVATE_USE_CHAR ||
                    cat == U_SURROGATE || cat == U_UNASSIGNED || cat == U_SPACE_SEPARATOR ||
                    cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR);
    }
    if (printable) {
      out.append(s.substr(static_cast<size_t>(at), static_cast<size_t>(next - at)));
    } else if (c < 0x80) {
      out += "\\x";
      out += hex[(c >> 4) & 15];
      out += hex[c & 15];
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv::base
