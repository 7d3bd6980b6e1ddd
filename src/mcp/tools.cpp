/*
 * Implements the tools an agent can call, each as one or more requests to the daemon whose replies
 * are formatted as plain text. A tool function decodes its arguments strictly, checks them, sends
 * its requests through call and returns either text or an error. Both writing tools go through
 * save, which guards against concurrent changes with etags, and both listings of notes with
 * content go through render. build_table ties each function to its name, description and input
 * schema, and tool_table and find_tool give the server access to them.
 */
#include "mcp/tools.h"

#include <time.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/field_reader.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "mcp/decode.h"
#include "base/query.h"

namespace kiv::mcp {

using base::query_escape;

// Reaches agents twice: in the server's handshake instructions and in the descriptions built by
// with_conventions.
const std::string_view kConventions =
    "Vault conventions: notes are markdown files addressed by vault-relative paths ending in .md "
    "(e.g. \"projects/kiv/Event log.md\"). Project notes live under projects/<name>/ and/or carry "
    "the tag #project/<name>. Handoff notes (for the next agent or model picking up a task) go in "
    "handoffs/ named \"<YYYY-MM-DD> <short title>.md\" with sections Task, Done, Next, Open "
    "questions, and the tag #project/<name> when it belongs to a project. Link related notes with "
    "[[Note title]].";

namespace {

using base::FieldReader;
using Fill = std::function<void(FieldReader&)>;

// A note's content is shown in full up to this many bytes in project and
// handoff listings; read_note gives the rest.
constexpr size_t kShownBytes = 3000;
// Caps the paths listed after the notes shown with content; the count printed above them still
// covers all of the rest.
constexpr size_t kOlderListed = 30;
// Each note shown with content costs one more request, so this also bounds the requests of one
// project listing.
constexpr size_t kProjectNotesInFull = 10;

// ---- records of the daemon's replies ----

struct Link {
  std::string target, path;
  bool resolved = false;
};
struct Backlink {
  std::string path, title, snippet;
};
// A note as the daemon's note route returns it, for reads and writes alike. The etag read here
// goes back as base_etag in save, and updated_at is in Unix milliseconds, as stamp expects.
struct Note {
  std::string path, title, content, etag;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
  std::vector<Link> links;
  std::vector<Backlink> backlinks;
};
// An entry of the note listing. It has no title or content, so render fetches each note it shows.
struct Meta {
  std::string path;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
};
struct Hit {
  std::string path, title, where, snippet, attachment;
  int64_t updated_at = 0;
};
struct DriveFile {
  std::string id, name, mime, url;
  int64_t modified_at = 0;
};

// The returned function keeps a reference to n, so n must outlive it; the callers here run it
// while their record is still in scope. Links and backlinks are appended, one per array element,
// so n should start out empty.
Fill note_fill(Note& n) {
  return [&n](FieldReader& r) {
    r.str("path", n.path).str("title", n.title).str("content", n.content).str("etag", n.etag);
    r.strings("tags", n.tags).i64("updated_at", n.updated_at);
    r.objects("links", [&n](FieldReader& l) {
      Link& x = n.links.emplace_back();
      l.str("target", x.target).str("path", x.path).boolean("resolved", x.resolved);
    });
    r.objects("backlinks", [&n](FieldReader& b) {
      Backlink& x = n.backlinks.emplace_back();
      b.str("path", x.path).str("title", x.title).str("snippet", x.snippet);
    });
  };
}

Fill drive_file_fill(DriveFile& f) {
  return [&f](FieldReader& r) {
    r.str("id", f.id).str("name", f.name).str("mime", f.mime).str("url", f.url);
    r.i64("modified_at", f.modified_at);
  };
}

// One request whose reply is read leniently into a record.
base::Status call(const Client& c, std::string_view method, const std::string& path,
                  const Fill& fill, APIError* api = nullptr, const base::json* body = nullptr) {
  // The lenient reader lets the daemon add fields to its replies without breaking the tools. When
  // the request itself fails, fill never runs and the record stays as it was.
  base::json reply;
  if (auto st = c.Do(method, path, body, &reply, api); !st) return st;
  FieldReader r(reply, false);
  fill(r);
  return r.finish();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// ---- the shared helpers ----

base::Status args(std::string_view text, const Fill& fill) {
  auto st = decode_whole(text, true, fill);
  if (!st) return base::fail_plain("invalid arguments: " + st.error().message());
  return {};
}

// For tools whose only argument is a path. An absent path stays empty and is refused by notePath.
base::Result<std::string> pathArg(std::string_view text) {
  std::string path;
  if (auto st = args(text, [&](FieldReader& r) { r.str("path", path); }); !st)
    return std::unexpected(st.error());
  return notePath(path);
}

// A 404 of the note route is read from `api` by the callers that create or
// skip missing notes.
base::Result<Note> getNote(const Client& c, const std::string& path, APIError* api = nullptr) {
  Note n;
  if (auto st = call(c, "GET", "/v1/note?path=" + query_escape(path), note_fill(n), api); !st)
    return std::unexpected(st.error());
  return n;
}

// Every note below `folder` ("" for all), newest first; the daemon's order
// is kept among equal times.
base::Result<std::vector<Meta>> listNotes(const Client& c, std::string_view folder) {
  std::vector<Meta> notes;
  auto fill = [&](FieldReader& r) {
    r.objects("notes", [&](FieldReader& m) {
      Meta& x = notes.emplace_back();
      m.str("path", x.path).strings("tags", x.tags).i64("updated_at", x.updated_at);
    });
  };
  if (auto st = call(c, "GET", "/v1/notes?folder=" + query_escape(folder), fill); !st)
    return std::unexpected(st.error());
  // Callers cut the list from the front, so the order decides which notes are shown; it must be
  // newest first before render or a resize sees it.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Meta& a, const Meta& b) { return a.updated_at > b.updated_at; });
  return notes;
}

// The outcome of save: the note as the daemon returned it after the write, and whether it was
// there before, which chooses between the "Created" wording and the others.
struct Saved {
  bool existed = false;
  Note note;
};

// Read, form the new content, write with the etag that was read. A note that
// changed in between (409) is read and formed again, once, so that an append
// lands on the other writer's content instead of replacing it.
base::Result<Saved> save(const Client& c, const std::string& path,
                         const std::function<std::string(const std::string&)>& form) {
  // The loop has no bound of its own; it ends because only the first attempt may continue. A
  // second 409 is returned as an error.
  for (int attempt = 0;; ++attempt) {
    Saved s;
    APIError read_err;
    Note current;
    if (auto got = getNote(c, path, &read_err)) {
      current = std::move(*got);
      s.existed = true;
    } else if (read_err.Status != 404) {
      return std::unexpected(got.error());
    }
    // When the note is missing, form is given an empty string. It can run twice, so it must build
    // its result from its argument alone and not change what it captures.
    base::json body = {{"content", form(current.content)}, {"base_etag", current.etag}};
    APIError write_err;
    auto st = call(c, "PUT", "/v1/note?path=" + query_escape(path), note_fill(s.note),
                   &write_err, &body);
    if (st) return s;
    // Starting over reads both the content and the etag again; sending the old etag once more
    // would only meet the same conflict.
    if (write_err.Status == 409 && attempt == 0) continue;
    return std::unexpected(st.error());
  }
}

// The header, then the first `in_full` entries with their (trimmed)
// content, then the paths of the rest.
base::Result<std::string> render(const Client& c, std::string header,
                                 const std::vector<Meta>& entries, size_t in_full) {
  std::string out = std::move(header);
  size_t shown = std::min(in_full, entries.size());
  for (size_t i = 0; i < shown; ++i) {
    APIError api;
    auto n = getNote(c, entries[i].path, &api);
    if (!n) {
      if (api.Status == 404) continue;  // removed since the listing
      return std::unexpected(n.error());
    }
    // Cuts by bytes but not inside a UTF-8 character, so slightly fewer than kShownBytes may be
    // kept. The suffix counts what was left out: 5000 bytes cut at 3000 gives "2000 more bytes".
    std::string_view content = base::cut_utf8(n->content, kShownBytes);
    std::string suffix;
    if (content.size() < n->content.size())
      suffix = fmt::format("\n[\u2026 trimmed, {} more bytes: read_note for the rest]",
                           n->content.size() - content.size());
    out += fmt::format("\n## {}\npath: {} | tags: {} | updated: {}\n\n{}{}\n", n->title, n->path,
                       joined(n->tags), stamp(n->updated_at), base::trim(content), suffix);
  }
  if (entries.size() > shown) {
    out += fmt::format("\n{} older note(s), not shown (read_note them if relevant):\n",
                       entries.size() - shown);
    // Both bounds are needed: the first stops at the end of a short list, the second after
    // kOlderListed paths.
    for (size_t i = shown; i < entries.size() && i < shown + kOlderListed; ++i)
      out += fmt::format("- {}\n", entries[i].path);
  }
  return out;
}

// ---- the tools ----

base::Result<std::string> search_notes(const Client& c, std::string_view text) {
  std::string query;
  std::optional<int> limit;
  if (auto st = args(text, [&](FieldReader& r) { r.str("query", query).opt_int("limit", limit); });
      !st)
    return std::unexpected(st.error());
  if (base::trim(query).empty()) return base::fail_plain("query is required");
  // A limit outside 1 to 50 falls back to the default and is not clamped, so 80 gives 10 results,
  // not 50.
  int n = limit && *limit >= 1 && *limit <= 50 ? *limit : 10;
  std::vector<Hit> hits;
  auto fill = [&](FieldReader& r) {
    r.objects("hits", [&](FieldReader& h) {
      Hit& x = hits.emplace_back();
      h.str("path", x.path).str("title", x.title).str("where", x.where);
      h.str("snippet", x.snippet).str("attachment", x.attachment).i64("updated_at", x.updated_at);
    });
  };
  if (auto st = call(c, "GET", fmt::format("/v1/search?q={}&limit={}", query_escape(query), n),
                     fill);
      !st)
    return std::unexpected(st.error());
  if (hits.empty()) return fmt::format("No notes match {}.", base::quote(query));
  std::string out = fmt::format("{} result(s) for {}:\n", hits.size(), base::quote(query));
  for (const auto& h : hits) {
    std::string where = h.where;
    // A match inside an attachment names it after the place of the match, so the agent knows that
    // the words are not in the note's own text.
    if (!h.attachment.empty()) where += " in " + h.attachment;
    out += fmt::format("\n- {}\n  title: {} | matched: {} | updated: {}\n  {}\n", h.path, h.title,
                       where, stamp(h.updated_at), snippet(h.snippet));
  }
  return out;
}

// Gives the content in full, unlike render, whose trimmed entries send the agent here for the
// rest.
base::Result<std::string> read_note(const Client& c, std::string_view text) {
  auto path = pathArg(text);
  if (!path) return std::unexpected(path.error());
  auto n = getNote(c, *path);
  if (!n) return std::unexpected(n.error());
  std::vector<std::string> links;
  for (const auto& l : n->links)
    links.push_back(l.resolved ? l.path : l.target + " (no such note)");
  return fmt::format("path: {}\ntags: {}\nlinks: {}\nupdated: {}\n\n{}", n->path, joined(n->tags),
                     joined(links), stamp(n->updated_at), n->content);
}

base::Result<std::string> write_note(const Client& c, std::string_view text) {
  std::string raw_path;
  // Optional so that a missing content is refused while an empty string is accepted and empties
  // the note.
  std::optional<std::string> content;
  if (auto st = args(text, [&](FieldReader& r) { r.str("path", raw_path).opt_str("content", content); });
      !st)
    return std::unexpected(st.error());
  auto path = notePath(raw_path);
  if (!path) return std::unexpected(path.error());
  if (!content) return base::fail_plain("content is required");
  // The new content does not depend on the old one, but the write still goes through save, which
  // supplies the etag and learns whether the note existed.
  auto s = save(c, *path, [&](const std::string&) { return *content; });
  if (!s) return std::unexpected(s.error());
  return fmt::format("{} {} ({} bytes).", s->existed ? "Replaced" : "Created", s->note.path,
                     s->note.content.size());
}

base::Result<std::string> append_note(const Client& c, std::string_view text) {
  std::string raw_path, piece;
  if (auto st = args(text, [&](FieldReader& r) { r.str("path", raw_path).str("text", piece); }); !st)
    return std::unexpected(st.error());
  auto path = notePath(raw_path);
  if (!path) return std::unexpected(path.error());
  if (base::trim(piece).empty()) return base::fail_plain("text is required");
  while (!piece.empty() && piece.back() == '\n') piece.pop_back();
  piece += '\n';
  // Puts the piece on a line of its own: "a" and "b\n" give "a\nb\n", and so do "a\n" and "b\n".
  // An empty or missing note gets the piece alone. After a 409 this runs again on the other
  // writer's content.
  auto s = save(c, *path, [&](const std::string& current) {
    if (!current.empty() && current.back() != '\n') return current + "\n" + piece;
    return current + piece;
  });
  if (!s) return std::unexpected(s.error());
  if (s->existed)
    return fmt::format("Appended to {} (now {} bytes).", s->note.path, s->note.content.size());
  return fmt::format("Created {} with the text.", s->note.path);
}

base::Result<std::string> get_backlinks(const Client& c, std::string_view text) {
  auto path = pathArg(text);
  if (!path) return std::unexpected(path.error());
  auto n = getNote(c, *path);
  if (!n) return std::unexpected(n.error());
  // Uses the path in the reply, which comes from the daemon, and not the one the agent typed.
  if (n->backlinks.empty()) return fmt::format("No notes link to {}.", n->path);
  std::string out = fmt::format("{} note(s) link to {}:\n", n->backlinks.size(), n->path);
  for (const auto& b : n->backlinks)
    out += fmt::format("\n- {} ({})\n  {}\n", b.path, b.title, snippet(b.snippet));
  return out;
}

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens, starting with a letter or
// digit. This keeps slashes, blanks and a leading ".." out of the folder and tag built from the
// name. The empty check must come first, since p[0] is read after it.
bool valid_project(std::string_view p) {
  auto alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  if (p.empty() || p.size() > 64 || !alnum(p[0])) return false;
  return std::all_of(p.begin() + 1, p.end(),
                     [&](char ch) { return alnum(ch) || ch == '.' || ch == '_' || ch == '-'; });
}

base::Result<std::string> get_project_context(const Client& c, std::string_view text) {
  std::string project;
  if (auto st = args(text, [&](FieldReader& r) { r.str("project", project); }); !st)
    return std::unexpected(st.error());
  if (!valid_project(project))
    return base::fail_plain(
        "project must be a name like \"kiv\" (letters, digits, . _ -; no slashes)");
  auto all = listNotes(c, "");
  if (!all) return std::unexpected(all.error());
  // ASCII lowering is enough, because valid_project has already refused every other letter.
  const std::string p = base::ascii_lower(project);
  // The closing slash keeps "projects/kiv/" from matching a folder such as "projects/kivex/".
  const std::string folder = "projects/" + p + "/", tag = "project/" + p;
  std::vector<Meta> matching;
  for (const auto& m : *all) {
    bool in = base::lower(m.path).starts_with(folder) ||
              std::any_of(m.tags.begin(), m.tags.end(), [&](const std::string& t) {
                // Takes the tag itself and tags nested under it: for "kiv", "project/kiv" and
                // "project/kiv/daemon" match but "project/kivex" does not.
                return t == tag || t.starts_with(tag + "/");
              });
    // The listing is already sorted, and copying in order keeps the matches newest first.
    if (in) matching.push_back(m);
  }
  // Having no notes is a normal answer, not an error: the text tells the agent where to create the
  // first one.
  if (matching.empty())
    return fmt::format(
        "No notes for project {} yet (nothing under projects/{}/ or tagged #project/{}). Create "
        "one with write_note, e.g. projects/{}/Overview.md.",
        base::quote(project), project, p, p);
  return render(c,
                fmt::format("Project {}: {} note(s), newest first.\n", base::quote(project),
                            matching.size()),
                matching, kProjectNotesInFull);
}

base::Result<std::string> get_recent_handoffs(const Client& c, std::string_view text) {
  std::optional<int> limit;
  if (auto st = args(text, [&](FieldReader& r) { r.opt_int("limit", limit); }); !st)
    return std::unexpected(st.error());
  // As in search_notes, a value out of range gives the default: 0 or 25 means 3.
  size_t n = limit && *limit >= 1 && *limit <= 10 ? static_cast<size_t>(*limit) : 3;
  auto notes = listNotes(c, "handoffs");
  if (!notes) return std::unexpected(notes.error());
  if (notes->empty()) return std::string("No handoff notes yet (none under handoffs/).");
  // Cut before render, with n as its in_full, so every handoff kept is shown with content and no
  // list of older notes follows.
  notes->resize(std::min(n, notes->size()));
  return render(c, fmt::format("{} most recent handoff note(s), newest first.\n", notes->size()),
                *notes, n);
}

base::Result<std::string> drive_search(const Client& c, std::string_view text) {
  std::string query;
  // Unlike search_notes, an empty query is let through, since the tool offers it as a way to list
  // recent files.
  if (auto st = args(text, [&](FieldReader& r) { r.str("query", query); }); !st)
    return std::unexpected(st.error());
  std::vector<DriveFile> files;
  auto fill = [&](FieldReader& r) {
    // The fill made for the new element is run at once, while the reference is valid; a later
    // emplace_back may move the elements.
    r.objects("files", [&](FieldReader& f) { drive_file_fill(files.emplace_back())(f); });
  };
  // with_timeout returns a copy, so the longer limit holds for this request alone and the shared
  // client keeps its own.
  if (auto st = call(c.with_timeout(kDriveTimeout), "GET",
                     "/v1/drive/search?q=" + query_escape(query), fill);
      !st)
    return std::unexpected(st.error());
  if (files.empty()) return fmt::format("No Drive files match {}.", base::quote(query));
  std::string out = fmt::format("{} Drive file(s):\n", files.size());
  for (const auto& f : files)
    out += fmt::format("\n- {}\n  id: {} | type: {} | modified: {}\n  {}\n", f.name, f.id, f.mime,
                       stamp(f.modified_at), f.url);
  return out;
}

base::Result<std::string> drive_read(const Client& c, std::string_view text) {
  std::string id;
  if (auto st = args(text, [&](FieldReader& r) { r.str("file_id", id); }); !st)
    return std::unexpected(st.error());
  // Refused here, so that a blank id does not cost a request with the long Drive time limit.
  if (base::trim(id).empty()) return base::fail_plain("file_id is required");
  DriveFile f;
  std::string content;
  bool has_file = false;
  auto fill = [&](FieldReader& r) {
    // The reply nests the file's details under "file" and has its text beside them, so one fill
    // reads both.
    r.object("file", has_file, drive_file_fill(f)).str("content", content);
  };
  if (auto st = call(c.with_timeout(kDriveTimeout), "GET", "/v1/drive/file?id=" + query_escape(id),
                     fill);
      !st)
    return std::unexpected(st.error());
  return fmt::format("name: {}\ntype: {}\nlink: {}\nmodified: {}\n\n{}", f.name, f.mime, f.url,
                     stamp(f.modified_at), content);
}

// ---- the table ----

// {"type":"string","description":...}
base::ordered_json prop(std::string_view type, std::string_view desc) {
  return {{"type", type}, {"description", desc}};
}
base::ordered_json int_prop(int min, int max, std::string_view desc) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"description", desc}};
}

// Builds the input schema as JSON text, which the server inserts into its tool list unchanged. The
// "required" member is left out when nothing is required. The names given here must match those
// the tool function reads, because args refuses unknown ones.
std::string schema(base::ordered_json properties, std::vector<std::string> required) {
  base::ordered_json s;
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return base::dump(s);
}

std::string with_conventions(std::string_view desc) {
  return std::string(desc) + " " + std::string(kConventions);
}

// Builds the entries in the order in which tools/list shows them. The limits stated in the schemas
// repeat those in the functions, such as 1 to 50 with default 10 in search_notes, so the two must
// be changed together.
std::vector<Tool> build_table() {
  // Shared by the four tools that take a note path, so that they describe it in the same words.
  const auto path = prop("string", "Vault-relative path ending in .md");
  std::vector<Tool> t;
  t.push_back({"search_notes",
               "Full-text search over the user's notes (titles, bodies, tags and text inside "
               "images/PDFs). Words are prefix-matched; filters: tag:x, folder:x, "
               "created:>=YYYY-MM-DD, updated:YYYY-MM-DD, has:image, has:pdf, \"exact phrase\". "
               "Returns path, title, where it matched and a snippet per note, best first. Use "
               "read_note to get a full note.",
               schema({{"query", prop("string", "Search text and/or filters, e.g. \"lease fencing "
                                                "tag:daemon\"")},
                       {"limit", int_prop(1, 50, "Max results (default 10)")}},
                      {"query"}),
               search_notes});
  t.push_back({"read_note",
               with_conventions("Read one note: its markdown content plus tags, outgoing [[links]] "
                                "and last update time."),
               schema({{"path", path}}, {"path"}), read_note});
  t.push_back({"write_note",
               with_conventions("Create a note, or replace the whole content of an existing one "
                                "(read it first if you only want to change part). Folders are "
                                "created as needed."),
               schema({{"path", path}, {"content", prop("string", "The full markdown content")}},
                      {"path", "content"}),
               write_note});
  t.push_back({"append_note",
               with_conventions("Append text to the end of a note (on a new line), creating the "
                                "note if it does not exist. Good for logs, journals and adding to "
                                "a handoff."),
               schema({{"path", path}, {"text", prop("string", "Markdown to append")}},
                      {"path", "text"}),
               append_note});
  t.push_back({"get_backlinks",
               "List the notes that link to a note with [[wikilinks]], each with the text around "
               "the link.",
               schema({{"path", path}}, {"path"}), get_backlinks});
  t.push_back({"get_project_context",
               "Everything the vault knows about a project: notes under projects/<project>/ or "
               "tagged #project/<project>, newest first, with their content trimmed. Call it "
               "before starting work on a project.",
               schema({{"project", prop("string", "Project name as used in projects/<name>/ and "
                                                  "#project/<name>, e.g. \"kiv\"")}},
                      {"project"}),
               get_project_context});
  // The only tool here with no required argument, so a call without any arguments works.
  t.push_back({"get_recent_handoffs",
               "The most recent handoff notes (under handoffs/), newest first, with their content "
               "trimmed: what the previous agent was doing, what is done and what is next. Call it "
               "when picking up or continuing a task.",
               schema({{"limit", int_prop(1, 10, "How many (default 3)")}}, {}),
               get_recent_handoffs});
  t.push_back({"drive_search",
               "Search the user's Google Drive (file names and full text, everything they can "
               "see). Returns id, name, type, link and last change per file, newest first when the "
               "query is empty. Use drive_read to read one.",
               schema({{"query", prop("string", "Words to look for; empty lists recent files")}},
                      {"query"}),
               drive_search});
  t.push_back({"drive_read",
               "Read a Google Drive file as text: Google Docs as markdown, Sheets as CSV (first "
               "sheet), Slides as plain text, text files as they are. Read-only.",
               schema({{"file_id", prop("string", "The id from drive_search")}}, {"file_id"}),
               drive_read});
  return t;
}

}  // namespace

const std::vector<Tool>& tool_table() {
  // Built on the first call and kept until the process ends, so the pointers from find_tool stay
  // valid. C++ makes this first initialization safe across threads.
  static const std::vector<Tool> table = build_table();
  return table;
}

// Names are compared exactly, and a null result means that there is no such tool; a linear search
// is enough for so short a table.
const Tool* find_tool(std::string_view name) {
  for (const auto& t : tool_table())
    if (t.name == name) return &t;
  return nullptr;
}

// Formats Unix milliseconds as a date and time in the process's local time zone, to the minute.
std::string stamp(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  // Division rounds toward zero, so times before 1970 need a step down: -1 ms divides to 0 but
  // belongs to second -1, one second before the epoch. -1000 divides evenly and stays at -1.
  if (unix_ms % 1000 < 0) --secs;
  struct tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// Folds text onto one line: each run of white space becomes one blank, with none at either end, so
// "  a \n b " gives "a b".
std::string snippet(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char ch : s) {
    // These two bytes vanish without counting as white space, so the characters around them stay
    // joined.
    if (ch == '\x01' || ch == '\x02') continue;
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      // Only notes that a blank is due; it is written when the next visible character comes, which
      // is why trailing white space leaves nothing behind. Leading white space is ignored because
      // out is still empty.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

// Trims the path and adds the ending when it is missing, so " projects/kiv/Plan " becomes
// "projects/kiv/Plan.md". Only an empty path is refused here; any other check of the path is left
// to the daemon.
base::Result<std::string> notePath(std::string_view path) {
  std::string p(base::trim(path));
  if (p.empty()) return base::fail_plain("path is required");
  if (!p.ends_with(".md")) p += ".md";
  return p;
}

}  // namespace kiv::mcp
