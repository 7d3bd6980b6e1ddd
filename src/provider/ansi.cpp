// Terminal output made plain text for the usage-limit scan.
#include <re2/re2.h>

#include "base/utf8.h"
#include "provider/output.h"

namespace kiv::provider {

namespace {

// Byte-wise expressions: invalid UTF-8 in the output cannot stop a match.
const re2::RE2& latin1(const char* pattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  // Never freed: the callers keep the reference in function statics, which stay usable until the
  // process ends.
  return *new re2::RE2(pattern, o);
}

}  // namespace

std::string StripANSI(std::string_view out) {
  static const re2::RE2& forward = latin1(R"(\x1b\[\d*C)");
  static const re2::RE2& lineMove = latin1(R"(\x1b\[\d*(?:;\d*)?[HfEB])");
  static const re2::RE2& escapes =
      latin1(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_])");
  std::string s(out);
  if (s.find('\x1b') != std::string::npos) {
    // The two cursor moves go first, because the general expression matches them too and would
    // delete them, running words together. "a", ESC "[3C", "b" becomes "a b": one blank whatever
    // the count.
    re2::RE2::GlobalReplace(&s, forward, " ");
    re2::RE2::GlobalReplace(&s, lineMove, "\n");
    re2::RE2::GlobalReplace(&s, escapes, "");
  }
  std::string plain;
  plain.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Text redrawn after a carriage return thus starts a line of its own; CR LF gives two line
      // ends.
      if (c == '\r') plain += '\n';
      else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) plain += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = base::utf8_len_at(s, i);
    if (!n) {
      // An invalid byte becomes U+FFFD and the scan resumes at the next byte.
      plain += "\xEF\xBF\xBD";
      ++i;
    } else {
      plain.append(s, i, n);
      i += n;
    }
  }
  return plain;
}

}  // namespace kiv::provider
