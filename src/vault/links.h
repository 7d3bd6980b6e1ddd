// How a wiki link's loose target (a title, a tail of a path, any letter case,
// with or without ".md") is turned into a key and resolved to one note. The
// indexer stores the keys, reading a note resolves its links and finds its
// backlinks, and a move rewrites the links that resolved to the moved note:
// all through these same rules, so that what counts as a link is decided in
// one place.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kiv::vault {

// Trimmed, lower-cased (full Unicode mapping), without a trailing ".md" in
// any case and without "/" at either end.
std::string linkKey(std::string_view target);
// The path without its ".md" (exactly these letters), lower-cased.
std::string noteKey(std::string_view path);
// The note key and each of its tails after a "/", longest first.
std::vector<std::string> keysFor(std::string_view path);

// Built fresh for each operation that needs it; nothing is cached, so there
// is nothing to invalidate.
struct resolver {
  std::unordered_map<std::string, std::string> exact;                // note key -> path
  std::unordered_map<std::string, std::vector<std::string>> suffix;  // key or tail -> paths

  // The path the key names: an exact note key first, else the one path whose
  // key ends with it at a folder boundary; empty when none or ambiguous.
  std::string resolve(std::string_view key) const;
};

resolver newResolver(const std::vector<std::string>& paths);

// A plain-text preview of the start of a body: embeds, markup and link
// syntax removed, white space collapsed, a leading repeat of the title
// dropped, at most 180 characters and an ellipsis.
std::string snippetOf(std::string_view body, std::string_view title);

}  // namespace kiv::vault
