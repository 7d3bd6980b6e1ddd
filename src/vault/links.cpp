/*
 * Turns link targets and note paths into comparable keys, resolves keys to notes, and answers the
 * read queries over the index: linkers of a note, folder listing, title search, link graph and tag
 * counts. A query leases the database, steps through its rows and returns the first error rather
 * than a partial result. The links table holds keys, not destinations: a resolver built from the
 * paths now in notes decides where each key leads, so adding or removing a note can change what an
 * existing link means without touching its row.
 */
#include "vault/links.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <unicode/utf8.h>

#include "base/utf8.h"
#include "vault/index.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

std::string_view trimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  // Finds a character for certain, since b already points at one that is no slash.
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// Words split at Unicode white space, joined by single blanks.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    int32_t off = static_cast<int32_t>(i);
    UChar32 c;
    // Moves off past one code point. Malformed bytes only make c negative; c is not used, so they
    // are copied as they stand.
    U8_NEXT(s.data(), off, static_cast<int32_t>(s.size()), c);
    std::string_view ch = s.substr(i, static_cast<size_t>(off) - i);
    i = static_cast<size_t>(off);
    if (hasSpace(ch)) {
      gap = true;
      continue;
    }
    // The blank is written only once another word follows, so white space at either end leaves
    // nothing: "  a \n b " gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(ch);
  }
  return out;
}

// The byte length of the first n code points of s (all of s when shorter).
size_t codePointsPrefix(std::string_view s, size_t n, bool* longer) {
  // The result lies on a code point boundary, so cutting there splits no character. For "aé"
  // (three bytes), n = 1 gives 1 with longer set, and n = 2 gives 3 with longer clear.
  int32_t off = 0;
  size_t count = 0;
  while (static_cast<size_t>(off) < s.size() && count < n) {
    UChar32 c;
    U8_NEXT(s.data(), off, static_cast<int32_t>(s.size()), c);
    ++count;
  }
  *longer = static_cast<size_t>(off) < s.size();
  return static_cast<size_t>(off);
}

}  // namespace

std::string linkKey(std::string_view target) {
  // Trimming and lower-casing come before the suffix test, so "Plan.MD " loses its ending too;
  // "/Work/Plan.MD" becomes "work/plan".
  std::string k = base::lower(trimSpace(target));
  if (k.ends_with(".md")) k.resize(k.size() - 3);
  return std::string(trimSlashes(k));
}

std::string noteKey(std::string_view path) {
  if (path.ends_with(".md")) path.remove_suffix(3);
  return base::lower(path);
}

std::vector<std::string> keysFor(std::string_view path) {
  std::string key = noteKey(path);
  // "Work/2024/Plan.md" gives "work/2024/plan", "2024/plan" and "plan". A tail starts only after a
  // slash, so "an" never names this note.
  std::vector<std::string> keys{key};
  for (size_t i = 0; i < key.size(); ++i)
    if (key[i] == '/') keys.push_back(key.substr(i + 1));
  return keys;
}

std::string resolver::resolve(std::string_view key) const {
  std::string k(key);
  // An exact key wins even when other notes share it as a tail: with "plan.md" and "work/plan.md",
  // "plan" leads to the first. With only "a/plan.md" and "b/plan.md" it is ambiguous and resolves
  // to nothing.
  if (auto it = exact.find(k); it != exact.end()) return it->second;
  if (auto it = suffix.find(k); it != suffix.end() && it->second.size() == 1) return it->second.front();
  return {};
}

resolver newResolver(const std::vector<std::string>& paths) {
  resolver r;
  for (const auto& p : paths) {
    auto keys = keysFor(p);  // the note key first
    // Must come before the loop below, which moves the keys away. Of paths that differ only in
    // letter case, the later one stays in exact.
    r.exact[keys.front()] = p;
    for (auto& k : keys) r.suffix[std::move(k)].push_back(p);
  }
  return r;
}

std::string snippetOf(std::string_view body, std::string_view title) {
  std::string s = replaceAll(dropRe(), body, [](auto) { return std::string(); });
  s = replaceAll(linkTextRe(), s, [](std::span<const std::string_view> g) {
    return std::string(g[1]) + std::string(g[2]);
  });
  s = replaceAll(markRe(), s, [](auto) { return std::string(); });
  // Collapsed after the removals, so the gaps they leave close up, and before the title test,
  // which expects the text to start with a word.
  s = collapseSpace(s);
  if (!title.empty() && s.starts_with(title)) s = std::string(trimSpace(std::string_view(s).substr(title.size())));
  bool longer = false;
  // A text of exactly 180 code points comes back whole, without an ellipsis.
  size_t cut = codePointsPrefix(s, 180, &longer);
  if (!longer) return s;
  return std::string(trimSpace(std::string_view(s).substr(0, cut))) + "\u2026";
}

// The JSON library finds these overloads by argument-dependent lookup, so they belong in the
// namespace of their types.
void to_json(base::ordered_json& j, const Backlink& b) {
  j = base::ordered_json{{"path", b.Path}, {"title", b.Title}, {"snippet", b.Snippet}};
}
void to_json(base::ordered_json& j, const Title& t) {
  j = base::ordered_json{{"title", t.Title}, {"path", t.Path}};
}
void to_json(base::ordered_json& j, const GraphNode& n) {
  j = base::ordered_json{{"path", n.Path}, {"title", n.Title}, {"tags", n.Tags}};
}
void to_json(base::ordered_json& j, const Edge& e) {
  j = base::ordered_json{{"from", e.From}, {"to", e.To}};
}
void to_json(base::ordered_json& j, const TagCount& t) {
  j = base::ordered_json{{"tag", t.Tag}, {"count", t.Count}};
}

base::Result<std::vector<std::string>> Vault::indexedPaths() {
  std::vector<std::string> paths;
  auto lease = db->lease();
  auto st = lease.prepare("SELECT path FROM notes");
  if (!st) return base::fail(st.error());
  auto rows = (*st)->each([&] { paths.push_back((*st)->col_text(0)); });
  if (!rows) return base::fail(rows.error());
  return paths;
}

base::Result<resolver> Vault::resolver() {
  auto paths = indexedPaths();
  if (!paths) return base::fail(paths.error());
  return newResolver(*paths);
}

base::Result<std::vector<Backlink>> Vault::linkers(std::string_view path, const vault::resolver& r) {
  // A link to this note can only carry one of these keys, so they narrow the rows to candidates.
  // Links from the note to itself are kept: Move has to rewrite them, while Note filters them out.
  std::vector<std::string> keys = keysFor(path);
  std::string sql = "SELECT path, key, snippet FROM links WHERE key IN (?";
  // The first placeholder is already in the text, as keysFor returns at least the note key.
  for (size_t i = 1; i < keys.size(); ++i) sql += ",?";
  sql += ") ORDER BY path, pos";

  std::vector<Backlink> out;
  auto lease = db->lease();
  auto st = lease.prepare(sql);
  if (!st) return base::fail(st.error());
  for (size_t i = 0; i < keys.size(); ++i) (*st)->bind(static_cast<int>(i + 1), keys[i]);
  for (;;) {
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    std::string from = (*st)->col_text(0);
    // Rows come by path, then position: the first kept row of a linking
    // note is its earliest link to this one.
    if (!out.empty() && out.back().Path == from) continue;
    // A matching key is not yet a link here: "plan" is fetched for "work/plan.md" but leads
    // elsewhere if "plan.md" exists, or nowhere if the tail is shared.
    if (r.resolve((*st)->col_text(1)) != path) continue;
    out.push_back(Backlink{from, titleOf(from), (*st)->col_text(2)});
  }
  return out;
}

base::Result<Listing> Vault::List(std::string_view folder) {
  std::string prefix;
  if (!folder.empty()) {
    if (auto ok = checkPath(folder, false); !ok) return base::fail(ok.error());
    // The slash keeps "work" from taking in "workshop/a.md". An empty prefix matches every path.
    prefix = std::string(folder) + "/";
  }

  std::vector<std::pair<std::string, std::string>> embeds;  // path, name
  std::vector<std::tuple<NoteMeta, std::string>> rows;      // meta, body start
  {
    auto lease = db->lease();
    // Comparing with substr instead of LIKE keeps "%" and "_" in folder names literal and letter
    // case significant.
    auto st = lease.prepare("SELECT path, name FROM embeds WHERE substr(path, 1, length(?)) = ? ORDER BY path, pos");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, prefix).bind(2, prefix);
    auto read = (*st)->each([&] { embeds.emplace_back((*st)->col_text(0), (*st)->col_text(1)); });
    if (!read) return base::fail(read.error());
    st = lease.prepare(
        "SELECT n.path, n.title, n.etag, n.tags, n.created, n.updated, substr(f.body, 1, 600) FROM notes n "
        "JOIN notes_fts f ON f.rowid = n.id WHERE substr(n.path, 1, length(?)) = ? ORDER BY n.path");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, prefix).bind(2, prefix);
    read = (*st)->each([&] {
      NoteMeta m;
      m.Path = (*st)->col_text(0);
      m.Title = (*st)->col_text(1);
      m.Etag = (*st)->col_text(2);
      m.Tags = splitTags((*st)->col_text(3));
      m.CreatedAt = (*st)->col_int(4);
      m.UpdatedAt = (*st)->col_int(5);
      rows.emplace_back(std::move(m), (*st)->col_text(6));
    });
    if (!read) return base::fail(read.error());
  }

  // The attachment states read files and the OCR queue: done outside the
  // database lease.
  std::unordered_map<std::string, std::vector<Attachment>> byPath;
  for (auto& [p, name] : embeds) byPath[p].push_back(attachment(name));

  Listing out;
  std::set<std::string> folders;
  for (auto& [m, body] : rows) {
    if (auto it = byPath.find(m.Path); it != byPath.end()) m.Attachments = std::move(it->second);
    m.Snippet = snippetOf(body, m.Title);
    std::string_view dir = m.Path;
    // Records each folder above the note, up to the listed one. From the root, "a/b/c.md" adds
    // "a/b" and "a"; "a/b/d.md" then stops at once, because a folder already in the set has its
    // parents there too. dir views m.Path, so m may be moved only after this loop.
    for (;;) {
      size_t slash = dir.rfind('/');
      if (slash == std::string_view::npos) break;
      dir = dir.substr(0, slash);
      if (dir == folder || !folders.insert(std::string(dir)).second) break;
    }
    out.Notes.push_back(std::move(m));
  }
  out.Folders.assign(folders.begin(), folders.end());
  return out;
}

base::Result<std::vector<vault::Title>> Vault::Titles(std::string_view query) {
  std::string q = base::lower(trimSpace(query));
  // Both statements use ?1, so one bind serves either. instr counts from 1, and "<> 1" is 0 for a
  // title that starts with the query, which sorts those first: "pl" lists "Plan" before "Simple".
  const char* sql = q.empty()
                        ? "SELECT title, path FROM notes WHERE ?1 = '' ORDER BY updated DESC, path LIMIT 20"
                        : "SELECT title, path FROM notes WHERE instr(lower(title), ?1) > 0 "
                          "ORDER BY instr(lower(title), ?1) <> 1, lower(title), path LIMIT 20";
  std::vector<vault::Title> out;
  auto lease = db->lease();
  auto st = lease.prepare(sql);
  if (!st) return base::fail(st.error());
  (*st)->bind(1, q);
  auto rows = (*st)->each([&] { out.push_back(vault::Title{(*st)->col_text(0), (*st)->col_text(1)}); });
  if (!rows) return base::fail(rows.error());
  return out;
}

base::Result<vault::Graph> Vault::Graph() {
  // Built first, so the lease it takes is given back before this method takes its own.
  auto r = resolver();
  if (!r) return base::fail(r.error());
  vault::Graph g;
  auto lease = db->lease();
  auto st = lease.prepare("SELECT path, title, tags FROM notes ORDER BY path");
  if (!st) return base::fail(st.error());
  auto rows = (*st)->each([&] {
    g.Nodes.push_back(GraphNode{(*st)->col_text(0), (*st)->col_text(1), splitTags((*st)->col_text(2))});
  });
  if (!rows) return base::fail(rows.error());
  st = lease.prepare("SELECT DISTINCT path, key FROM links ORDER BY path, key");
  if (!st) return base::fail(st.error());
  for (;;) {
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    std::string from = (*st)->col_text(0);
    std::string to = r->resolve((*st)->col_text(1));
    // Links that lead nowhere and links from a note to itself make no edge.
    if (to.empty() || to == from) continue;
    g.Edges.push_back(Edge{std::move(from), std::move(to)});
  }
  // DISTINCT is not enough: "plan" and "work/plan" are different keys that may lead to the same
  // note. unique drops only neighbours, hence the sort.
  std::sort(g.Edges.begin(), g.Edges.end());
  g.Edges.erase(std::unique(g.Edges.begin(), g.Edges.end()), g.Edges.end());
  return g;
}

base::Result<std::vector<TagCount>> Vault::Tags() {
  std::vector<TagCount> out;
  auto lease = db->lease();
  // With one row per tag of a note, the count is the number of notes bearing the tag; ties go by
  // name.
  auto st = lease.prepare("SELECT tag, count(*) c FROM tags GROUP BY tag ORDER BY c DESC, tag");
  if (!st) return base::fail(st.error());
  auto rows = (*st)->each([&] { out.push_back(TagCount{(*st)->col_text(0), (*st)->col_int(1)}); });
  if (!rows) return base::fail(rows.error());
  return out;
}

}  // namespace kiv::vault
