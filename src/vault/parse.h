// Reading a note's markdown into what the index stores: the body after the
// front matter, the cleaned tags, the wiki links with their byte positions
// and a line of context, and the attachment names the note embeds. This is
// no renderer: front matter, fenced code and inline code spans are recognised
// only to be skipped. Everything here is pure and safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kiv::vault {

// One wiki link of the prose. "[[" + target + heading + alias + "]]" rebuilds
// the link, which is what a move relies on when it rewrites links.
struct wikilink {
  size_t start = 0;     // offset of the opening "[[" in the whole content
  size_t end = 0;       // offset just past the closing "]]"
  std::string target;   // trimmed, never empty
  std::string heading;  // with its "#", or empty
  std::string alias;    // with its "|", or empty
  std::string snippet;  // the link's line of context (around)
};

struct parsedNote {
  std::string body;                // content after the front matter
  std::vector<std::string> tags;   // cleaned, sorted by bytes, unique
  std::vector<wikilink> links;     // in text order; targets may repeat
  std::vector<std::string> embeds; // attachment base names, first-seen order, unique
};

parsedNote parse(std::string_view content);

struct frontMatterBlock {
  std::string_view block;  // the lines between the fences, each with its "\n"
  size_t bodyStart = 0;    // 0 when there is no front matter
};
// One leading byte-order mark is passed over before the opening line.
frontMatterBlock frontMatter(std::string_view content);

// Raw items of the block's first "tags:" line (inline list or "- " lines).
std::vector<std::string> fmTags(std::string_view block);

std::vector<std::string> cleanTags(std::vector<std::string> raw);

// Called with a piece of prose and the offset of its first byte in the content.
using visitFn = std::function<void(std::string_view piece, size_t offset)>;

// Walks the lines of text that lie outside fenced code blocks.
void prose(std::string_view text, size_t offset, const visitFn& visit);
// Cuts inline code spans out of one line; each remaining piece is visited.
void inlineCode(std::string_view line, size_t offset, const visitFn& visit);

// The context snippet of the link at [start, end) of content.
std::string around(std::string_view content, size_t start, size_t end);

bool isAttachment(std::string_view name);
// "image", "pdf" or "other".
std::string_view kindOf(std::string_view name);

// Unicode white space (ICU's White_Space property) at both ends removed.
std::string_view trimSpace(std::string_view s);
bool hasSpace(std::string_view s);

// Calls fn with the groups of every non-overlapping match, left to right;
// group 0 is the whole match, an unmatched group is an empty view with a null
// data pointer. Views point into text.
void forEachMatch(const re2::RE2& re, std::string_view text,
                  const std::function<void(std::span<const std::string_view>)>& fn);
// text with every match replaced by repl of its groups.
std::string replaceAll(const re2::RE2& re, std::string_view text,
                       const std::function<std::string(std::span<const std::string_view>)>& repl);

// The package's compiled patterns, built once and read-only afterwards.
const re2::RE2& wikiRe();
const re2::RE2& imageRe();
const re2::RE2& tagRe();
const re2::RE2& extRe();
const re2::RE2& dropRe();
const re2::RE2& linkTextRe();
const re2::RE2& markRe();

}  // namespace kiv::vault
