/*
 * Turns a query string into SQL, runs it on the index and gathers at most one hit per note. The
 * string is cut into fields, and a field becomes either a full-text term or a condition whose
 * arguments are bound by position, in the order the conditions were added. With filters alone, one
 * listing of the notes table answers. Otherwise titles, tags, the whole note and attachment text
 * are tried in that order until the limit is reached. The passes share the hits, the set of paths
 * already found and one deadline, while each takes its own lease.
 */
#include "vault/search.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <unordered_set>

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "vault/index.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

// Decodes whole code points, so letters of other scripts count too; U8_NEXT gives a negative value
// for ill-formed bytes, which are passed over.
bool hasLetterOrDigit(std::string_view s) {
  for (int32_t i = 0; static_cast<size_t>(i) < s.size();) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c >= 0 && (u_isalpha(c) || u_isdigit(c))) return true;
  }
  return false;
}

// False for an empty string and for a sign, so what passes can go to std::stoi without it
// throwing.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Unix ms of the local midnight that begins the day `days` after y-m-d.
int64_t localMidnight(int y, int m, int d, int days) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  // The day may run past the end of the month, as mktime normalises it: 2024-02-29 plus 1 is
  // February 30, which becomes March 1.
  tm.tm_mday = d + days;
  // Lets the C library decide whether daylight saving time applies on that date; adding 24 hours
  // to a midnight instead would be off on the days the clock changes.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

// A day written YYYY-MM-DD that exists in the calendar: its local midnight
// and the next one.
bool parseDay(std::string_view v, int64_t* start, int64_t* end) {
  // The length is checked first, which keeps the fixed positions below in range. The outputs are
  // written only on success.
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  std::string_view ys = v.substr(0, 4), ms = v.substr(5, 2), ds = v.substr(8, 2);
  if (!digits(ys) || !digits(ms) || !digits(ds)) return false;
  int y = std::stoi(std::string(ys)), m = std::stoi(std::string(ms)), d = std::stoi(std::string(ds));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > max) return false;
  *start = localMidnight(y, m, d, 0);
  *end = localMidnight(y, m, d, 1);
  return true;
}

// The column name goes into the SQL text as it is, so it must come from the code and never from
// the query; parseQuery passes only created or updated. The dates themselves are bound.
void dateCond(parsedQuery& q, const std::string& col, std::string_view value) {
  std::string_view op;
  if (value.starts_with(">=") || value.starts_with("<=")) {
    op = value.substr(0, 2);
    value.remove_prefix(2);
  }
  int64_t d, e;
  if (!parseDay(value, &d, &e)) return;  // an unusable date is dropped
  if (op == ">=") {
    q.conds.push_back("n." + col + " >= ?");
    q.args.emplace_back(d);
  } else if (op == "<=") {
    // The end of the day is the next midnight, excluded, so updated:<=2024-05-01 still takes in a
    // note changed at 23:59 that day.
    q.conds.push_back("n." + col + " < ?");
    q.args.emplace_back(e);
  } else {
    q.conds.push_back("n." + col + " >= ? AND n." + col + " < ?");
    q.args.emplace_back(d);
    q.args.emplace_back(e);
  }
}

// A one-off statement: search texts vary with the filters, so they are not
// kept in the connection's statement cache, which would grow with every
// new combination.
base::Result<std::unique_ptr<base::Stmt>> prepareOnce(base::Lease& lease, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(lease.handle(), sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return base::fail(base::sqlite_error(lease.handle(), rc));
  }
  return std::make_unique<base::Stmt>(lease.handle(), s);
}

// Interrupts the connection's statements once the deadline has passed,
// for as long as it lives (one lease).
struct budget {
  sqlite3* db;
  std::chrono::steady_clock::time_point deadline;
  bool spent = false;
  budget(sqlite3* h, std::chrono::steady_clock::time_point d) : db(h), deadline(d) {
    // SQLite calls check about every 1000 virtual machine steps, and a nonzero return interrupts
    // the running statement. The handler keeps this object's address, hence no copying.
    if (db) sqlite3_progress_handler(db, 1000, &budget::check, this);
  }
  ~budget() {
    // The connection outlives this object, so the handler must go before its pointer dangles.
    if (db) sqlite3_progress_handler(db, 0, nullptr, nullptr);
  }
  budget(const budget&) = delete;
  budget& operator=(const budget&) = delete;
  static int check(void* p) {
    auto* b = static_cast<budget*>(p);
    if (std::chrono::steady_clock::now() < b->deadline) return 0;
    b->spent = true;
    return 1;
  }
};

}  // namespace

std::vector<std::string> fields(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  // A quote toggles this state anywhere in a field: folder:"my notes" plan gives "folder:my notes"
  // and "plan". An unclosed quote runs to the end of the query.
  bool quoted = false;
  for (int32_t i = 0; static_cast<size_t>(i) < query.size();) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(query.data(), i, static_cast<int32_t>(query.size()), c);
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c >= 0 && u_isUWhiteSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // Copies the original bytes rather than the decoded character, so ill-formed UTF-8 stays as it
    // was typed.
    cur.append(query.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

parsedQuery parseQuery(std::string_view query) {
  parsedQuery q;
  std::vector<std::string> terms;
  for (const std::string& f : fields(query)) {
    size_t colon = f.find(':');
    std::string_view key = colon == std::string::npos ? std::string_view(f) : std::string_view(f).substr(0, colon);
    std::string_view value = colon == std::string::npos ? std::string_view{} : trimSpace(std::string_view(f).substr(colon + 1));

    if (key == "tag" && !value.empty()) {
      ++q.filters;
      if (value.starts_with('#')) value.remove_prefix(1);
      std::string t = base::lower(value);
      // With tag:work the exact tag "work" matches, and so does "work/urgent" through the prefix
      // "work/", but "workshop" does not. Comparing with substr rather than LIKE keeps % and _
      // literal.
      q.conds.push_back("EXISTS(SELECT 1 FROM tags t WHERE t.path = n.path AND (t.tag = ? OR substr(t.tag, 1, length(?)) = ?))");
      q.args.emplace_back(t);
      q.args.emplace_back(t + "/");
      q.args.emplace_back(t + "/");
      continue;
    }
    if (key == "folder" && !value.empty()) {
      ++q.filters;
      // Outer slashes are trimmed and one is put back at the end: /a/b/ becomes "a/b/", which
      // cannot match a sibling folder "a/bc".
      size_t b = value.find_first_not_of('/');
      std::string p;
      if (b != std::string_view::npos) p = std::string(value.substr(b, value.find_last_not_of('/') - b + 1));
      p += "/";
      q.conds.push_back("substr(n.path, 1, length(?)) = ?");
      q.args.emplace_back(p);
      q.args.emplace_back(p);
      continue;
    }
    if (key == "created" || key == "updated") {
      ++q.filters;
      // An unusable date adds no condition but has already been counted as a filter.
      dateCond(q, std::string(key), value);
      continue;
    }
    if (key == "has") {
      ++q.filters;
      if (value == "image" || value == "pdf") {
        q.conds.push_back("EXISTS(SELECT 1 FROM embeds e WHERE e.path = n.path AND e.kind = ?)");
        q.args.emplace_back(std::string(value));
      }
      continue;
    }
    if (!hasLetterOrDigit(f)) continue;
    // The star after the closing quote makes the last word a prefix: the field "plan b" becomes
    // "plan b"* and also finds "plan budget".
    std::string term = "\"";
    for (char c : f) {
      if (c == '"') term += '"';
      term += c;
    }
    term += "\"*";
    terms.push_back(std::move(term));
    ++q.terms;
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    // A blank between terms is an implicit AND in FTS5, so every term has to match.
    if (i) q.match += ' ';
    q.match += terms[i];
  }
  return q;
}

void to_json(base::ordered_json& j, const Hit& h) {
  j = base::ordered_json{{"path", h.Path}, {"title", h.Title}, {"tags", h.Tags}, {"where", h.Where}, {"snippet", h.Snippet}};
  if (!h.Attachment.empty()) j["attachment"] = h.Attachment;
  j["updated_at"] = h.UpdatedAt;
}

base::Result<std::vector<Hit>> Vault::Search(std::string_view query, int limit) {
  std::vector<Hit> hits;
  // The full-text engine reads a NUL as the end of its text.
  if (query.find('\0') != std::string_view::npos) return base::fail(ErrBadQuery, "the query holds a NUL character");
  if (limit <= 0) return hits;
  parsedQuery pq = parseQuery(query);
  if (pq.terms > kMaxQueryTerms)
    return base::failf(ErrBadQuery, "a query holds at most {} words; this one has {}", kMaxQueryTerms, pq.terms);
  if (pq.filters > kMaxQueryFilters)
    return base::failf(ErrBadQuery, "a query holds at most {} filters; this one has {}", kMaxQueryFilters,
                       pq.filters);
  // When nothing usable is left, as with created:soon alone, the result is empty rather than every
  // note.
  if (pq.match.empty() && pq.conds.empty()) return hits;
  // One budget for the whole search, checked by SQLite as it works, so that
  // no query holds the index (and every note operation) for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSearchBudgetMs);

  std::string w;
  // Each condition brings its own leading AND, so the SQL below must put this text after an
  // existing WHERE expression.
  for (auto& c : pq.conds) w += " AND " + c;
  std::unordered_set<std::string> seen;
  const size_t max = static_cast<size_t>(limit);

  auto pass = [&](const std::string& sql, const char* where, const std::string* match, bool ocr) -> base::Status {
    auto lease = db->lease();
    // Declared after the lease, so it is destroyed first and removes its handler while the
    // connection is still held.
    budget guard(lease.handle(), deadline);
    auto st = prepareOnce(lease, sql);
    if (!st) return base::fail(st.error());
    base::Stmt& s = **st;
    int i = 1;
    // Binding follows the order of the placeholders in the SQL: the match text if there is one,
    // the filter arguments, then the limit. A new statement must keep that order.
    if (match) s.bind(i++, *match);
    for (auto& a : pq.args) {
      if (auto* t = std::get_if<std::string>(&a))
        s.bind(i++, *t);
      else
        s.bind(i++, std::get<int64_t>(a));
    }
    // Rows of notes found by an earlier pass must not use up this one.
    s.bind(i, static_cast<int64_t>(max + seen.size()));
    while (hits.size() < max) {
      auto row = s.step();
      // Tells an interruption by the deadline, which the user can act on, from a real database
      // error.
      if (!row && guard.spent)
        return base::failf(ErrBadQuery, "the search took longer than its budget of {} s; narrow the query",
                           kSearchBudgetMs / 1000);
      if (!row) return base::fail(row.error());
      if (!*row) break;
      std::string path = s.col_text(0);
      // The earliest pass to find a note decides its place and snippet; a note with several
      // matching attachments keeps its best-ranked one.
      if (!seen.insert(path).second) continue;
      Hit h;
      h.Path = std::move(path);
      h.Title = s.col_text(1);
      h.Tags = splitTags(s.col_text(2));
      h.UpdatedAt = s.col_int(3);
      h.Snippet = s.col_text(4);
      h.Where = where;
      if (ocr) h.Attachment = s.col_text(5);
      hits.push_back(std::move(h));
    }
    return {};
  };

  if (pq.match.empty()) {
    auto st = pass("SELECT n.path, n.title, n.tags, n.updated, n.title FROM notes n WHERE 1" + w +
                       " ORDER BY n.updated DESC, n.path LIMIT ?",
                   "title", nullptr, false);
    if (!st) return base::fail(st.error());
    return hits;
  }

  struct ftsPass {
    const char* where;
    std::string match;
    // The column the snippet is cut from; -1 lets FTS5 choose.
    int column;
  };
  // The column filter covers the whole parenthesised group, so all terms must be in the title, or
  // all in the tags. The last pass has no filter: one term may match in the title and another in
  // the text.
  const ftsPass passes[] = {
      {"title", "title : (" + pq.match + ")", 0},
      {"tag", "tags : (" + pq.match + ")", 1},
      {"body", pq.match, -1},
  };
  for (const auto& p : passes) {
    if (hits.size() >= max) return hits;
    // The control characters 1 and 2 mark the start and end of a match in the snippet, which spans
    // at most 16 tokens. bm25 gives better matches smaller values, hence the ascending order.
    std::string sql = "SELECT n.path, n.title, n.tags, n.updated, snippet(notes_fts, " + std::to_string(p.column) +
                      ", char(1), char(2), '\u2026', 16)\n"
                      "FROM notes_fts JOIN notes n ON n.id = notes_fts.rowid WHERE notes_fts MATCH ?" +
                      w + "\nORDER BY bm25(notes_fts), n.updated DESC, n.path LIMIT ?";
    auto st = pass(sql, p.where, &p.match, false);
    if (!st) return base::fail(st.error());
  }
  if (hits.size() < max) {
    // The sixth column is the attachment's name, which pass reads only when its last argument is
    // true.
    std::string sql =
        "SELECT n.path, n.title, n.tags, n.updated, snippet(ocr_fts, 2, char(1), char(2), '\u2026', 16), ocr_fts.name\n"
        "FROM ocr_fts JOIN notes n ON n.path = ocr_fts.path WHERE ocr_fts MATCH ?\n" +
        w + "\nORDER BY bm25(ocr_fts), n.updated DESC, n.path, ocr_fts.name LIMIT ?";
    auto st = pass(sql, "ocr", &pq.match, true);
    if (!st) return base::fail(st.error());
  }
  return hits;
}

}  // namespace kiv::vault
