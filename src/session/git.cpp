/*
 * Runs git in a given folder under a time limit and folds text to one line. A run that cannot
 * start, is killed at the limit or exits with another code than 0 sets err, and what it printed is
 * kept in the last two cases.
 */
#include "session/git.h"

#include <fmt/format.h>

#include "base/process.h"

namespace kiv::session {

GitOut gitRun(std::string_view dir, bool merge_stderr, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) {
  base::RunSpec spec;
  spec.argv = {"git", "-C", std::string(dir)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  spec.timeout = limit;
  spec.merge_stderr = merge_stderr;
  GitOut g;
  auto r = base::run(spec);
  if (!r) {
    g.err = r.error();
    return g;
  }
  g.out = std::move(r->out);
  if (r->timed_out) {
    g.err = base::Error(fmt::format("killed after {} s", limit.count() / 1000.0));
  } else if (r->code != 0) {
    g.err = base::Error(base::exit_text(*r));
  }
  return g;
}

namespace {

// Length of the white-space character at s[i], 0 when there is none there:
// ASCII white space and the Unicode space characters.
size_t space_at(std::string_view s, size_t i) {
  // Without the cast, bytes from 0x80 up could be negative and never equal 0xe2.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  for (std::string_view sp : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f",
                              "\u3000"}) {
    if (rest.starts_with(sp)) return sp.size();
  }
  // U+2000..U+200A: E2 80 80..8A
  if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = space_at(text, i)) {
      gap = true;
      i += n;
      continue;
    }
    // The blank is written just before the next visible character, so white space at either end
    // leaves none: " a\r\n\tb " becomes "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += text[i++];
  }
  return out;
}

}  // namespace kiv::session
