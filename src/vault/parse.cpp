/*
 * Extracts links, embeds and tags from a note's markdown in one walk over its prose. parse splits
 * off the front matter, prose passes the lines outside fences to inlineCode, and that hands on the
 * pieces between code spans, where three patterns are matched. The byte offset travels along the
 * whole way, so a link's position counts from the start of the full content. Tags from the front
 * matter and the prose are gathered raw and cleaned together at the end. The compiled patterns are
 * the only state that outlives a call.
 */
#include "vault/parse.h"

#include <algorithm>
#include <unordered_set>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/json.h"
#include "base/log.h"
#include "base/query.h"
#include "base/utf8.h"

namespace kiv::vault {
namespace {

// Compiled once, on first use (thread-safe static initialisation), and never
// destroyed, so that a thread still matching at exit cannot meet a dead
// object. RE2 objects are safe to share between threads for matching.
const re2::RE2& compiled(const char* pattern) {
  auto* re = new re2::RE2(pattern);
  if (!re->ok()) base::logf("vault: pattern {} does not compile: {}", pattern, re->error());
  return *re;
}

// The code point at s[i] and its length; a bad sequence gives -1 and 1.
std::pair<int32_t, size_t> codePoint(std::string_view s, size_t i) {
  int32_t off = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), off, static_cast<int32_t>(s.size()), c);
  return {c, static_cast<size_t>(off) - i};
}

// Sets *len to the length of the character at i even when it is not a space; hasSpace relies on
// that to step forward.
bool isSpaceAt(std::string_view s, size_t i, size_t* len) {
  auto [c, n] = codePoint(s, i);
  *len = n;
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string_view baseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The extension as isAttachment and kindOf take it: from the last "." that
// follows the last "/", lower-cased; empty when there is none.
std::string extension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has its dot at 2 and its slash
  // at 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return base::ascii_lower(name.substr(dot));
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view trimBoth(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = codePoint(s, i);
    // Decimal digits of any script count, not just 0 to 9.
    if (c < 0 || !u_isdigit(c)) return false;
    i += n;
  }
  return true;
}

// The list in first-seen order, the set beside it for the look-up, so that
// a note of many embeds parses in linear time.
struct uniqueList {
  std::vector<std::string>& list;
  std::unordered_set<std::string> seen;
  void add(std::string_view item) {
    if (seen.emplace(item).second) list.emplace_back(item);
  }
};

}  // namespace

// Group 1 is the target, group 2 the heading with its "#", group 3 the alias with its "|":
// "[[Plan#Goals|the plan]]" gives "Plan", "#Goals" and "|the plan". Brackets and newlines are
// excluded from the groups, so a match cannot run on into the next link or line.
const re2::RE2& wikiRe() {
  static const re2::RE2& re = compiled(R"(\[\[([^\[\]\n|#]*)(#[^\[\]\n|]*)?(\|[^\[\]\n]*)?\]\])");
  return re;
}
// Group 1 is the destination without angle brackets or the optional quoted title. It ends at white
// space, ")" or ">".
const re2::RE2& imageRe() {
  static const re2::RE2& re = compiled(R"re(!\[[^\]\n]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\))re");
  return re;
}
// A tag needs the start of the piece or white space before its "#", so "a#b" holds none. The group
// leaves out the "#" and may contain slashes, as in "work/plan".
const re2::RE2& tagRe() {
  static const re2::RE2& re = compiled(R"((?:^|\s)#([\p{L}\p{N}_/-]+))");
  return re;
}
// At least one letter is required: ".mp3" passes, while the ".2" of "version 1.2" does not. Only
// lower case is listed because extension() has already lowered the text.
const re2::RE2& extRe() {
  static const re2::RE2& re = compiled(R"(^\.[a-z0-9]*[a-z][a-z0-9]*$)");
  return re;
}
// Matches wiki embeds, markdown images, and the backticks of a fence with a lower-case language
// word; the code inside the fence is not part of the match.
const re2::RE2& dropRe() {
  static const re2::RE2& re = compiled(R"(!\[\[[^\]\n]*\]\]|!\[[^\]\n]*\]\([^)\n]*\)|```[a-z]*)");
  return re;
}
// The visible text is in group 1 for a wiki link and in group 2 for a markdown link, so a caller
// has to look at both. "[[Plan|the plan]]" gives "the plan" in group 1, "[home](x)" gives "home"
// in group 2.
const re2::RE2& linkTextRe() {
  static const re2::RE2& re = compiled(R"(\[\[(?:[^\]|\n]*\|)?([^\]\n]*)\]\]|\[([^\]\n]*)\]\([^)\n]*\))");
  return re;
}
// Matches a heading, quote or list marker at a line start, together with a task box, so "- [x]
// done" matches "- [x] " as one. The second alternative takes single emphasis, code and strike
// characters anywhere.
const re2::RE2& markRe() {
  static const re2::RE2& re = compiled(R"((?m)^\s*(?:#{1,6}|>|[-*+]|\d+\.)\s+(?:\[[ xX]\]\s+)?|[*_`~])");
  return re;
}

void forEachMatch(const re2::RE2& re, std::string_view text,
                  const std::function<void(std::span<const std::string_view>)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sp(static_cast<size_t>(n));
  // Reused from match to match: fn may keep the views, which point into text, but not the span.
  std::vector<std::string_view> groups(static_cast<size_t>(n));
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  while (pos <= text.size()) {
    // The whole text is passed with a start position instead of a shortened view, so "^" does not
    // match merely because the previous match ended there.
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, sp.data(), n)) break;
    size_t ms = static_cast<size_t>(sp[0].data() - text.data());
    size_t me = ms + sp[0].size();
    // An empty match right where the previous match ended is not a new
    // match; step over one character instead.
    if (ms == me && ms == prevEnd) {
      if (pos >= text.size()) break;
      pos += std::max<size_t>(1, codePoint(text, pos).second);
      continue;
    }
    for (int i = 0; i < n; ++i)
      groups[static_cast<size_t>(i)] = sp[static_cast<size_t>(i)].data()
                                           ? std::string_view(sp[static_cast<size_t>(i)].data(),
                                                              sp[static_cast<size_t>(i)].size())
                                           : std::string_view{};
    fn(groups);
    prevEnd = me;
    // An empty match has to move pos forward, or the same one would be found again. The step is a
    // whole character, so the next search does not begin inside one.
    if (me == ms) {
      if (me >= text.size()) break;
      pos = me + std::max<size_t>(1, codePoint(text, me).second);
    } else {
      pos = me;
    }
  }
}

std::string replaceAll(const re2::RE2& re, std::string_view text,
                       const std::function<std::string(std::span<const std::string_view>)>& repl) {
  std::string out;
  size_t copied = 0;
  forEachMatch(re, text, [&](std::span<const std::string_view> g) {
    size_t ms = static_cast<size_t>(g[0].data() - text.data());
    // Copies what lies between the previous match and this one. With "*" matched in "ab*c", ms is
    // 2, "ab" is copied and copied becomes 3, which leaves "c" for the append after the loop.
    out.append(text.substr(copied, ms - copied));
    out += repl(g);
    copied = ms + g[0].size();
  });
  out.append(text.substr(copied));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    if (!isSpaceAt(s, b, &n)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t c = e - 1;
    while (c > b && (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80) --c;
    size_t n;
    // The character found by stepping back must end exactly at e. If it does not, the bytes are
    // malformed and trimming stops there.
    if (!isSpaceAt(s, c, &n) || c + n != e) break;
    e = c;
  }
  return s.substr(b, e - b);
}

bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (isSpaceAt(s, i, &n)) return true;
    i += n;
  }
  return false;
}

frontMatterBlock frontMatter(std::string_view content) {
  // Some editors save a byte-order mark in front of the opening line; the
  // offsets stay those of the whole content.
  const size_t open = content.starts_with(base::kByteOrderMark) ? base::kByteOrderMark.size() : 0;
  size_t nl = content.find('\n', open);
  if (nl == std::string_view::npos) return {};
  // The opening line may end in a carriage return but not in spaces; the closing line below may
  // have both, and may also be "...".
  if (trimRight(content.substr(open, nl - open), "\r") != "---") return {};
  size_t pos = nl + 1;
  while (pos < content.size()) {
    size_t e = content.find('\n', pos);
    std::string_view line = content.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    std::string_view t = trimRight(line, "\r ");
    if (t == "---" || t == "...") {
      // In "---\ntags: a\n---\nHi" nl is 3 and the closing line starts at 12, so the block is the
      // 8 bytes from 4 and the body starts at 16.
      return {content.substr(nl + 1, pos - (nl + 1)), e == std::string_view::npos ? content.size() : e + 1};
    }
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  // Without a closing line nothing counts as front matter, and the body is the whole content.
  return {};
}

std::vector<std::string> fmTags(std::string_view block) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t e = block.find('\n', pos);
    lines.push_back(block.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  std::vector<std::string> items;
  auto unquote = [](std::string_view s) { return std::string(trimBoth(s, "'\"")); };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimRight(lines[i], "\r");
    // Only an unindented key matches, and the break at the end of the loop body makes the first
    // one decide.
    if (!line.starts_with("tags:")) continue;
    std::string_view value = trimSpace(line.substr(5));
    if (!value.empty()) {
      value = trimBoth(value, "[]");
      // Split at commas and white space, dropping empty items.
      size_t start = 0;
      // p runs up to value.size() so that the last item is stored too. "a, 'b'" is cut at the
      // comma, which stores a; at the space, where the item is empty and dropped; and at the end,
      // which stores b without its quotes.
      for (size_t p = 0; p <= value.size();) {
        size_t n = 1;
        bool cut = p == value.size() || value[p] == ',' || isSpaceAt(value, p, &n);
        if (cut) {
          if (p > start) items.push_back(unquote(value.substr(start, p - start)));
          if (p == value.size()) break;
          p += n;
          start = p;
        } else {
          p += codePoint(value, p).second;
        }
      }
    } else {
      for (size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view t = trimSpace(lines[j]);
        // Indentation does not matter here, but the first line that is not an item ends the list,
        // a blank one included.
        if (!t.starts_with("- ")) break;
        items.push_back(unquote(t.substr(2)));
      }
    }
    break;
  }
  return items;
}

std::vector<std::string> cleanTags(std::vector<std::string> raw) {
  std::vector<std::string> out;
  for (auto& item : raw) {
    std::string_view t = trimSpace(item);
    if (t.starts_with('#')) t.remove_prefix(1);
    t = trimBoth(t, "/");
    std::string low = base::lower(t);
    // Tags of digits alone are dropped, so "#2024" is no tag while "2024-plan" is.
    if (low.empty() || hasSpace(low) || allDigits(low)) continue;
    out.push_back(std::move(low));
  }
  // Sorting brings equal tags together, which unique needs. They are lower-cased by now, so "Work"
  // and "work" become one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void prose(std::string_view text, size_t offset, const visitFn& visit) {
  bool inFence = false;
  char fenceChar = 0;
  size_t fenceLen = 0;
  for (size_t pos = 0;;) {
    size_t e = text.find('\n', pos);
    std::string_view line = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    size_t lead = line.find_first_not_of(' ');
    std::string_view rest = lead == std::string_view::npos ? std::string_view{} : line.substr(lead);
    if (!inFence) {
      if (rest.size() >= 3 && (rest.starts_with("~~~") || rest.starts_with("```"))) {
        inFence = true;
        fenceChar = rest[0];
        // The opener's character and length are kept because they decide which line can close the
        // fence.
        fenceLen = rest.find_first_not_of(fenceChar);
        if (fenceLen == std::string_view::npos) fenceLen = rest.size();
      } else {
        inlineCode(line, offset + pos, visit);
      }
    } else {
      size_t run = rest.find_first_not_of(fenceChar);
      if (run == std::string_view::npos) run = rest.size();
      // The closing run must use the same character, be at least as long as the opener, and have
      // only white space after it. "```" therefore does not close "````", and a fence left open
      // hides the rest of the text.
      if (run >= fenceLen && trimSpace(rest.substr(run)).empty()) inFence = false;
    }
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
}

void inlineCode(std::string_view line, size_t offset, const visitFn& visit) {
  auto runAt = [&](size_t i) {
    size_t e = line.find_first_not_of('`', i);
    return (e == std::string_view::npos ? line.size() : e) - i;
  };
  size_t pos = 0;
  for (;;) {
    size_t open = line.find('`', pos);
    if (open == std::string_view::npos) {
      visit(line.substr(pos), offset + pos);
      return;
    }
    size_t k = runAt(open);
    size_t close = std::string_view::npos;
    for (size_t q = open + k;;) {
      size_t b = line.find('`', q);
      if (b == std::string_view::npos) break;
      size_t r = runAt(b);
      // Only a run of the same length closes the span. In "``a`b``" the opening run has length 2,
      // the single backtick at 3 is passed over, the run at 5 closes, and pos moves to 7.
      if (r == k) {
        close = b;
        break;
      }
      q = b + r;
    }
    if (close == std::string_view::npos) {
      // An unclosed span is ordinary text, backticks and all.
      visit(line.substr(pos), offset + pos);
      return;
    }
    // The piece may be empty, for example when the line begins with a code span.
    visit(line.substr(pos, open - pos), offset + pos);
    pos = close + k;
  }
}

std::string around(std::string_view content, size_t start, size_t end) {
  constexpr size_t kSide = 80;
  // Clamping both ends keeps the subtractions below from wrapping around when the range lies
  // outside the content.
  start = std::min(start, content.size());
  end = std::clamp(end, start, content.size());
  size_t lineStart = 0;
  if (start > 0) {
    size_t nl = content.rfind('\n', start - 1);
    if (nl != std::string_view::npos) lineStart = nl + 1;
  }
  size_t lineEnd = content.find('\n', end);
  if (lineEnd == std::string_view::npos) lineEnd = content.size();

  // The cut points move towards the link past continuation bytes, so that a character is not
  // split; a side can then be a few bytes shorter than kSide.
  auto isCont = [&](size_t i) { return (static_cast<unsigned char>(content[i]) & 0xC0) == 0x80; };
  // For a link at 200 to 210 in a line from 0 to 300, both sides exceed 80 bytes, so the snippet
  // covers 120 to 290 with an ellipsis at each end.
  bool cutFront = start - lineStart > kSide;
  size_t b = lineStart;
  if (cutFront) {
    b = start - kSide;
    while (b < start && isCont(b)) ++b;
  }
  bool cutBack = lineEnd - end > kSide;
  size_t e = lineEnd;
  if (cutBack) {
    e = end + kSide;
    while (e > end && isCont(e)) --e;
  }
  std::string out;
  if (cutFront) out += "\u2026";
  out += trimSpace(content.substr(b, e - b));
  if (cutBack) out += "\u2026";
  return out;
}

// A name without an extension counts as a note, and so does ".md" in any letter case. The kind
// does not matter: "a.zip" is an attachment although kindOf calls it "other".
bool isAttachment(std::string_view name) {
  std::string ext = extension(name);
  if (ext == ".md") return false;
  return re2::RE2::FullMatch(ext, extRe());
}

std::string_view kindOf(std::string_view name) {
  std::string ext = extension(name);
  if (ext == ".pdf") return "pdf";
  static constexpr std::string_view kImages[] = {".png",  ".jpg", ".jpeg", ".gif",  ".webp",
                                                 ".bmp",  ".tif", ".tiff", ".heic", ".heif"};
  for (auto img : kImages)
    if (ext == img) return "image";
  return "other";
}

parsedNote parse(std::string_view content) {
  parsedNote note;
  frontMatterBlock fm = frontMatter(content);
  std::vector<std::string> rawTags = fmTags(fm.block);
  std::string decoded;
  uniqueList embeds{note.embeds, {}};

  // The body starts at bodyStart, so passing that as the offset makes the positions count from the
  // start of the content, which around also expects.
  prose(content.substr(fm.bodyStart), fm.bodyStart, [&](std::string_view piece, size_t offset) {
    forEachMatch(wikiRe(), piece, [&](std::span<const std::string_view> g) {
      std::string_view target = trimSpace(g[1]);
      // A link within the same note, such as "[[#Goals]]", has no target and is not recorded.
      if (target.empty()) return;
      // A target with an attachment's extension is stored as an embed by its base name, with or
      // without a "!" in front, and not as a link: "[[img/a.png]]" gives "a.png".
      if (isAttachment(target)) {
        embeds.add(baseName(target));
        return;
      }
      wikilink l;
      // g[0] and piece view the same memory, so the pointer difference is the place within the
      // piece. A match at 5 in a piece at offset 40 starts at 45.
      l.start = offset + static_cast<size_t>(g[0].data() - piece.data());
      l.end = l.start + g[0].size();
      l.target = target;
      l.heading = g[2];
      l.alias = g[3];
      l.snippet = around(content, l.start, l.end);
      note.links.push_back(std::move(l));
    });
    forEachMatch(imageRe(), piece, [&](std::span<const std::string_view> g) {
      std::string_view dest = g[1];
      // Decoded before the tests below, so they see "my scan.pdf" for "my%20scan.pdf"; when
      // decoding fails the raw text is used. dest then points into decoded, which the next image
      // overwrites.
      if (base::percent_decode(dest, decoded, false)) dest = decoded;
      if (dest.find("://") != std::string_view::npos) return;
      if (isAttachment(dest)) embeds.add(baseName(dest));
    });
    forEachMatch(tagRe(), piece, [&](std::span<const std::string_view> g) { rawTags.emplace_back(g[1]); });
  });

  note.body = std::string(content.substr(fm.bodyStart));
  // Both sources are cleaned in one go, so a tag found in the front matter and in the prose is
  // kept once.
  note.tags = cleanTags(std::move(rawTags));
  return note;
}

}  // namespace kiv::vault
