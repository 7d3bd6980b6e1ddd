/*
 * Decodes, checks, repairs and cuts UTF-8 held in byte strings, and folds letter case. One strict
 * decoder, seq_len, judges what a valid character is, and the scanning functions walk a string by
 * its result: they step over a valid sequence whole and, unless they stop at the first bad byte,
 * move one byte past an invalid one. The two cutting functions look only at the top bits of bytes
 * and so expect input that is already valid. Unicode case mapping goes through ICU, while the
 * ASCII variants work byte by byte. No state is shared between calls.
 */
#include "base/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kiv::base {
namespace {

// Reads the length from the lead byte's high bits, then shifts in six bits from each continuation
// byte. E2 82 AC gives 0x02, then 0x82, then 0x20AC, with length 3. The caller must keep i below
// s.size(), and cp has meaning only when the result is not 0.
size_t seq_len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is rejected before its missing bytes would be
  // read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms are refused so that a code point has one encoding: C0 80 would decode to 0,
  // which belongs in a single byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t seq_len(std::string_view s, size_t i) {
  uint32_t cp;
  return seq_len(s, i, cp);
}

}  // namespace

size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
  uint32_t c = 0;
  size_t n = seq_len(s, i, c);
  cp = c;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  // The replacement comes before the length is chosen, so U+FFFD takes the three-byte branch as EF
  // BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = seq_len(s, i);
    i += len ? len : 1;
  }
  return n;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n) out.append(s.substr(i, n));
    i += n ? n : 1;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view cut_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte to be dropped, and it exists because s is longer than max_bytes. For
  // 61 C3 A9 cut to 2, s[2] is a continuation byte, so end falls to 1 and only the 61 stays.
  size_t end = max_bytes;
  // Back up over continuation bytes to the start of the character that the
  // cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view tail_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The start moves forward, never back, so the limit holds even if the result gets shorter: the
  // last byte of 61 C3 A9 alone gives an empty view.
  size_t start = s.size() - max_bytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// Adds the bounds check that seq_len leaves to its caller.
size_t utf8_len_at(std::string_view s, size_t i) { return i < s.size() ? seq_len(s, i) : 0; }

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (!n) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (!n) {
      // Only the first bad byte of a run writes a mark: 61 FF FE 62 gets one here, but two from
      // sanitize_utf8.
      if (!in_run) out += "\xEF\xBF\xBD";
      in_run = true;
      ++i;
    } else {
      out.append(s.substr(i, n));
      in_run = false;
      i += n;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Full case mapping can change the length, as when ß becomes SS, so the result is built as a new
  // string.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // A string of nothing but white space has no first or last character to measure between.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace kiv::base
